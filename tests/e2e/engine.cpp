#include "engine.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "tests/support/pg_database.hpp"

namespace e2e {

bool on_postgres() {
  const char* engine = std::getenv("ZELVO_E2E_DATABASE");
  return engine != nullptr && std::string_view(engine) == "postgres";
}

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
unsigned database_sockets() { return on_postgres() ? 8 + 1 : 0; }

std::vector<std::string> with_database(std::vector<std::string> argv) {
  if (!on_postgres()) return argv;
  for (const auto& a : argv)
    if (a == "--database" || a.starts_with("--database=")) return argv;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--root") continue;
    auto url = database_url(argv[i + 1]);
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(i) + 2, {"--database", *url});
    break;
  }
  return argv;
}

}  // namespace e2e
