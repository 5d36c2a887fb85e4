/*
 * Checks the JSON and query layer of the API from both sides: replies serialized by to_json are
 * compared byte for byte, write_json_string is checked on escapes and bad UTF-8, read_body decodes
 * request bodies and splits failures into syntax (400) and shape (422) errors, and read_query,
 * parse_int and FormReader decode URL queries and form fields. Small show overloads render each
 * decoded record as one line with quoted strings and "-" for absent values, and the body and query
 * templates fold success and failure into a single string, so each case is one string comparison.
 */
#include "core/api.hpp"

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "server/api/query_records.hpp"

namespace {

using namespace std::string_literals;

// Hashes a fixed text so ids are real hash values whose hex form the expected JSON embeds.
core::ChunkHash hash_of(std::string_view s) { return core::ChunkHash::of(s); }

// ---- Replies -------------------------------------------------------------------------------

TEST(ApiReplies, RecordsByteForByte) {
  const core::ChunkHash h = hash_of("manifest");
  const std::string hex = h.to_hex();
  // The id is written as 32 hex characters, which the expected strings splice in.
  ASSERT_EQ(hex.size(), 32u);

  // bare leaves every optional unset, so version, rev, config and note print as null; full sets
  // them, where config "" stays an empty string rather than null, size UINT64_MAX prints as the
  // full unsigned value and created_at -1 keeps its sign.
  core::BuildInfo bare{.id = h, .game = "g", .platform = "win", .size = 10, .files = 2,
                       .chunks = 3, .uploaded_by = "ana", .created_at = 1700000000};
  core::BuildInfo full = bare;
  full.version = "1.0";
  full.rev = "r5";
  full.config = "";
  full.broken = true;
  full.pinned = true;
  full.note = "n";
  full.size = UINT64_MAX;
  full.created_at = -1;

  // The comparison is textual, so key order, null for absent optionals and the lack of white space
  // are all part of what is checked.
  const std::pair<std::string, std::string> cases[] = {
      {core::to_json(core::Whoami{"ana"}), R"({"name":"ana"})"},
      {core::to_json(bare),
       R"({"id":")" + hex +
           R"(","game":"g","platform":"win","version":null,"rev":null,"config":null,"size":10,"files":2,"chunks":3,"uploaded_by":"ana","created_at":1700000000,"broken":false,"pinned":false,"note":null})"},
      {core::to_json(full),
       R"({"id":")" + hex +
           R"(","game":"g","platform":"win","version":"1.0","rev":"r5","config":"","size":18446744073709551615,"files":2,"chunks":3,"uploaded_by":"ana","created_at":-1,"broken":true,"pinned":true,"note":"n"})"},
      {core::to_json(core::StreamInfo{"g", "live", "win", h, 5, std::nullopt}),
       R"({"game":"g","name":"live","platform":"win","build_id":")" + hex +
           R"(","updated_at":5,"description":null})"},
      {core::to_json(core::StreamInfo{"g", "live", "win", h, 5, "d"}),
       R"({"game":"g","name":"live","platform":"win","build_id":")" + hex +
           R"(","updated_at":5,"description":"d"})"},
      {core::to_json(core::StreamHistoryInfo{"g", "live", "win", h, 7}),
       R"({"game":"g","name":"live","platform":"win","build_id":")" + hex + R"(","set_at":7})"},
      {core::to_json(core::EventInfo{9, "ana", "push", std::nullopt, "d"}),
       R"({"at":9,"who":"ana","action":"push","game":null,"detail":"d"})"},
      {core::to_json(core::EventInfo{9, "ana", "push", "g", ""}),
       R"({"at":9,"who":"ana","action":"push","game":"g","detail":""})"},
      {core::to_json(core::LoginReply{"ana", "zp_1", std::nullopt}),
       R"({"name":"ana","token":"zp_1","expires_secs":null})"},
      {core::to_json(core::LoginReply{"ana", "zp_1", 86400}),
       R"({"name":"ana","token":"zp_1","expires_secs":86400})"},
      {core::to_json(std::vector<core::Whoami>{}), "[]"},
      {core::to_json(std::vector<core::Whoami>{{"a"}, {"b"}}), R"([{"name":"a"},{"name":"b"}])"},
      {core::to_json(std::vector<std::string>{}), "[]"},
      {core::to_json(std::vector<std::string>{"g1", "g\"2"}), R"(["g1","g\"2"])"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ApiReplies, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"a\0b\x01\x1f"s, R"("a\u0000b\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},                        // DEL is not a JSON control character
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},      // a stray byte cannot make the JSON invalid
      {"\xC3", "\"\xEF\xBF\xBD\""},                // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const auto& [in, want] : cases) {
    // The writer appends, so the leading "x" must survive untouched.
    std::string out = "x";
    core::write_json_string(out, in);
    EXPECT_EQ(out, "x" + want) << core::quote(in);
  }
}

