#pragma once
// Which metadata engine the end-to-end suite runs against. The same tests run twice: on the
// default SQLite file in the store, and (ZELVO_E2E_DATABASE=postgres, with the run's cluster)
// with every server and command given `--database` for a database of their store's own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// True when this run keeps the metadata in PostgreSQL.
bool on_postgres();

// True when this run also keeps chunks and manifests in the run's object store
// (ZELVO_E2E_OBJECT_STORE=DIR, the engine's directory; the metadata is then in PostgreSQL):
// every server and command gets `--object-store` for a prefix of its store's own.
bool on_object_store();

// The database of the store at root: created on first use, dropped when the test process
// ends. Nothing on SQLite runs.
std::optional<std::string> database_url(const std::filesystem::path& root);

// The engine's message for a table that does not exist.
std::string no_table(const std::string& table);

// Sockets the server holds to its database besides its clients' (its pool, its listener and its
// last-use writer on PostgreSQL).
unsigned database_sockets();

// Adds "--database URL" after the "--root ROOT" of a zelvo-server command line on PostgreSQL
// runs (unless it names a database already), and "--object-store URL" on object-store runs;
// returns argv unchanged otherwise.
std::vector<std::string> with_database(std::vector<std::string> argv);

}  // namespace e2e
