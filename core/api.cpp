/*
 * Turns API records into compact JSON text appended to a caller's string, and turns request bodies
 * and query strings back into records. Bodies go through Boost.JSON's push parser with BodyHandler
 * as its event sink. read_fields fills one Slot per field of a Shape, and each read_body
 * specialization takes the slots out by position into its record. Query strings go through
 * FormReader, whose declared fields each hold a callback that stores into a record living in the
 * calling read_query. Every reader stops at the first error and returns it as text; a body error
 * also says whether it is syntax or shape.
 */
#include "core/api.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>
#include <variant>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/pct_string_view.hpp>

#include "core/format.hpp"

namespace core {

// ---- Replies -------------------------------------------------------------------------------

namespace {

// 24 bytes hold any 64-bit value in decimal (at most 20 characters, sign included), so to_chars
// cannot run out of room and its end pointer is used without checking the error code.
void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Same bound as put_int: the largest unsigned 64-bit value has 20 digits.
void put_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// The hex form uses only 0-9 and a-f, so it is quoted directly, without write_json_string's
// escaping.
void put_hash(std::string& out, const ChunkHash& h) {
  out += '"';
  out += h.to_hex();
  out += '"';
}

void put_opt(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    write_json_string(out, *v);
  } else {
    out += "null";
  }
}

void put_opt(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    put_int(out, *v);
  } else {
    out += "null";
  }
}

// Appends `"key":`, with the comma that separates it from the previous member.
void put_key(std::string& out, std::string_view key, bool first = false) {
  // Callers pass first=true only for the opening member. The key is written raw, so it must be
  // text that needs no JSON escaping.
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

// Plain bytes are copied in runs rather than one by one: run marks where the pending run starts,
// and each byte that needs rewriting first flushes bytes run..i. For "a\"b", the quote at i=1
// flushes "a", writes \" and sets run to 2; the final append copies "b".
void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes still to copy unchanged
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    // A byte of 0x80 or more is asked for the length of a UTF-8 character starting there. A length
    // above 1 is a whole multi-byte character, which joins the run unchanged; a length of 1 leaves
    // a byte that starts no character, rewritten below.
    std::size_t len = c < 0x80 ? 1 : core::utf8_char_len(s, i);
    if (len > 1) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\xEF\xBF\xBD";  // a stray byte that is not UTF-8
        }
    }
    // The rewritten byte is consumed and the next run starts just after it.
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

// Without a role the object holds only the name, e.g. {"name":"x"}; role and games are written
// together, so a reply never has games without a role.
void write_json(std::string& out, const Whoami& v) {
  out += '{';
  put_key(out, "name", true);
  write_json_string(out, v.name);
  if (v.role) {
    put_key(out, "role");
    write_json_string(out, *v.role);
    // null, not absent, beside a role: the reply says plainly that the token reaches every game.
    put_key(out, "games");
    if (!v.games) {
      out += "null";
    } else {
      out += '[';
      for (std::size_t i = 0; i < v.games->size(); ++i) {
        if (i != 0) out += ',';
        write_json_string(out, (*v.games)[i]);
      }
      out += ']';
    }
  }
  out += '}';
}

// Keys follow member order and absent optional members are written as null, never left out, so
// every BuildInfo object carries the same 14 keys.
void write_json(std::string& out, const BuildInfo& v) {
  out += '{';
  put_key(out, "id", true);
  put_hash(out, v.id);
  put_key(out, "game");
  write_json_string(out, v.game);
  put_key(out, "platform");
  write_json_string(out, v.platform);
  put_key(out, "version");
  put_opt(out, v.version);
  put_key(out, "rev");
  put_opt(out, v.rev);
  put_key(out, "config");
  put_opt(out, v.config);
  put_key(out, "size");
  put_uint(out, v.size);
  put_key(out, "files");
  put_uint(out, v.files);
  put_key(out, "chunks");
  put_uint(out, v.chunks);
  put_key(out, "uploaded_by");
  write_json_string(out, v.uploaded_by);
  put_key(out, "created_at");
  put_int(out, v.created_at);
  put_key(out, "broken");
  put_bool(out, v.broken);
  put_key(out, "pinned");
  put_bool(out, v.pinned);
  put_key(out, "note");
  put_opt(out, v.note);
  out += '}';
}