// ---- Bodies --------------------------------------------------------------------------------

std::string show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
std::string show(const std::optional<std::string>& v) { return v ? core::quote(*v) : "-"; }
std::string show(const core::FlagBuild& r) {
  return "broken=" + show(r.broken) + " pinned=" + show(r.pinned) + " note=" + show(r.note);
}
std::string show(const core::SetStream& r) {
  return core::quote(r.game) + " " + core::quote(r.platform) + " " + core::quote(r.build_id);
}
std::string show(const core::DescribeStream& r) {
  return core::quote(r.game) + " " + core::quote(r.description);
}
std::string show(const core::P4LoginRequest& r) { return core::quote(r.user) + " " + core::quote(r.ticket); }

// The record as text, or "400 message" / "422 message".
template <class T>
std::string body(std::string_view json) {
  // A syntax failure becomes "400 ..." and a well-formed body of the wrong shape "422 ...";
  // success is rendered by the matching show.
  auto r = core::read_body<T>(json);
  if (!r) return (r.error().syntax ? "400 " : "422 ") + r.error().message;
  return show(*r);
}

struct BodyCase {
  std::string json;
  std::string want;
};

// Every FlagBuild field is optional and null counts as absent; unknown keys are skipped whatever
// they hold, even repeated, but a repeated known key fails even when its first value was null; the
// array form is positional and needs exactly three elements, and type errors name the kind found.
TEST(ApiBodies, FlagBuild) {
  const BodyCase cases[] = {
      {"{}", "broken=- pinned=- note=-"},
      {R"({"broken":null})", "broken=- pinned=- note=-"},
      {R"({"broken":null,"pinned":null,"note":null})", "broken=- pinned=- note=-"},
      {R"( {"broken":true,"pinned":false,"note":"x\u00e9\"\u0000"} )" "\n",
       "broken=true pinned=false note=\"x\xC3\xA9\\\"\\0\""},
      {R"({"other":[1,{"a":[null]}],"note":"n","other":2})", "broken=- pinned=- note=\"n\""},
      {R"([true,null,"n"])", "broken=true pinned=- note=\"n\""},
      {R"({"broken":"x"})", R"(422 invalid type: string "x", expected a boolean)"},
      {R"({"broken":1})", "422 invalid type: integer `1`, expected a boolean"},
      {R"({"note":-2.5e3})", "422 invalid type: floating point `-2.5e3`, expected a string"},
      {R"({"note":false})", "422 invalid type: boolean `false`, expected a string"},
      {R"({"note":{}})", "422 invalid type: map, expected a string"},
      {R"({"pinned":[true]})", "422 invalid type: sequence, expected a boolean"},
      {R"("x")", R"(422 invalid type: string "x", expected struct FlagBuild)"},
      {"null", "422 invalid type: null, expected struct FlagBuild"},
      {"7", "422 invalid type: integer `7`, expected struct FlagBuild"},
      {R"({"broken":true,"broken":true})", "422 duplicate field `broken`"},
      {R"({"note":null,"note":"n"})", "422 duplicate field `note`"},
      {"[]", "422 invalid length 0, expected struct FlagBuild with 3 elements"},
      {"[true]", "422 invalid length 1, expected struct FlagBuild with 3 elements"},
      {R"([true,true,"n",4])", "422 invalid length 4, expected struct FlagBuild with 3 elements"},
      {R"([1,true,"n",4])", "422 invalid type: integer `1`, expected a boolean"},
      // Huge numbers are read (as doubles) and rejected by type, never trusted.
      {R"({"note":123456789012345678901234567890})",
       "422 invalid type: floating point `123456789012345678901234567890`, expected a string"},
      {R"({"note":-1e999999})", "422 invalid type: floating point `-1e999999`, expected a string"},
      {R"({"other":123456789012345678901234567890e999999})", "broken=- pinned=- note=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(body<core::FlagBuild>(c.json), c.want) << c.json;
}

