#pragma once
// The records of the HTTP API: replies written as JSON, request bodies read from JSON, and
// query records read from query strings (and form bodies). Pure functions on plain data.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/chunk_hash.hpp"

namespace core {

// ---- Replies -------------------------------------------------------------------------------

struct Whoami {
  std::string name{};
  // What the token may do; absent from a server that knows no roles.
  std::optional<std::string> role{};
  // The games it is limited to; absent: every game.
  std::optional<std::vector<std::string>> games{};
};

struct BuildInfo {
  ChunkHash id{};
  std::string game{};
  std::string platform{};
  std::optional<std::string> version{};
  std::optional<std::string> rev{};
  std::optional<std::string> config{};
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::string uploaded_by{};
  std::int64_t created_at = 0;
  bool broken = false;
  bool pinned = false;
  std::optional<std::string> note{};
};

struct StreamInfo {
  std::string game{};
  std::string name{};
  std::string platform{};
  ChunkHash build_id{};
  std::int64_t updated_at = 0;
  std::optional<std::string> description{};
};

struct StreamHistoryInfo {
  std::string game{};
  std::string name{};
  std::string platform{};
  ChunkHash build_id{};
  std::int64_t set_at = 0;
};

struct EventInfo {
  std::int64_t at = 0;
  std::string who{};
  std::string action{};
  std::optional<std::string> game{};
  std::string detail{};
};

struct LoginReply {
  std::string name{};
  std::string token{};
  std::optional<std::int64_t> expires_secs{};
};

// Appends s as a JSON string: only '"', '\\' and U+0000..U+001F are escaped, other UTF-8 is
// kept as is; bytes that are not UTF-8 become U+FFFD so the output is always valid JSON.
void write_json_string(std::string& out, std::string_view s);

// Each appends the record as one compact JSON object, keys in order, null for absent values.
void write_json(std::string& out, const Whoami& v);
void write_json(std::string& out, const BuildInfo& v);
void write_json(std::string& out, const StreamInfo& v);
void write_json(std::string& out, const StreamHistoryInfo& v);
void write_json(std::string& out, const EventInfo& v);
void write_json(std::string& out, const LoginReply& v);

// Appends a JSON array of the records in the given order.
template <class T>
void write_json_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    write_json(out, items[i]);
  }
  out += ']';
}

// Appends a JSON array of strings (the games list).
void write_json_list(std::string& out, const std::vector<std::string>& items);

// Returns the record or list as a JSON text.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  if constexpr (requires { write_json(out, v); }) {
    write_json(out, v);
  } else {
    write_json_list(out, v);
  }
  return out;
}

// ---- Request bodies ------------------------------------------------------------------------

struct FlagBuild {
  std::optional<bool> broken{};
  std::optional<bool> pinned{};
  std::optional<std::string> note{};
};

struct SetStream {
  std::string game{};
  std::string platform{};
  std::string build_id{};
};

struct DescribeStream {
  std::string game{};
  std::string description{};
};

struct P4LoginRequest {
  std::string user{};
  std::string ticket{};
};

// syntax=true: not well-formed JSON (HTTP 400); false: wrong shape (422).
struct BodyError {
  bool syntax;
  std::string message;
};

// Maximum nesting of arrays and objects in a body; deeper is a syntax error.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads the record from a complete JSON body (an object, or an array of the fields in order).
template <class T>
std::expected<T, BodyError> read_body(std::string_view json);

template <> std::expected<FlagBuild, BodyError> read_body<FlagBuild>(std::string_view json);
template <> std::expected<SetStream, BodyError> read_body<SetStream>(std::string_view json);
template <> std::expected<DescribeStream, BodyError> read_body<DescribeStream>(std::string_view json);
template <> std::expected<P4LoginRequest, BodyError> read_body<P4LoginRequest>(std::string_view json);

// ---- Query strings and form bodies ---------------------------------------------------------

// Returns the form-decoded text ('+' is a space, %XX escapes decoded); fails on a malformed
// escape or when the result is not UTF-8.
std::expected<std::string, std::string> form_decode(std::string_view encoded);

// Parses a decimal integer the strict way: optional sign ('-' only for signed types), digits
// only. Messages: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::expected<T, std::string> parse_int(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const T d = static_cast<T>(c - '0');
    bool overflow = __builtin_mul_overflow(v, T{10}, &v);
    overflow = overflow || (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v));
    if (overflow) {
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
    }
  }
  return v;
}

// Reads a query string or form body into declared fields. Pairs split on '&', each on its
// first '='; keys match exactly; unknown keys are ignored without decoding their values; a
// known key given twice fails with "duplicate field `k`"; after all pairs the first required
// key missing, in declaration order, fails with "missing field `k`".
class FormReader {
 public:
  // Receives the decoded value of its key; returns an error text to fail the read.
  using Parse = std::function<std::expected<void, std::string>(std::string&& value)>;

  // Declares a key. Keys are checked for absence in the order they are declared.
  FormReader& field(std::string_view key, bool required, Parse parse);

  // Shorthands that store into caller-owned variables (which must outlive read()).
  FormReader& required(std::string_view key, std::string& out);
  FormReader& optional(std::string_view key, std::optional<std::string>& out);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  FormReader& optional(std::string_view key, std::optional<T>& out) {
    return field(key, false, [&out](std::string&& value) -> std::expected<void, std::string> {
      auto n = parse_int<T>(value);
      if (!n) return std::unexpected(std::move(n.error()));
      out = *n;
      return {};
    });
  }

  // Runs the raw text (no leading '?') through the declared keys; returns the first error.
  std::expected<void, std::string> read(std::string_view raw) const;

  // Runs read(raw) and on success returns the record the fields store into, moved out.
  template <class T>
  std::expected<T, std::string> read_record(std::string_view raw, T& record) const {
    if (auto ok = read(raw); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(record);
  }

 private:
  struct Field {
    std::string key;
    bool required;
    Parse parse;
  };
  std::vector<Field> fields_;
};

struct BuildMeta {
  std::string game{};
  std::string platform{};
  std::optional<std::string> version{};
  std::optional<std::string> rev{};
  std::optional<std::string> config{};
};

struct BuildFilter {
  std::optional<std::string> game{};
  std::optional<std::string> platform{};
  std::optional<std::string> version{};
  std::optional<std::uint32_t> limit{};
};

// Reads the record from the raw query string (the text after '?', possibly empty).
template <class T>
std::expected<T, std::string> read_query(std::string_view raw_query);

template <> std::expected<BuildMeta, std::string> read_query<BuildMeta>(std::string_view raw_query);
template <> std::expected<BuildFilter, std::string> read_query<BuildFilter>(std::string_view raw_query);

}  // namespace core