void write_json(std::string& out, const StreamInfo& v) {
  out += '{';
  put_key(out, "game", true);
  write_json_string(out, v.game);
  put_key(out, "name");
  write_json_string(out, v.name);
  put_key(out, "platform");
  write_json_string(out, v.platform);
  put_key(out, "build_id");
  put_hash(out, v.build_id);
  put_key(out, "updated_at");
  put_int(out, v.updated_at);
  put_key(out, "description");
  put_opt(out, v.description);
  out += '}';
}

void write_json(std::string& out, const StreamHistoryInfo& v) {
  out += '{';
  put_key(out, "game", true);
  write_json_string(out, v.game);
  put_key(out, "name");
  write_json_string(out, v.name);
  put_key(out, "platform");
  write_json_string(out, v.platform);
  put_key(out, "build_id");
  put_hash(out, v.build_id);
  put_key(out, "set_at");
  put_int(out, v.set_at);
  out += '}';
}

// Only game may be null; detail is always written as a string, even when empty.
void write_json(std::string& out, const EventInfo& v) {
  out += '{';
  put_key(out, "at", true);
  put_int(out, v.at);
  put_key(out, "who");
  write_json_string(out, v.who);
  put_key(out, "action");
  write_json_string(out, v.action);
  put_key(out, "game");
  put_opt(out, v.game);
  put_key(out, "detail");
  write_json_string(out, v.detail);
  out += '}';
}

void write_json(std::string& out, const LoginReply& v) {
  out += '{';
  put_key(out, "name", true);
  write_json_string(out, v.name);
  put_key(out, "token");
  write_json_string(out, v.token);
  put_key(out, "expires_secs");
  put_opt(out, v.expires_secs);
  out += '}';
}

// Strings keep the given order with no sorting or removal of repeats; an empty vector gives [].
void write_json_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    write_json_string(out, items[i]);
  }
  out += ']';
}

// ---- Request bodies ------------------------------------------------------------------------

namespace {

// Only booleans and strings can fill a field; any other JSON value is a shape error.
enum class Kind { boolean, string };

// optional lets a field be null, or missing from the object form; kind is what a non-null value
// must be.
struct FieldSpec {
  std::string_view name;
  Kind kind;
  bool optional;
};

// record appears only in error messages. The order of fields is both the slot order and the
// element order of the array form.
struct Shape {
  std::string_view record;  // e.g. "FlagBuild"
  std::span<const FieldSpec> fields;
};

// A field as read: absent (or null), a boolean or a string.
using Slot = std::variant<std::monostate, bool, std::string>;

// Integer and floating values are never stored; they are told apart only to name them in error
// messages.
enum class Got { null, boolean, integer, floating, string, map, sequence };

// The event sink for Boost.JSON's parser. Only the top-level value and its direct members
// matter; everything deeper is checked for syntax and dropped, so memory stays proportional
// to the members kept. The first shape problem is remembered while parsing goes on, because a
// syntax error later in the text takes precedence over it.
class BodyHandler {
 public:
  // basic_parser reads these size limits from its handler; the largest size_t leaves them
  // unbounded, so only nesting depth, set through max_depth in read_fields, is limited.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  // Every slot starts as monostate and every field as not seen.
  explicit BodyHandler(const Shape& shape)
      : shape_(shape), slots_(shape.fields.size()), seen_(shape.fields.size(), false) {}

  std::optional<std::string>& error() { return error_; }
  std::vector<Slot>& slots() { return slots_; }

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  // Returning false from a handler would stop the parser; every handler here returns true, so
  // shape problems never stop parsing and a later syntax error is still found.
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_object_begin(ec_t&) { return open(Got::map); }
  bool on_object_end(std::size_t, ec_t&) { return close(); }
  bool on_array_begin(ec_t&) { return open(Got::sequence); }
  bool on_array_end(std::size_t, ec_t&) { return close(); }

  // Keys may arrive in parts; they are gathered only for members of the top-level object, at depth
  // 1.
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  // The finished key is looked up among the field names; an unknown key leaves member_ at -1 so
  // its value is dropped. A repeated known key records an error but still retargets the field, and
  // once an error is recorded the slots are never returned.
  bool on_key(sv_t s, std::size_t, ec_t&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    member_ = -1;
    for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
      if (shape_.fields[i].name == key_) {
        if (seen_[i]) fail("duplicate field `" + key_ + "`");
        seen_[i] = true;
        member_ = static_cast<int>(i);
        break;
      }
    }
    key_.clear();
    return true;
  }