// A required string refuses null as a type error rather than reporting it missing; missing fields
// are named one at a time, here game before build_id.
TEST(ApiBodies, RequiredFields) {
  EXPECT_EQ(body<core::SetStream>(R"({"game":"g","platform":"p","build_id":"b"})"), R"("g" "p" "b")");
  EXPECT_EQ(body<core::SetStream>(R"(["g","p","b"])"), R"("g" "p" "b")");
  EXPECT_EQ(body<core::SetStream>(R"({"platform":"p"})"), "422 missing field `game`");
  EXPECT_EQ(body<core::SetStream>(R"({"game":null,"platform":"p","build_id":"b"})"),
            "422 invalid type: null, expected a string");
  EXPECT_EQ(body<core::SetStream>(R"(["g","p"])"),
            "422 invalid length 2, expected struct SetStream with 3 elements");
  EXPECT_EQ(body<core::DescribeStream>(R"({"game":"g"})"), "422 missing field `description`");
  // An empty string satisfies a required field.
  EXPECT_EQ(body<core::DescribeStream>(R"({"description":"","game":"g"})"), R"("g" "")");
  EXPECT_EQ(body<core::DescribeStream>(R"(["g"])"),
            "422 invalid length 1, expected struct DescribeStream with 2 elements");
  EXPECT_EQ(body<core::P4LoginRequest>(R"({"user":"u","ticket":"t"})"), R"("u" "t")");
  EXPECT_EQ(body<core::P4LoginRequest>(R"(["u","t","x"])"),
            "422 invalid length 3, expected struct P4LoginRequest with 2 elements");
  // A duplicate is reported where it occurs, before the field that is missing.
  EXPECT_EQ(body<core::P4LoginRequest>(R"({"user":"u","user":"v"})"), "422 duplicate field `user`");
}

TEST(ApiBodies, MalformedIsSyntaxError) {
  // Ten thousand opening brackets, bare, inside an unknown field and fully closed, all stay syntax
  // errors: the depth limit applies even where the value would be skipped or is well formed.
  const std::string deep_array(10000, '[');
  const std::string deep_in_unknown = R"({"other":)" + std::string(10000, '{') ;
  const std::string deep_closed = std::string(10000, '[') + std::string(10000, ']');
  // Truncation, trailing data, trailing commas, single quotes, comments, raw NUL bytes and invalid
  // or overlong UTF-8 are all reported as syntax, and a syntax error wins over a type error in the
  // same body.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"broken":"x")",                  // a shape error does not hide the syntax error
      R"({"broken":"x"} {})",
      R"({"broken":true} x)",
      R"({"broken":true,})",
      R"({"note":'n'})",
      R"({"note":"n"} // c)",
      "{\"note\":\"a\0b\"}"s,              // raw NUL inside a string
      "{\"note\":\"n\"}\0"s,               // raw NUL after the value
      "{\"note\":\"\xFF\"}",               // invalid UTF-8 in a string
      "{\"\xC0\xAF\":1}",                  // overlong UTF-8 in a key
      R"({"note":"\ud800"})",              // lone surrogate escape
      deep_array,
      deep_in_unknown,
      deep_closed,
  };
  for (const auto& json : cases) {
    auto r = core::read_body<core::FlagBuild>(json);
    // The first 40 characters, quoted, name the failing case without printing ten thousand
    // brackets.
    ASSERT_FALSE(r.has_value()) << core::quote(json.substr(0, 40));
    EXPECT_TRUE(r.error().syntax) << core::quote(json.substr(0, 40)) << " " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  // The fully closed deep input fails with a message starting "too deep".
  EXPECT_EQ(core::read_body<core::FlagBuild>(deep_closed).error().message.substr(0, 8), "too deep");
  // Positions are 1-based: the stray x is the 17th character of the body.
  EXPECT_EQ(core::read_body<core::FlagBuild>(R"({"broken":true} x)").error().message,
            "trailing characters at line 1 column 17");
}

