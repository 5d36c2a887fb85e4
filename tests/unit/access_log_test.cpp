/*
 * Checks access_line, which turns one AccessEntry into a single log line. The line holds the time,
 * peer, forwarded chain, user, method, path, status, bytes and duration in microseconds, with "-"
 * for empty fields. The cases cover forwarded-for handling by whether the peer is trusted, and
 * v4-mapped peers. They also cover escaping of bytes that could split or forge a line, and the
 * cutting of very long fields.
 */
#include "server/http/access_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using server::http::access_line;
using server::http::AccessEntry;

AccessEntry entry() {
  AccessEntry e;
  // 2026-01-02T03:04:05.678Z
  e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
  e.peer = make_address("192.0.2.7");
  e.user = "ana";
  e.method = "GET";
  e.path = "/whoami";
  e.status = 200;
  e.bytes = 140;
  e.duration = std::chrono::microseconds(1234);
  return e;
}

TEST(AccessLine, Fields) {
  const std::vector<boost::asio::ip::address> none;
  const std::vector<boost::asio::ip::address> proxy = {make_address("192.0.2.7")};
  struct Case {
    const char* what;
    AccessEntry e;
    std::vector<boost::asio::ip::address> trusted;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", entry(), none, "2026-01-02T03:04:05.678Z 192.0.2.7 - ana GET /whoami 200 140 1234\n"});
  {
    auto e = entry();
    e.forwarded_for = {"203.0.113.9, 198.51.100.1", "10.0.0.1"};
    // The forwarded header is left out because the peer is not in the trusted list.
    cases.push_back({"forwarded, untrusted peer", e, none,
                     "2026-01-02T03:04:05.678Z 192.0.2.7 - ana GET /whoami 200 140 1234\n"});
    // With the peer trusted, the header values are joined by commas and the space after each comma
    // is dropped.
    cases.push_back({"forwarded by a trusted proxy", e, proxy,
                     "2026-01-02T03:04:05.678Z 192.0.2.7 203.0.113.9,198.51.100.1,10.0.0.1 ana GET /whoami 200 "
                     "140 1234\n"});
  }
  {
    auto e = entry();
    e.peer = make_address("::ffff:192.0.2.7");
    e.forwarded_for = {"203.0.113.9"};
    cases.push_back({"v4-mapped peer", e, proxy,
                     "2026-01-02T03:04:05.678Z 192.0.2.7 203.0.113.9 ana GET /whoami 200 140 1234\n"});
  }
  {
    auto e = entry();
    e.user = "";
    e.method = "";
    e.path = "";
    e.status = 400;
    cases.push_back({"unreadable head", e, none, "2026-01-02T03:04:05.678Z 192.0.2.7 - - - - 400 140 1234\n"});
  }
  {
    auto e = entry();
    // Space, backslash, control and non-ASCII bytes all become \xNN. In the forwarded field the CR
    // and LF are escaped, and its space is dropped rather than escaped.
    e.path = "/a b\\c\x01\xc3\xa9\n";
    e.forwarded_for = {"1.2.3.4\r\nforged line"};
    cases.push_back({"escapes", e, proxy,
                     "2026-01-02T03:04:05.678Z 192.0.2.7 1.2.3.4\\x0d\\x0aforgedline ana GET "
                     "/a\\x20b\\x5cc\\x01\\xc3\\xa9\\x0a 200 140 1234\n"});
  }
  for (const auto& c : cases) EXPECT_EQ(access_line(c.e, c.trusted), c.line) << c.what;
}

TEST(AccessLine, LongFieldsAreCutToFitOnePipeWrite) {
  auto e = entry();
  const std::string path(100000, '\x7f');
  const std::string forwarded(100000, 'f');
  const std::string user(100000, 'u');
  e.path = path;
  e.forwarded_for = {forwarded};
  e.user = user;
  const std::string line = access_line(e, {make_address("192.0.2.7")});
  // 4096 is PIPE_BUF on Linux, the most bytes one write to a pipe keeps whole.
  EXPECT_LE(line.size(), 4096u);
  // Each cut field ends in "...". The path of 0x7f bytes is escaped before it is cut, so its tail
  // is a whole \x7f.
  EXPECT_NE(line.find("\\x7f... 200 140 1234\n"), std::string::npos) << line.substr(line.size() - 100);
  EXPECT_NE(line.find("fff... uuu"), std::string::npos);
  EXPECT_NE(line.find("uuu... GET \\x7f\\x7f"), std::string::npos);
}

}  // namespace
