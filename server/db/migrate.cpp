/*
 * Copies the metadata tables from one Connection into another. tables() gives each table's
 * columns, and a column's kind picks the accessor and bind call used for its values. copy_metadata
 * works inside one transaction on the target: it first refuses the copy if any table holds rows,
 * then copies the tables in list order, row by row. For each table with a counter column, it then
 * sets the target's sequence past the largest copied value. Every error is prefixed with the table
 * it came from.
 */
#include "server/db/migrate.hpp"

#include <string_view>

namespace db {

namespace {

// Chooses which column accessor and bind call copy_table uses for a column's values.
enum class Kind { integer, text, bytes };

struct Column {
  std::string_view name;
  Kind kind;
};

struct Table {
  std::string_view name;
  std::vector<Column> columns;
  std::string_view counter;  // the column numbered by the database, if any
};

// Parents before children, so the copy reads like the history it records.
const std::vector<Table>& tables() {
  using enum Kind;
  static const std::vector<Table> all = {
      {"tokens",
       {{"id", integer}, {"name", text}, {"token_hash", bytes}, {"source", text}, {"created_at", integer},
        {"expires_at", integer}, {"revoked_at", integer}, {"is_admin", integer}, {"role", text}, {"games", text},
        {"last_used_at", integer}},
       "id"},
      {"builds",
       {{"id", bytes}, {"game", text}, {"platform", text}, {"version", text}, {"rev", text}, {"config", text},
        {"size", integer}, {"files", integer}, {"chunks", integer}, {"uploaded_by", text},
        {"created_at", integer}, {"broken", integer}, {"pinned", integer}, {"note", text}},
       ""},
      {"streams",
       {{"game", text}, {"name", text}, {"platform", text}, {"build_id", bytes}, {"updated_at", integer},
        {"description", text}},
       ""},
      {"stream_history",
       {{"seq", integer}, {"game", text}, {"name", text}, {"platform", text}, {"build_id", bytes},
        {"set_at", integer}},
       "seq"},
      {"events",
       {{"seq", integer}, {"at", integer}, {"who", text}, {"action", text}, {"game", text}, {"detail", text}},
       "seq"},
      {"admin_sessions",
       {{"id_hash", bytes}, {"token_id", integer}, {"created_at", integer}, {"expires_at", integer}},
       ""},
  };
  return all;
}

Error in_table(std::string_view table, Error e) {
  e.message = "copying " + std::string(table) + ": " + e.message;
  return e;
}

Result<std::uint64_t> count_rows(Connection& c, std::string_view table) {
  auto st = c.prepare("SELECT COUNT(*) FROM " + std::string(table));
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // COUNT(*) yields one row; a missing row is read as zero.
  return static_cast<std::uint64_t>(*row ? st->column_int64(0) : 0);
}

Result<std::uint64_t> copy_table(Connection& from, Connection& to, const Table& t) {
  std::string names, params;
  // Builds the column list and the parameter list in step. For admin_sessions this gives "id_hash,
  // token_id, created_at, expires_at" and "?1, ?2, ?3, ?4".
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) {
      names += ", ";
      params += ", ";
    }
    names += t.columns[i].name;
    params += "?" + std::to_string(i + 1);
  }
  auto read = from.prepare("SELECT " + names + " FROM " + std::string(t.name));
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string insert = "INSERT INTO " + std::string(t.name) + " (" + names + ") VALUES (" + params + ")";
  std::uint64_t copied = 0;
  for (;;) {
    auto row = read->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return copied;
    // The insert is prepared for each row read.
    auto write = to.prepare(insert);
    if (!write) return std::unexpected(std::move(write.error()));
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      const int col = static_cast<int>(i);
      // Result columns count from 0 and parameters from 1, so column i binds parameter i + 1.
      const int param = col + 1;
      // NULLs are bound as NULL, whatever the column's kind.
      if (read->is_null(col)) {
        write->bind_null(param);
        continue;
      }
      switch (t.columns[i].kind) {
        case Kind::integer: write->bind_int64(param, read->column_int64(col)); break;
        case Kind::text: write->bind_text(param, read->column_text(col)); break;
        case Kind::bytes: write->bind_blob(param, read->column_blob(col)); break;
      }
    }
    if (auto done = write->run(); !done) return std::unexpected(std::move(done.error()));
    ++copied;
  }
}

// New rows must be numbered after the copied ones.
Result<void> move_counter(Connection& to, const Table& t) {
  const std::string table(t.name), column(t.counter);
  // pg_get_serial_sequence finds the sequence behind the column. setval with false makes the next
  // value exactly the one given: if the largest copied seq is 41, new rows start at 42, and an
  // empty table starts at 1.
  return to.exec("SELECT setval(pg_get_serial_sequence('" + table + "', '" + column + "'), COALESCE((SELECT MAX(" +
                 column + ") FROM " + table + "), 0) + 1, false)");
}

}  // namespace

Result<CopyCounts> copy_metadata(Connection& from, Connection& to) {
  // Every read and write on the target goes through tx, so the emptiness check and the copies
  // share one transaction.
  return in_transaction(to, [&](Connection& tx) -> Result<CopyCounts> {
    // Every table is checked before any is copied, so a target that is not empty is refused before
    // a row is written.
    for (const auto& t : tables()) {
      auto n = count_rows(tx, t.name);
      if (!n) return std::unexpected(in_table(t.name, std::move(n.error())));
      if (*n > 0) return std::unexpected(usage_error("the target database is not empty: table " + std::string(t.name) +
                                                     " holds " + std::to_string(*n) + " rows"));
    }
    CopyCounts counts;
    for (const auto& t : tables()) {
      auto n = copy_table(from, tx, t);
      if (!n) return std::unexpected(in_table(t.name, std::move(n.error())));
      // Only tokens, stream_history and events name a counter, so only their sequences are moved.
      if (!t.counter.empty())
        if (auto moved = move_counter(tx, t); !moved) return std::unexpected(in_table(t.name, std::move(moved.error())));
      counts.emplace_back(std::string(t.name), *n);
    }
    return counts;
  });
}

}  // namespace db