  // Text is gathered at depth 0, where a bare top-level value is reported as a wrong type, and at
  // depth 1, a member of the top-level container.
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    if (depth_ <= 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    if (depth_ <= 1) {
      text_.append(s.data(), s.size());
      scalar(Got::string);
    }
    return true;
  }

  bool on_number_part(sv_t s, ec_t&) {
    if (depth_ <= 1) text_.append(s.data(), s.size());
    return true;
  }
  // No field takes a number; its text is kept only for the message, e.g. 5 for a boolean field
  // gives "invalid type: integer `5`, expected a boolean".
  bool on_int64(std::int64_t, sv_t s, ec_t&) { return number(Got::integer, s); }
  bool on_uint64(std::uint64_t, sv_t s, ec_t&) { return number(Got::integer, s); }
  bool on_double(double, sv_t s, ec_t&) { return number(Got::floating, s); }

  // text_ is set so that describe can quote the value and offer can compare it with "true".
  bool on_bool(bool b, ec_t&) {
    if (depth_ <= 1) {
      text_ = b ? "true" : "false";
      scalar(Got::boolean);
    }
    return true;
  }
  bool on_null(ec_t&) {
    if (depth_ <= 1) scalar(Got::null);
    return true;
  }

  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

 private:
  // Only the first problem is kept, so the message names the earliest one in the text.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  // How serde-style messages name what was found; text_ holds its text.
  std::string describe(Got got) const {
    switch (got) {
      case Got::null: return "null";
      case Got::boolean: return "boolean `" + text_ + "`";
      case Got::integer: return "integer `" + text_ + "`";
      case Got::floating: return "floating point `" + text_ + "`";
      case Got::string: return "string " + quote(text_);
      case Got::map: return "map";
      case Got::sequence: return "sequence";
    }
    return {};
  }

  std::string expected_record() const { return "struct " + std::string(shape_.record); }

  // The field the member now being read fills, or -1 to drop it.
  int target() const {
    // In the array form the element's position picks the field, so in ["a","b","c"] the second
    // element fills field 1; elements past the last field give -1 and only count toward the length
    // check.
    if (!in_array_) return member_;
    return index_ < shape_.fields.size() ? static_cast<int>(index_) : -1;
  }

  // A member of the top-level value is complete.
  void member_done() {
    // Called when any top-level member ends, scalar or container, so index_ counts every element
    // of an array.
    if (in_array_) ++index_;
    member_ = -1;
  }

  // Offers the value just read at depth 0 or 1 (text_ holds its text).
  void offer(Got got) {
    // A scalar at depth 0 is the whole body, e.g. 42 read as FlagBuild gives "invalid type:
    // integer `42`, expected struct FlagBuild".
    if (depth_ == 0) {
      fail("invalid type: " + describe(got) + ", expected " + expected_record());
      return;
    }
    const int f = target();
    // Values of unknown keys and surplus array elements are dropped here without any check.
    if (f < 0) return;
    const FieldSpec& rule = shape_.fields[static_cast<std::size_t>(f)];
    Slot& slot = slots_[static_cast<std::size_t>(f)];
    // Null for a required field, a container, or a value of the other kind all fail: true for a
    // string field gives "invalid type: boolean `true`, expected a string".
    if (got == Got::null && rule.optional) {
      slot = std::monostate();
    } else if (got == Got::boolean && rule.kind == Kind::boolean) {
      slot = text_ == "true";
    } else if (got == Got::string && rule.kind == Kind::string) {
      // text_ is moved out; scalar clears it right after, so the next value starts from empty
      // text.
      slot = std::move(text_);
    } else {
      fail("invalid type: " + describe(got) + ", expected " +
           (rule.kind == Kind::boolean ? "a boolean" : "a string"));
    }
  }

  void scalar(Got got) {
    offer(got);
    text_.clear();
    // A depth 0 scalar belongs to no member, so there is nothing to finish.
    if (depth_ == 1) member_done();
  }

  bool number(Got got, sv_t s) {
    if (depth_ <= 1) {
      text_.append(s.data(), s.size());
      scalar(got);
    }
    return true;
  }

  bool open(Got got) {
    // At depth 0 the container decides between object and array form. At depth 1 it is a member's
    // value; offer fails it, since no field takes a map or sequence, unless the member is dropped.
    if (depth_ == 0) {
      in_array_ = got == Got::sequence;
    } else if (depth_ == 1) {
      offer(got);
    }
    // depth_ counts open containers; anything at depth 2 or deeper is only checked for syntax and
    // its contents are never kept.
    ++depth_;
    return true;
  }