TEST(ApiBodies, NestingBelowTheLimitIsRead) {
  // With the enclosing object this makes d + 1 levels of nesting, and such a body is still read
  // with its other fields intact.
  const std::size_t d = core::kMaxJsonDepth - 1;
  const std::string json = R"({"note":"n","other":)" + std::string(d, '[') + std::string(d, ']') + "}";
  EXPECT_EQ(body<core::FlagBuild>(json), "broken=- pinned=- note=\"n\"");
}

// ---- Queries -------------------------------------------------------------------------------

std::string show(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string show(const core::BuildFilter& r) {
  return "game=" + show(r.game) + " platform=" + show(r.platform) + " version=" + show(r.version) +
         " limit=" + show(r.limit);
}
std::string show(const core::BuildMeta& r) {
  return core::quote(r.game) + " " + core::quote(r.platform) + " " + show(r.version) + " " +
         show(r.rev) + " " + show(r.config);
}
std::string show(const server::StreamKey& r) { return core::quote(r.game) + " " + core::quote(r.platform); }
std::string show(const server::StreamHistoryKey& r) {
  return core::quote(r.game) + " " + core::quote(r.platform) + " " + show(r.limit);
}
std::string show(const server::EventsQuery& r) { return show(r.game) + " " + show(r.limit); }
std::string show(const server::StreamsFilter& r) { return show(r.game); }

// The record as text, or "error: message".
template <class T>
std::string query(std::string_view raw) {
  // A failed read becomes "error: " plus the reader's message.
  auto r = core::read_query<T>(raw);
  if (!r) return "error: " + r.error();
  return show(*r);
}

struct QueryCase {
  std::string raw;
  std::string want;
};

// Keys are case-sensitive and percent-decoded themselves (%67ame is game), a key without '=' has
// an empty value, only the first '=' splits, empty pairs are skipped, '+' means space before %2B
// is decoded, and only fields the record declares must be unique or well formed.
TEST(ApiQueries, BuildFilter) {
  // limit is read as an unsigned 32-bit number: leading zeros and one leading '+' are accepted, so
  // %2B5 gives 5 while a raw +5 decodes to " 5" and fails; 99999999999x reports too large rather
  // than the later bad digit.
  const QueryCase cases[] = {
      {"", "game=- platform=- version=- limit=-"},
      {"game=a&game=b", "error: duplicate field `game`"},
      {"game=a&foo=bar&foo=baz", "game=\"a\" platform=- version=- limit=-"},
      {"Game=a", "game=- platform=- version=- limit=-"},
      {"version=", "game=- platform=- version=\"\" limit=-"},
      {"game", "game=\"\" platform=- version=- limit=-"},
      {"game=a=b&&platform=p&", "game=\"a=b\" platform=\"p\" version=- limit=-"},
      {"game=a+b%20c%2B%C3%A9", "game=\"a b c+\xC3\xA9\" platform=- version=- limit=-"},
      {"game=%00", "game=\"\\0\" platform=- version=- limit=-"},
      {"%67ame=x", "game=\"x\" platform=- version=- limit=-"},
      {"limit=4294967295", "game=- platform=- version=- limit=4294967295"},
      {"limit=%2B5", "game=- platform=- version=- limit=5"},
      {"limit=+5", "error: invalid digit found in string"},  // '+' is a space in a query
      {"limit=007", "game=- platform=- version=- limit=7"},
      {"limit=-1", "error: invalid digit found in string"},
      {"limit=4294967296", "error: number too large to fit in target type"},
      {"limit=99999999999x", "error: number too large to fit in target type"},
      {"limit=", "error: cannot parse integer from empty string"},
      {"limit", "error: cannot parse integer from empty string"},
      {"limit=+", "error: invalid digit found in string"},
      {"limit=5%20", "error: invalid digit found in string"},
      {"limit=1&limit=2", "error: duplicate field `limit`"},
      // Values of keys the record does not have are never decoded.
      {"foo=%zz&other=%FF&game=a", "game=\"a\" platform=- version=- limit=-"},
      {"game=%zz", "error: bad percent escape in \"%zz\""},
      {"game=%2", "error: bad percent escape in \"%2\""},
      {"%=a", "error: bad percent escape in \"%\""},
      {"game=%FF", "error: invalid UTF-8 in \"%FF\""},
      {"game=%C3%28", "error: invalid UTF-8 in \"%C3%28\""},
      {"game=\xFF", "error: invalid UTF-8 in \"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(query<core::BuildFilter>(c.raw), c.want) << c.raw;
}

// BuildMeta needs game and platform and reports whichever is missing first, game before platform;
// an empty rev= is kept as an empty string, not absent.
TEST(ApiQueries, RequiredKeys) {
  const QueryCase cases[] = {
      {"", "error: missing field `game`"},
      {"platform=p", "error: missing field `game`"},
      {"game=g", "error: missing field `platform`"},
      {"platform=p&game=g", R"("g" "p" - - -)"},
      {"game=g&platform=p&version=1.0&rev=&config=dev", R"("g" "p" "1.0" "" "dev")"},
      {"game=g&game=g&platform=p", "error: duplicate field `game`"},
  };
  for (const auto& c : cases) EXPECT_EQ(query<core::BuildMeta>(c.raw), c.want) << c.raw;

  // StreamKey has no limit field, so even an unparsable limit is ignored.
  EXPECT_EQ(query<server::StreamKey>("game=g&platform=p&limit=x"), R"("g" "p")");
  EXPECT_EQ(query<server::StreamKey>("platform=p"), "error: missing field `game`");
  EXPECT_EQ(query<server::StreamHistoryKey>("game=g&platform=p&limit=3"), R"("g" "p" 3)");
  EXPECT_EQ(query<server::StreamHistoryKey>("game=g&platform=p"), R"("g" "p" -)");
  // A bad limit fails even though both required keys are present.
  EXPECT_EQ(query<server::StreamHistoryKey>("game=g&limit=-1&platform=p"),
            "error: invalid digit found in string");
  EXPECT_EQ(query<server::StreamHistoryKey>("game=g&limit=1"), "error: missing field `platform`");
  EXPECT_EQ(query<server::EventsQuery>(""), "- -");
  // A limit of 0 is accepted and kept, distinct from absent.
  EXPECT_EQ(query<server::EventsQuery>("limit=0&game=g"), "\"g\" 0");
  EXPECT_EQ(query<server::StreamsFilter>("game=g"), "\"g\"");
  EXPECT_EQ(query<server::StreamsFilter>("game=g&game=h"), "error: duplicate field `game`");
}

// The signed parse covers the full 64-bit range, allows one leading sign, gives underflow its own
// message and rejects leading white space.
TEST(ApiQueries, ParseIntSigned) {
  const std::pair<std::string, std::string> cases[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"+0", "0"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-", "invalid digit found in string"},
      {"+-1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
  };
  for (const auto& [in, want] : cases) {
    auto r = core::parse_int<std::int64_t>(in);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), want) << in;
  }
}

// FormReader binds a key to a callback that gets the decoded value and may reject it with a
// message; keys it was not told about are ignored.
TEST(ApiQueries, FormReaderCustomField) {
  // How the admin forms read a field of their own type through the same rules.
  std::optional<bool> checked;
  int calls = 0;
  core::FormReader reader;
  reader.field("on", false, [&](std::string&& v) -> std::expected<void, std::string> {
    ++calls;
    if (v != "yes" && v != "no") return std::unexpected("bad flag " + core::quote(v));
    checked = v == "yes";
    return {};
  });
  EXPECT_TRUE(reader.read("on=yes&x=1").has_value());
  EXPECT_EQ(checked, true);
  EXPECT_EQ(calls, 1);
  // Each read starts with no fields seen, which is why this second read reports the bad value and
  // not a duplicate of the first.
  EXPECT_EQ(reader.read("on=maybe").error(), "bad flag \"maybe\"");
  EXPECT_EQ(reader.read("on=no&on=yes").error(), "duplicate field `on`");
  EXPECT_EQ(checked, false);  // the first pair was read before the duplicate failed
}

}  // namespace
