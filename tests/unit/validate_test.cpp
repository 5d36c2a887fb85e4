// Checks on client-supplied free texts: length limits and control characters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/validate.hpp"

namespace {

using server::api::check_text;
using server::api::text_problem;
using server::api::token_name_problem;

TEST(Validate, TextLengthAndControlCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"", 4096, std::nullopt},
      {std::string(4096, 'n'), 4096, std::nullopt},
      {std::string(4097, 'n'), 4096, "note: at most 4096 bytes"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 ok", 4096, std::nullopt},  // non-ASCII is fine
      {"\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", 4096, std::nullopt},  // next to the refused ranges
      {"\xc2\x80", 4096, "note: no control characters"},            // C1: U+0080-U+009F
      {"next\xc2\x85line", 4096, "note: no control characters"},
      {"\xc2\x9f", 4096, "note: no control characters"},
      {"\xe2\x80\xaa", 4096, "note: no control characters"},        // bidi: U+202A-U+202E
      {"abc\xe2\x80\xae" "cba", 4096, "note: no control characters"},
      {"\xe2\x81\xa6", 4096, "note: no control characters"},        // and U+2066-U+2069
      {"\xe2\x81\xa9", 4096, "note: no control characters"},
      {"two\nlines", 4096, "note: no control characters"},
      {"tab\there", 4096, "note: no control characters"},
      {std::string("nul\0x", 5), 4096, "note: no control characters"},
      {"\x1f", 4096, "note: no control characters"},
      {"del\x7f", 4096, "note: no control characters"},
      {"caf\xe9", 4096, "note: not UTF-8 text"},
      {"\xed\xa0\x80", 4096, "note: not UTF-8 text"},
      {"\r", 4096, "note: no control characters"},
      {std::string(4097, '\n'), 4096, "note: at most 4096 bytes"},  // length is reported first
  };
  for (const auto& c : cases) EXPECT_EQ(text_problem(c.text, "note", c.max), c.problem) << c.text;
}

TEST(Validate, TokenNames) {
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"ci-bot", std::nullopt},
      {std::string(64, 'n'), std::nullopt},
      {"\xc3\xa9" + std::string(62, 'e'), std::nullopt},
      {"a<b \"quoted\"", std::nullopt},
      {"", "token name: 1-64 chars"},
      {std::string(65, 'n'), "token name: 1-64 chars"},
      {"ci\nbot", "token name: no control characters"},
      {"ci\tadmin\tadmin", "token name: no control characters"},
      {"\x7f", "token name: no control characters"},
      {"ci\xc2\x9b" "bot", "token name: no control characters"},
      {"admin\xe2\x80\xae" "tob", "token name: no control characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_name_problem(c.name), c.problem) << c.name;
}

TEST(Validate, ApiReplyIs400WithTheText) {
  EXPECT_FALSE(check_text("fine", "description", 4096).has_value());
  auto r = check_text("a\nb", "description", 4096);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "description: no control characters");
}

}  // namespace