  bool close() {
    // Closing back to depth 1 ends a member's container value; closing to depth 0 ends the body.
    --depth_;
    if (depth_ == 1) member_done();
    if (depth_ == 0) finish();
    return true;
  }

  // The top-level container is complete: check what the record still lacks.
  void finish() {
    const std::size_t want = shape_.fields.size();
    // The array form needs exactly one element per field, optional ones included as null: for
    // FlagBuild, [true] gives "invalid length 1, expected struct FlagBuild with 3 elements".
    if (in_array_) {
      if (index_ != want) {
        fail("invalid length " + std::to_string(index_) + ", expected " + expected_record() +
             " with " + std::to_string(want) + " elements");
      }
      return;
    }
    // The object form needs every non-optional key; the first one missing in field order is named.
    for (std::size_t i = 0; i < want; ++i) {
      if (!shape_.fields[i].optional && !seen_[i]) {
        fail("missing field `" + std::string(shape_.fields[i].name) + "`");
        return;
      }
    }
  }

  const Shape& shape_;
  std::vector<Slot> slots_;
  std::vector<bool> seen_;
  std::optional<std::string> error_;
  std::size_t depth_ = 0;
  bool in_array_ = false;
  std::size_t index_ = 0;  // members of a top-level array seen so far
  int member_ = -1;        // field of the current object member, -1 when unknown
  std::string key_;
  std::string text_;
};

// " at line L column C" for byte offset `at` of text.
std::string position(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

std::expected<std::vector<Slot>, BodyError> read_fields(std::string_view json, const Shape& shape) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<BodyHandler> parser(opt, shape);
  boost::system::error_code ec;
  // Passing false for more treats json as the whole body, so an unfinished document is a syntax
  // error; used is how many bytes the parser consumed.
  const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (ec) return std::unexpected(BodyError{true, ec.message() + position(json, used)});
  // The value ended before the text did, and whatever follows it is reported as trailing
  // characters.
  if (used < json.size()) {
    return std::unexpected(BodyError{true, "trailing characters" + position(json, used)});
  }
  auto& h = parser.handler();
  // The false flag marks a well-formed body of the wrong shape.
  if (h.error()) return std::unexpected(BodyError{false, std::move(*h.error())});
  return std::move(h.slots());
}

// std::get throws unless the slot holds a string. read_fields succeeds only when every required
// string field got a string, because null, a missing key or a wrong element count all fail, so
// this is used on required fields only.
std::string take_string(Slot& s) { return std::move(std::get<std::string>(s)); }

// A null or absent optional field leaves monostate, which becomes nullopt.
std::optional<std::string> take_opt_string(Slot& s) {
  if (auto* v = std::get_if<std::string>(&s)) return std::move(*v);
  return std::nullopt;
}

std::optional<bool> take_opt_bool(const Slot& s) {
  if (const auto* v = std::get_if<bool>(&s)) return *v;
  return std::nullopt;
}

// The f[0], f[1] and f[2] indices in read_body are positions in these tables, and the array form
// expects elements in the same order, so a table and its read_body change together.
constexpr FieldSpec kFlagBuild[] = {
    {"broken", Kind::boolean, true}, {"pinned", Kind::boolean, true}, {"note", Kind::string, true}};
constexpr FieldSpec kSetStream[] = {
    {"game", Kind::string, false}, {"platform", Kind::string, false}, {"build_id", Kind::string, false}};
constexpr FieldSpec kDescribeStream[] = {{"game", Kind::string, false},
                                         {"description", Kind::string, false}};
constexpr FieldSpec kP4LoginRequest[] = {{"user", Kind::string, false}, {"ticket", Kind::string, false}};

}  // namespace

template <>
std::expected<FlagBuild, BodyError> read_body<FlagBuild>(std::string_view json) {
  // BodyHandler keeps a reference to this temporary Shape, which lives until the call returns, and
  // parsing ends inside that call.
  auto s = read_fields(json, {"FlagBuild", kFlagBuild});
  if (!s) return std::unexpected(std::move(s.error()));
  auto& f = *s;
  return FlagBuild{take_opt_bool(f[0]), take_opt_bool(f[1]), take_opt_string(f[2])};
}

