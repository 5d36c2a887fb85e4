#include "core/format.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace core {

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string age(std::int64_t t) { return age_at(t, unix_now()); }

std::string age_at(std::int64_t t, std::int64_t now) {
  std::int64_t d = now - t;
  if (d < 3600) return std::to_string(d < 0 ? 0 : d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  return std::to_string(d / 86400) + "d ago";
}

namespace {

// Fixed-point text of v with the given digits; to_chars rounds the exact binary value
// half-to-even, which is the rounding the byte counts promise.
std::string fixed(double v, int digits) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  return std::string(buf, end);
}

}  // namespace

std::string fmt_bytes(std::uint64_t n) {
  auto d = static_cast<double>(n);
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576) return fixed(d * 0x1p-10, 1) + " KiB";
  if (n < 1073741824) return fixed(d * 0x1p-20, 1) + " MiB";
  return fixed(d * 0x1p-30, 2) + " GiB";
}

namespace {

// The UTF-8 forms of every Unicode White_Space character. Each starts with a lead byte, so
// in valid UTF-8 a match at either end is always a whole character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // NEXT LINE
    "\xC2\xA0",      // NO-BREAK SPACE
    "\xE1\x9A\x80",  // OGHAM SPACE MARK
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // EN QUAD .. HAIR SPACE
    "\xE2\x80\xA8",  // LINE SEPARATOR
    "\xE2\x80\xA9",  // PARAGRAPH SEPARATOR
    "\xE2\x80\xAF",  // NARROW NO-BREAK SPACE
    "\xE2\x81\x9F",  // MEDIUM MATHEMATICAL SPACE
    "\xE3\x80\x80",  // IDEOGRAPHIC SPACE
};

// Returns the length of the white-space character s starts (at_end: ends) with, or 0.
std::size_t white_space_at(std::string_view s, bool at_end) {
  for (auto ws : kWhiteSpace) {
    if (at_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) n = 3;
  else if (c >= 0xf0 && c <= 0xf4) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  unsigned char c1 = b(i + 1);
  if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
  if (c == 0xed && c1 > 0x9f) return 0;  // surrogate
  if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
  if (c == 0xf4 && c1 > 0x8f) return 0;  // past U+10FFFF
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_char_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The UTF-8 form of U+202A-U+202E (E2 80 AA..AE) and U+2066-U+2069 (E2 81 A6..A9), after its
// lead byte E2.
bool is_bidi_control(unsigned char c1, unsigned char c2) {
  return (c1 == 0x80 && c2 >= 0xaa && c2 <= 0xae) || (c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9);
}

}  // namespace

bool has_control_char(std::string_view s) {
  // 0 past the end matches no range below.
  auto b = [&](std::size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = b(i);
    if (c < 0x20 || c == 0x7f) return true;
    // Lead bytes, never continuation bytes: these sequences always start a character.
    if (c == 0xc2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9f) return true;
    if (c == 0xe2 && is_bidi_control(b(i + 1), b(i + 2))) return true;
  }
  return false;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8_char_len(s, i);
    if (n == 0) {
      // Not text at all: show the byte itself rather than guess a character.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // C1 control characters U+0080..U+009F.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
    } else if (n == 3 && c == 0xe2 && is_bidi_control(static_cast<unsigned char>(s[i + 1]),
                                                      static_cast<unsigned char>(s[i + 2]))) {
      // Shown raw, it would reorder the rest of the message.
      const unsigned cp = (static_cast<unsigned>(static_cast<unsigned char>(s[i + 1]) & 0x3f) << 6) |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3f);
      std::snprintf(buf, sizeof buf, "\\u{%x}", 0x2000u | cp);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8_char_len(s, i);
    if (n == 0 || c < 0x20) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : static_cast<char32_t>(c & (0x7f >> n));
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  return boost::urls::encode(boost::urls::string_view(s.data(), s.size()), boost::urls::unreserved_chars);
}

}  // namespace core
