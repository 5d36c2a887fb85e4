/*
 * Checks the text helpers: relative ages, binary byte sizes, two escaping styles, detection of
 * control and bidirectional characters, UTF-8 validation and percent-encoding. Each test runs a
 * table of inputs and expected outputs through one function.
 */
#include "core/format.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Ages floor to whole minutes, hours or days, so 3599 seconds gives 59m. A time in the future
// (-90) clamps to 0m, and days are the largest unit, giving 400d.
TEST(Format, Age) {
  const std::int64_t now = 1'700'000'000;
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0m ago"},       {-90, "0m ago"},      {59, "0m ago"},     {60, "1m ago"},
      {3599, "59m ago"},   {3600, "1h ago"},     {86399, "23h ago"}, {86400, "1d ago"},
      {86400 * 400 + 5, "400d ago"},
  };
  for (auto [ago, text] : cases) EXPECT_EQ(core::age_at(now - ago, now), text) << ago;
  // age reads the clock itself, so a time taken just before the call must be under a minute old.
  EXPECT_EQ(core::age(core::unix_now()), "0m ago");
}

// Counts under 1024 are exact, KiB and MiB show one decimal, and GiB, the largest unit, shows two.
// The 2.5 MiB case is 2673868 bytes, which is 2.5499... MiB and so rounds down.
TEST(Format, FmtBytes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // rounds up to 1024.0 but stays in KiB
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {1099511627776ULL, "1024.00 GiB"},
      // 1.25 KiB and 1.75 KiB are exact halves: round half to even.
      {1280, "1.2 KiB"},
      {1792, "1.8 KiB"},
      {1048576 * 5 / 2 + 1048576 / 20, "2.5 MiB"},
      {UINT64_MAX, "17179869184.00 GiB"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(core::fmt_bytes(n), text) << n;
}

TEST(Format, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"ana", "\"ana\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      {"rlo\xe2\x80\xae" "x", "\"rlo\\u{202e}x\""},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\"\\u{2066}\\u{2069}\""},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::quote(in), out);
}

TEST(Format, PrintableEscapesWhatCouldDriveATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain name-1.0 \"q\" \\ caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xa6", "plain name-1.0 \"q\" \\ caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xa6"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("nul\0tab\tnl\ncr\r\x1f", 15), "nul\\x00tab\\x09nl\\x0acr\\x0d\\x1f"},
      {"del\x7f", "del\\u007f"},
      {"c1 \xc2\x80 \xc2\x9b[31m \xc2\x9f|\xc2\xa0", "c1 \\u0080 \\u009b[31m \\u009f|\xc2\xa0"},
      {"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xae" "exe.txt\xe2\x80\xaf", "\xe2\x80\xa9\\u202a\\u202e" "exe.txt\xe2\x80\xaf"},
      {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\xe2\x81\xa5\\u2066\\u2069\xe2\x81\xaa"},
      // Not UTF-8: a bare C1 byte, an overlong ESC, a cut-off character, a stray continuation.
      {"\x9b" "2J \xc0\x9b \xe2\x80 \x80", "\\x9b" "2J \\xc0\\x9b \\xe2\\x80 \\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(core::printable(in), out) << core::quote(in);
    // The output holds only kept characters and ASCII escapes, so a second pass must return it
    // unchanged.
    EXPECT_EQ(core::printable(out), out) << "escaping twice changes nothing: " << out;
  }
}

// A sequence cut off at the end is not a control character. Invalid bytes are skipped, so a C1
// character after them is still found.
TEST(Format, ControlCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"plain ASCII ~", false},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xa6", false},
      {std::string("\0", 1), true},
      {"\x1f", true},
      {"\x7f", true},
      {"\xc2\x80", true},
      {"\xc2\x9f", true},
      {"\xc2\xa0", false},  // U+00A0, the first after C1
      {"\xe2\x80\xa9", false},  // U+2029
      {"\xe2\x80\xaa", true},   // U+202A-U+202E
      {"\xe2\x80\xae", true},
      {"\xe2\x80\xaf", false},  // U+202F
      {"\xe2\x81\xa5", false},  // U+2065
      {"\xe2\x81\xa6", true},   // U+2066-U+2069
      {"\xe2\x81\xa9", true},
      {"\xe2\x81\xaa", false},  // U+206A
      {"\xe2\x80\x8f", false},  // U+200F, a mark, not an override
      {"cut \xc2", false},
      {"cut \xe2\x80", false},
      {"\xff\xc2\x85 amid bytes that are not UTF-8", true},
  };
  for (const auto& [in, control] : cases) EXPECT_EQ(core::has_control_char(in), control) << core::quote(in);
}

TEST(Format, Utf8Validation) {
  EXPECT_TRUE(core::is_valid_utf8(""));
  EXPECT_TRUE(core::is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x93\xa6"));
  EXPECT_FALSE(core::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(core::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(core::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(core::is_valid_utf8("\xe2\x82"));          // cut short
}

// Only unreserved ASCII passes through. Every other byte, including NUL and %, becomes %XX in
// upper-case hex.
TEST(Format, PercentEncode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c/\xc3\xa9\r\n<", "a%20b%26c%2F%C3%A9%0D%0A%3C"},
      {std::string("\0%+", 3), "%00%25%2B"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::percent_encode(in), out);
}

}  // namespace
