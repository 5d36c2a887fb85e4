// Free texts that every listing shows again — build notes, stream descriptions, token names —
// have length limits and no control characters, on the API and on the command line. (The
// admin token page's table is in admin_test.)
#include <cstdio>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// Returns s as the body of a JSON string, control characters as \u escapes.
std::string json_text(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One input text and the exact error body expected for it.
struct TextCase {
  std::string text;
  std::string error;  // empty: accepted
};

// The table both API texts share; label names the field in the error text.
std::vector<TextCase> text_cases(const std::string& label) {
  // Both messages start with the label, so "note" gives "note: at most 4096 bytes".
  const std::string length = label + ": at most 4096 bytes", control = label + ": no control characters";
  // 4096 bytes is the longest accepted text. The 2100 copies of the two-byte é make 4200 bytes but
  // only 2100 characters, so that case shows the limit counts bytes.
  return {
      {std::string(4096, 'n'), ""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", ""},
      {std::string(4097, 'n'), length},
      {[] { std::string s; for (int i = 0; i < 2100; ++i) s += "\xc3\xa9"; return s; }(), length},  // bytes count
      {"first line\nsecond line", control},
      {"tab\there", control},
      {std::string("nul\0byte", 8), control},
      {"esc\x1b[31m", control},
      {"del\x7f", control},
  };
}

class TextLimits : public ::testing::Test {
 protected:
  // Each test gets a fresh store holding one token for ana. The server starts after the token
  // exists, with --no-gc.
  void SetUp() override {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    server.emplace(root, std::vector<std::string>{"--no-gc"});
  }
  // Sends an authenticated PATCH with ana's token and a JSON content type.
  e2e::HttpReply patch(const std::string& target, const std::string& body) const {
    return server->authed(token, "PATCH", target, body, {{"Content-Type", "application/json"}});
  }
  std::vector<std::string> lines(const std::string& query) const { return e2e::sql_lines(root, query); }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(TextLimits, BuildNotes) {
  // The build id is the hex hash of "b". It serves as the blob literal in SQL and as the URL
  // segment.
  const std::string id = core::ChunkHash::of("b").to_hex();
  e2e::sql_exec(root, "INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by, note) "
                      "VALUES (x'" + id + "', 'g', 'win64', 1, 1, 1, 'ana', 'before')");
  std::size_t accepted = 0;
  for (const auto& c : text_cases("note")) {
    // Every patch also sets pinned, so the refused ones can later be checked for not applying the
    // flag.
    auto r = patch("/builds/" + id, R"({"pinned":true,"note":")" + json_text(c.text) + "\"}");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200u) << r.body;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
      // Compares the hex of the stored note with the hex of the sent bytes, so multibyte text is
      // checked byte for byte.
      EXPECT_EQ(lines("SELECT lower(hex(note)) = '" + core::to_hex(bytes, c.text.size()) + "' FROM builds"),
                std::vector<std::string>{"1"});
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << c.error;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.error);
  }
  // Refused patches changed nothing, not even the flag they also carried.
  e2e::sql_exec(root, "UPDATE builds SET note = 'before', pinned = 0");
  for (const auto& c : text_cases("note")) {
    if (c.error.empty()) continue;
    EXPECT_EQ(patch("/builds/" + id, R"({"pinned":true,"note":")" + json_text(c.text) + "\"}").status, 400u);
  }
  // Only accepted patches leave a trace: each logs one flag event and refused ones log none, so
  // the count equals accepted (two cases).
  EXPECT_EQ(lines("SELECT pinned, note FROM builds"), std::vector<std::string>{"0|before"});
  EXPECT_EQ(lines("SELECT count(*) FROM events WHERE action = 'flag'"),
            std::vector<std::string>{std::to_string(accepted)});
  // A patch without a note is not judged by it.
  EXPECT_EQ(patch("/builds/" + id, R"({"broken":true})").status, 200u);
}

TEST_F(TextLimits, StreamDescriptions) {
  const std::string id = core::ChunkHash::of("b").to_hex();
  e2e::sql_exec(root, "INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by) "
                      "VALUES (x'" + id + "', 'g', 'win64', 1, 1, 1, 'ana');"
                      "INSERT INTO streams (game, name, platform, build_id, description) "
                      "VALUES ('g', 'main', 'win64', x'" + id + "', 'before')");
  // Same table as for notes, with "description" as the label. Here only status and body are
  // checked per case.
  for (const auto& c : text_cases("description")) {
    auto r = patch("/streams/main", R"({"game":"g","description":")" + json_text(c.text) + "\"}");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200u) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << c.error;
    EXPECT_EQ(r.body, c.error);
  }
  // Restores the text so the refused-only pass below can be shown to leave it untouched.
  e2e::sql_exec(root, "UPDATE streams SET description = 'before'");
  for (const auto& c : text_cases("description"))
    if (!c.error.empty()) patch("/streams/main", R"({"game":"g","description":")" + json_text(c.text) + "\"}");
  EXPECT_EQ(lines("SELECT description FROM streams"), std::vector<std::string>{"before"});
  // The two accepted descriptions give exactly two events, since the refused patches add none.
  EXPECT_EQ(lines("SELECT count(*) FROM events"), std::vector<std::string>{"2"});

  // The stored text is trimmed, so white space at the ends is judged as trimmed away.
  EXPECT_EQ(patch("/streams/main", R"({"game":"g","description":"  kept\n"})").status, 200u);
  EXPECT_EQ(lines("SELECT description FROM streams"), std::vector<std::string>{"kept"});
  EXPECT_EQ(patch("/streams/main", R"({"game":"g","description":" \n\t "})").status, 200u);
  // Text that is all whitespace trims to empty and is stored as NULL.
  EXPECT_EQ(lines("SELECT description IS NULL FROM streams"), std::vector<std::string>{"1"});
  // Trimming does not hide a long text.
  EXPECT_EQ(patch("/streams/main", R"({"game":"g","description":" )" + std::string(4097, 'n') + " \"}").status, 400u);
}

TEST(TextLimitsCli, TokenNames) {
  e2e::TempDir dir;
  const std::string root = dir / "store";
  // Both messages end in a newline, as printed on stderr.
  const std::string length = "error: token name: 1-64 chars\n", control = "error: token name: no control characters\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", length},
      {std::string(65, 'n'), length},
      {"ci\tadmin\tadmin", control},
      {"ci\nbot", control},
      {"cr\r", control},
      {"del\x7f", control},
  };
  // Each refused name must exit 1 with nothing on stdout. None of them may create the store
  // directory.
  for (const auto& [name, err] : refused) {
    auto r = e2e::run_command({"--root", root, "token", "create", name});
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.err, err) << name;
    EXPECT_EQ(r.out, "");
  }
  // Refused before anything was created.
  EXPECT_FALSE(fs::exists(root));

  // 64 characters is the longest accepted name.
  auto ok = e2e::run_command({"--root", root, "token", "create", std::string(64, 'n')});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  auto list = e2e::run_command({"--root", root, "token", "list"});
  // The listing is tab separated, and the full 64-character name appears intact as the second
  // column.
  EXPECT_EQ(list.out, "1\t" + std::string(64, 'n') + "\tadmin\tpush\t*\tactive\tcreated 0m ago\tlast used never\n");
}

}  // namespace
