// The head of a reply as it goes on the wire: status line, headers, framing, and what is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/message.hpp"

namespace {

namespace http = server::http;

// Each expected head shows the order write_head keeps: status line, Content-Type if the reply has
// one, Connection: close only when keep_alive is false, the reply's own headers in insertion
// order, and Content-Length last, then the blank line. The 4096-byte octets case shows a body's
// length is counted, not sent.
TEST(HttpReplyHead, Written) {
  struct Case {
    http::Response reply;
    bool keep_alive;
    std::string head;
  };
  // see_other already supplies the Location header, so the added Set-Cookie must follow it in the
  // written head.
  http::Response cookie = http::see_other("/admin");
  cookie.headers.emplace_back("Set-Cookie", "zelvo_admin=abc; HttpOnly");
  const std::vector<Case> cases = {
      {http::octets(std::string(4096, 'x')), true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4096\r\n\r\n"},
      {http::text(413, "too large"), false,
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 9\r\n\r\n"},
      {cookie, true,
       "HTTP/1.1 303 See Other\r\nLocation: /admin\r\nSet-Cookie: zelvo_admin=abc; HttpOnly\r\n"
       "Content-Length: 0\r\n\r\n"},
      {http::empty(404), true, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
  };
  // The buffer starts with text in it and each case compares the whole string, so write_head must
  // replace what out holds rather than append to it.
  std::string out = "left over from the previous reply";
  for (const auto& c : cases) {
    ASSERT_TRUE(http::write_head(c.reply, c.keep_alive, out)) << c.head;
    EXPECT_EQ(out, c.head);
  }
}

// A CR, LF or NUL in a value, or a CR/LF, space or emptiness in a name, must make write_head
// return false so nothing can inject an extra header line.
TEST(HttpReplyHead, RefusesWhatWouldSplitTheReply) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Location", "/admin\r\nSet-Cookie: x=1"},
      {"Location", "/admin\nX: 1"},
      {"Location", std::string("/a\0b", 4)},
      {"X-Bad: 1\r\nY", "v"},
      {"X Bad", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : bad) {
    http::Response r = http::empty(200);
    r.headers.emplace_back(name, value);
    std::string out;
    EXPECT_FALSE(http::write_head(r, true, out)) << name << ": " << value;
  }
  // The content type is checked as strictly as the header list, since it is written as a header
  // too.
  http::Response typed = http::text(200, "x");
  typed.content_type = "text/plain\r\nX: 1";
  std::string out;
  EXPECT_FALSE(http::write_head(typed, true, out));
}

}  // namespace