template <>
std::expected<SetStream, BodyError> read_body<SetStream>(std::string_view json) {
  auto s = read_fields(json, {"SetStream", kSetStream});
  if (!s) return std::unexpected(std::move(s.error()));
  auto& f = *s;
  return SetStream{take_string(f[0]), take_string(f[1]), take_string(f[2])};
}

template <>
std::expected<DescribeStream, BodyError> read_body<DescribeStream>(std::string_view json) {
  auto s = read_fields(json, {"DescribeStream", kDescribeStream});
  if (!s) return std::unexpected(std::move(s.error()));
  auto& f = *s;
  return DescribeStream{take_string(f[0]), take_string(f[1])};
}

template <>
std::expected<P4LoginRequest, BodyError> read_body<P4LoginRequest>(std::string_view json) {
  auto s = read_fields(json, {"P4LoginRequest", kP4LoginRequest});
  if (!s) return std::unexpected(std::move(s.error()));
  auto& f = *s;
  return P4LoginRequest{take_string(f[0]), take_string(f[1])};
}

// ---- Query strings and form bodies ---------------------------------------------------------

std::expected<std::string, std::string> form_decode(std::string_view encoded) {
  // Fails when a '%' is not followed by two hex digits.
  auto pct = boost::urls::make_pct_string_view(boost::core::string_view(encoded.data(), encoded.size()));
  if (!pct) return std::unexpected("bad percent escape in " + quote(encoded));
  boost::urls::encoding_opts opt;
  // With this option "a+b" decodes to "a b", while %2B still gives a literal '+'.
  opt.space_as_plus = true;
  std::string decoded = pct->decode(opt);
  // Escapes can produce any byte, e.g. %FF, so the decoded text is checked as UTF-8.
  if (!is_valid_utf8(decoded)) return std::unexpected("invalid UTF-8 in " + quote(encoded));
  return decoded;
}

// Fields are kept in declaration order; read searches them linearly and reports missing ones in
// that order.
FormReader& FormReader::field(std::string_view key, bool required, Parse parse) {
  fields_.push_back(Field{std::string(key), required, std::move(parse)});
  return *this;
}

FormReader& FormReader::required(std::string_view key, std::string& out) {
  return field(key, true, [&out](std::string&& value) -> std::expected<void, std::string> {
    out = std::move(value);
    return {};
  });
}

FormReader& FormReader::optional(std::string_view key, std::optional<std::string>& out) {
  return field(key, false, [&out](std::string&& value) -> std::expected<void, std::string> {
    out = std::move(value);
    return {};
  });
}

std::expected<void, std::string> FormReader::read(std::string_view raw) const {
  std::vector<bool> seen(fields_.size(), false);
  std::size_t pos = 0;
  // After the last pair pos steps one past the end, which ends the loop; empty pairs from "&&" or
  // a leading or trailing '&' are skipped.
  while (pos < raw.size()) {
    std::size_t end = raw.find('&', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view pair = raw.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Every key is decoded, known or not, so a bad escape in any key fails the read; with no '='
    // the whole pair is the key.
    auto key = form_decode(pair.substr(0, eq));
    if (!key) return std::unexpected(std::move(key.error()));
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != *key) ++i;
    if (i == fields_.size()) continue;  // not ours: its value is never looked at
    // "game=a&game=b" fails with "duplicate field `game`" even when both values match.
    if (seen[i]) return std::unexpected("duplicate field `" + *key + "`");
    seen[i] = true;
    // A key without '=' gets the empty value: "version" alone sets version to "".
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::unexpected(std::move(value.error()));
    // A parse failure ends the read at once; fields stored before it stay stored in the caller's
    // variables.
    if (auto ok = fields_[i].parse(std::move(*value)); !ok) return ok;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) {
      return std::unexpected("missing field `" + fields_[i].key + "`");
    }
  }
  return {};
}

template <>
std::expected<BuildMeta, std::string> read_query<BuildMeta>(std::string_view raw_query) {
  BuildMeta r;
  FormReader reader;
  reader.required("game", r.game)
      .required("platform", r.platform)
      .optional("version", r.version)
      .optional("rev", r.rev)
      .optional("config", r.config);
  return reader.read_record(raw_query, r);
}

template <>
std::expected<BuildFilter, std::string> read_query<BuildFilter>(std::string_view raw_query) {
  BuildFilter r;
  FormReader reader;
  reader.optional("game", r.game)
      .optional("platform", r.platform)
      .optional("version", r.version)
      .optional("limit", r.limit);
  return reader.read_record(raw_query, r);
}

}  // namespace core
