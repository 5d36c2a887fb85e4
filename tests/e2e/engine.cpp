#include "engine.hpp"

#include <libpq-fe.h>

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "tests/support/pg_database.hpp"
#include "tests/support/s3_engine.hpp"

namespace e2e {

bool on_object_store() {
  const char* store = std::getenv("ZELVO_E2E_OBJECT_STORE");
  return store != nullptr && *store != '\0';
}

bool on_postgres() {
  const char* engine = std::getenv("ZELVO_E2E_DATABASE");
  // The object store's index lives in PostgreSQL.
  return (engine != nullptr && std::string_view(engine) == "postgres") || on_object_store();
}

namespace {

// On object-store runs, the engine's credentials are in this process's environment from the
// start, so every server and command inherits them.
const bool credentials_exported = [] {
  if (!on_object_store()) return false;
  // The engine's directory, as the support code reads it.
  ::setenv("ZELVO_TEST_S3_DIR", std::getenv("ZELVO_E2E_OBJECT_STORE"), 0);
  const auto e = zelvo::test::S3Engine::from_env();
  ::setenv("AWS_ACCESS_KEY_ID", e.credentials.access_key.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", e.credentials.secret_key.c_str(), 1);
  return true;
}();

// The object store URL of the store at root: a prefix of its own in the run's bucket.
std::string object_store_url(const std::filesystem::path& root) {
  static std::map<std::string, std::string> urls;
  static const zelvo::test::S3Engine engine = zelvo::test::S3Engine::from_env();
  auto& url = urls[std::filesystem::absolute(root).lexically_normal().string()];
  if (url.empty())
    url = "s3+http://127.0.0.1:" + std::to_string(engine.port) + "/" + engine.bucket + "/" +
          zelvo::test::S3Engine::unique_prefix();
  return url;
}

}  // namespace

std::optional<std::string> database_url(const std::filesystem::path& root) {
  if (!on_postgres()) return std::nullopt;
  // One database per store, alive until the test process exits.
  static std::map<std::string, std::unique_ptr<zelvo::test::TestDatabase>> databases;
  auto& db = databases[std::filesystem::absolute(root).lexically_normal().string()];
  if (!db) {
    db = std::make_unique<zelvo::test::TestDatabase>();
    // The tests read ids with SQLite's hex(); give the database the same function.
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(db->url().c_str()), PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexec(c.get(), "CREATE FUNCTION hex(bytea) RETURNS text LANGUAGE sql IMMUTABLE "
                        "AS $$ SELECT upper(encode($1, 'hex')) $$;"
                        "CREATE FUNCTION hex(text) RETURNS text LANGUAGE sql IMMUTABLE "
                        "AS $$ SELECT upper(encode(convert_to($1, 'UTF8'), 'hex')) $$"),
        PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  }
  return db->url();
}

std::string no_table(const std::string& table) {
  return on_postgres() ? "relation \"" + table + "\" does not exist" : "no such table: " + table;
}

// The pool's 8 and the connection listening for token changes.
// The pool, the token listener and the last-use writer (opened at the first use it records).
unsigned database_sockets() { return on_postgres() ? 8 + 1 + 1 : 0; }

std::vector<std::string> with_database(std::vector<std::string> argv) {
  if (!on_postgres()) return argv;
  for (const auto& a : argv)
    if (a == "--database" || a.starts_with("--database=")) return argv;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--root") continue;
    auto url = database_url(argv[i + 1]);
    std::vector<std::string> added{"--database", *url};
    if (on_object_store()) {
      added.push_back("--object-store");
      added.push_back(object_store_url(argv[i + 1]));
    }
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(i) + 2, added.begin(), added.end());
    break;
  }
  return argv;
}

}  // namespace e2e
