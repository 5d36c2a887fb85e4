// Reading the server's replies in the client, and writing its request bodies.
#include "client/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The id in the lowercase form that to_hex writes, so comparing a parsed id's to_hex with this
// string checks the round trip.
const std::string kId = "000102030405060708090a0b0c0d0e0f";

// Splices version and size in as raw JSON, so build_json("null") gives a null version, and passing
// the quoted "12" for size puts a string where a number belongs.
std::string build_json(const std::string& version, const std::string& size = "12") {
  return R"({"id":")" + kId + R"(","game":"g","platform":"win","version":)" + version +
         R"(,"rev":null,"config":"Release","size":)" + size +
         R"(,"files":3,"chunks":2,"uploaded_by":"ana","created_at":1700000000,"broken":false,"pinned":true,"note":null})";
}

TEST(ClientRecords, ReadsABuildListWithPresentAndAbsentOptionals) {
  // Two records, one with a string version and one with null, so both sides of the optional are
  // read in a single call.
  auto r = client::read_builds("[" + build_json(R"("1.2")") + "," + build_json("null") + "]");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  const auto& b = (*r)[0];
  EXPECT_EQ(b.id.to_hex(), kId);
  EXPECT_EQ(b.version, "1.2");
  EXPECT_EQ(b.rev, std::nullopt);
  EXPECT_EQ(b.config, "Release");
  EXPECT_EQ(b.size, 12u);
  EXPECT_EQ(b.files, 3u);
  EXPECT_EQ(b.chunks, 2u);
  EXPECT_EQ(b.uploaded_by, "ana");
  EXPECT_EQ(b.created_at, 1700000000);
  EXPECT_FALSE(b.broken);
  EXPECT_TRUE(b.pinned);
  EXPECT_EQ((*r)[1].version, std::nullopt);
}

TEST(ClientRecords, ARecordOfTheWrongShapeIsAnErrorNamingTheProblem) {
  struct Case {
    std::string json, message;
  };
  // Each case breaks one thing: the wrong JSON type for a field, a record holding only its id, a
  // top-level object, or a number where a record belongs. The message names that field or shape
  // after a fixed prefix.
  for (const auto& c : std::vector<Case>{
           {"[" + build_json(R"("1")", R"("12")") + "]", "reading the server's build list: `size` is not a number"},
           {"[" + build_json("7") + "]", "reading the server's build list: `version` is not a string"},
           {R"([{"id":")" + kId + R"("}])", "reading the server's build list: missing `game`"},
           {"{}", "reading the server's build list: not an array"},
           {"[1]", "reading the server's build list: not an object"},
       }) {
    auto r = client::read_builds(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
  // For JSON that does not parse, only the prefix is checked, because the rest of the message
  // comes from the parser.
  auto not_json = client::read_builds("[{");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message.starts_with("reading the server's build list: ")) << not_json.error().message;
}

TEST(ClientRecords, ReadsStreamsHistoryAndLoginReplies) {
  auto s = client::read_stream(R"({"game":"g","name":"main","platform":"win","build_id":")" + kId +
                               R"(","updated_at":5,"description":null})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->name, "main");
  EXPECT_EQ(s->build_id.to_hex(), kId);
  EXPECT_EQ(s->description, std::nullopt);

  // A malformed id inside a stream reports the field name, followed by ChunkHash's own length
  // message.
  auto bad = client::read_stream(R"({"game":"g","name":"main","platform":"win","build_id":"xyz","updated_at":5,"description":null})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "reading the server's stream: `build_id`: expected 32 hex chars, got 3");

  auto h = client::read_history(R"([{"game":"g","name":"main","platform":"win","build_id":")" + kId + R"(","set_at":9}])");
  ASSERT_TRUE(h) << h.error().message;
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].set_at, 9);

  auto l = client::read_login_reply(R"({"name":"ana","token":"zv_1","expires_secs":604800})");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->token, "zv_1");
  EXPECT_EQ(l->expires_secs, 604800);
}

TEST(ClientRecords, RequestBodiesEscapeTheirStrings) {
  EXPECT_EQ(client::to_json(core::SetStream{"g", "win", kId}),
            R"({"game":"g","platform":"win","build_id":")" + kId + R"("})");
  // The quote and the backslash in the user name must each come out escaped with a backslash.
  EXPECT_EQ(client::to_json(core::P4LoginRequest{"a\"b\\c", "00ff"}), R"({"user":"a\"b\\c","ticket":"00ff"})");
}

}  // namespace
