#pragma once
// Text helpers shared by messages, the command line and the admin pages. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Returns how long ago Unix time t was, e.g. "0m ago", "23h ago", "3d ago".
std::string age(std::int64_t t);
// Same as age(t) with an explicit current time, for tests and for one "now" across a list.
std::string age_at(std::int64_t t, std::int64_t now);

// Returns a byte count for humans: "1023 B", "1.5 KiB", "1024.0 MiB", "1.00 GiB".
std::string fmt_bytes(std::uint64_t n);

// Returns s in double quotes with backslash escapes for quotes, backslashes and control
// characters; every message that quotes a user-supplied value uses this.
std::string quote(std::string_view s);

// Returns s safe to show on a terminal, whatever a server put in it: C0 controls as \x1b,
// DEL, C1 controls (U+0080-U+009F) and the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) as \u202e, bytes that are not UTF-8 as \xff; the rest as
// it is. Valid JSON stays valid JSON with the same value: raw C0 never occurs in it, and the
// \u forms are JSON's own.
std::string printable(std::string_view s);

// Returns s without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view s);

// Returns the length of the well-formed UTF-8 character starting at s[i], or 0 if none does.
std::size_t utf8_char_len(std::string_view s, std::size_t i);

// Returns true if s is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Returns true if s holds a control character: C0 (U+0000-U+001F), DEL, C1 (U+0080-U+009F),
// or a bidirectional embedding, override or isolate (U+202A-U+202E, U+2066-U+2069), which
// reorders how the text around it is shown. Looks at bytes: s need not be well-formed UTF-8.
bool has_control_char(std::string_view s);

// Returns s with every byte but ASCII letters, digits and "-._~" written as %XX (upper-case
// hex): safe in a path segment, a query value and a Location header, whatever s holds.
std::string percent_encode(std::string_view s);

// Current time in whole seconds since the Unix epoch.
std::int64_t unix_now();

}  // namespace core
