#include "server/db/postgres.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

#include <libpq-fe.h>

#include "server/db/postgres_schema.hpp"

namespace db {

namespace {

// Type OIDs of the values read differently from their text (catalog/pg_type_d.h, a server
// header that libpq-dev does not ship).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;

// Connection defaults a URL may override: never wait forever for a server that is gone.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "10"}, {"keepalives", "1"},
    {"keepalives_idle", "30"}, {"keepalives_interval", "10"},
    {"keepalives_count", "3"}, {"fallback_application_name", "zelvo-server"},
};

// Notices (IF NOT EXISTS skips, ROLLBACK outside a transaction) are not errors: libpq would
// print them on stderr.
void ignore_notice(void*, const char*) {}

Error unavailable(std::string message) {
  return Error{0, std::move(message), 0, Fault::unavailable};
}

// libpq's own texts end in a newline and may go on with hints on further lines.
std::string first_line(const char* text) {
  std::string_view s = text != nullptr ? text : "";
  for (std::string_view prefix : {"ERROR:  ", "FATAL:  "}) {
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  }
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Fault fault_of(std::string_view state) {
  if (state == "23505") return Fault::unique;
  if (state == "40P01" || state == "55P03" || state == "40001") return Fault::busy;
  if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03")
    return Fault::unavailable;
  return Fault::other;
}

bool changes_rows(std::string_view status) {
  for (std::string_view verb : {"INSERT ", "UPDATE ", "DELETE ", "MERGE "}) {
    if (status.starts_with(verb)) return true;
  }
  return false;
}

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of a secret

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where the authority part begins: after "scheme://", or in the mistyped forms an operator may
// pass ("postgresql:/u:pw@h", "postgresql:u:pw@h", "u:pw@h") after the scheme and any slashes.
std::size_t authority_start(std::string_view url, std::size_t at) {
  if (auto s = url.find("://"); s != std::string_view::npos && s < at) return s + 3;
  std::size_t n = 0;
  auto scheme_char = [&](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) ||
           (n > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
  };
  while (n < at && scheme_char(url[n])) ++n;
  if (n == 0 || n >= at || url[n] != ':') return 0;
  std::size_t rest = n + 1;
  while (rest < at && url[rest] == '/') ++rest;
  const std::string_view scheme = url.substr(0, n);
  // Without slashes, "user:password@" reads like a scheme too: only a known scheme or a
  // second colon makes it one.
  if (rest > n + 1 || scheme == "postgresql" || scheme == "postgres" ||
      url.substr(rest, at - rest).find(':') != std::string_view::npos)
    return rest;
  return 0;
}

// Where a URL's credentials sit: the password after "user:", if any.
std::optional<Span> userinfo_password(std::string_view url) {
  // The last '@' before the query: a password with an unescaped '@' or '/' is still masked
  // whole.
  const std::size_t query = std::min(url.find('?'), url.size());
  const std::size_t at = url.substr(0, query).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = authority_start(url, at);
  const std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return Span{colon + 1, at};
}

// Where password=VALUE sits among the query parameters: each VALUE.
std::vector<Span> query_passwords(std::string_view url) {
  std::vector<Span> out;
  auto q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::size_t p = q + 1;
  while (p <= url.size()) {
    std::size_t end = std::min(url.find('&', p), url.size());
    std::string_view pair = url.substr(p, end - p);
    if (pair.starts_with("password=") && pair.size() > 9) out.emplace_back(p + 9, end);
    p = end + 1;
  }
  return out;
}

// The values of "password = VALUE" in libpq's keyword/value form ("host=h password='p w'"),
// without their quotes.
std::vector<Span> keyword_passwords(std::string_view s) {
  std::vector<Span> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    const std::size_t key = i;
    while (i < n && !is_space(s[i]) && s[i] != '=') ++i;
    const std::string_view keyword = s.substr(key, i - key);
    while (i < n && is_space(s[i])) ++i;
    if (i >= n || s[i] != '=') continue;
    ++i;
    while (i < n && is_space(s[i])) ++i;
    const bool quoted = i < n && s[i] == '\'';
    if (quoted) ++i;
    const std::size_t begin = i;
    // A backslash takes the next character as it is, in either form.
    while (i < n && (quoted ? s[i] != '\'' : !is_space(s[i]))) i += s[i] == '\\' ? 2 : 1;
    i = std::min(i, n);
    if (keyword == "password" && i > begin) out.emplace_back(begin, i);
    if (quoted && i < n) ++i;
  }
  return out;
}

// Every password in a database URL or keyword/value string, in order, overlaps merged.
std::vector<Span> password_spans(std::string_view url) {
  std::vector<Span> spans = query_passwords(url);
  if (auto p = userinfo_password(url)) spans.push_back(*p);
  for (auto k : keyword_passwords(url)) spans.push_back(k);
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (auto s : spans) {
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string backslash_unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// libpq may quote parts of a URL it cannot parse: the password never leaves this layer.
std::string scrub(std::string message, std::string_view url) {
  std::vector<std::string> secrets;
  for (auto [b, e] : password_spans(url)) {
    const std::string_view raw = url.substr(b, e - b);
    secrets.emplace_back(raw);
    secrets.push_back(percent_decoded(raw));
    secrets.push_back(backslash_unescaped(raw));
  }
  // Longest first, so a shorter form inside a longer one cannot leave the rest behind.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3))
      message.replace(at, secret.size(), "***");
  }
  return message;
}

}  // namespace

void PgConnDeleter::operator()(pg_conn* c) const noexcept { PQfinish(c); }
void PgResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

PgSql translate_placeholders(std::string_view sql) {
  PgSql out;
  out.text.reserve(sql.size() + 8);
  const std::size_t n = sql.size();
  std::size_t i = 0;
  // Copies sql[i, end) through unchanged.
  auto copy_to = [&](std::size_t end) {
    out.text.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted string or identifier; a doubled quote stands for itself.
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] != c) {
          ++j;
        } else if (j + 1 < n && sql[j + 1] == c) {
          j += 2;
        } else {
          ++j;
          break;
        }
      }
      copy_to(std::min(j, n));
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      auto eol = sql.find('\n', i);
      copy_to(eol == std::string_view::npos ? n : eol + 1);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      auto close = sql.find("*/", i + 2);
      copy_to(close == std::string_view::npos ? n : close + 2);
    } else if (c == '?' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      std::size_t j = i + 1;
      while (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      int number = 0;
      if (std::from_chars(sql.data() + i + 1, sql.data() + j, number).ec == std::errc{})
        out.params = std::max(out.params, number);
      out.text += '$';
      ++i;
      copy_to(j);
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

std::string mask_password(std::string_view url) {
  std::string out(url);
  // Right to left, so earlier offsets stay valid.
  const auto spans = password_spans(url);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second - it->first, "***");
  return out;
}

// ---- PgCursor ----

PgCursor::PgCursor(PgConnection& owner, PgSql sql, std::string name, std::uint64_t session,
                   bool cached) noexcept
    : owner_(&owner),
      sql_(std::move(sql)),
      name_(std::move(name)),
      session_(session),
      cached_(cached),
      params_(static_cast<std::size_t>(sql_.params)) {}

PgCursor::~PgCursor() = default;

void PgCursor::release() noexcept {
  if (!cached_) {
    delete this;
    return;
  }
  // Back to the cache, clean for the next user.
  for (auto& p : params_) p = Param{};
  bind_error_.reset();
  result_.reset();
  row_ = -1;
  rows_ = 0;
  decoded_.clear();
  in_use_ = false;
}

PgCursor::Param* PgCursor::slot(int i) {
  if (i < 1 || i > static_cast<int>(params_.size())) {
    if (!bind_error_)
      bind_error_ = usage_error("parameter ?" + std::to_string(i) + " is not in the statement");
    return nullptr;
  }
  return &params_[static_cast<std::size_t>(i - 1)];
}

void PgCursor::bind_text(int i, std::string_view v) {
  Param* p = slot(i);
  if (p == nullptr) return;
  // Parameters travel as C strings, and PostgreSQL text cannot hold U+0000 anyway.
  if (v.find('\0') != std::string_view::npos) {
    if (!bind_error_)
      bind_error_ = usage_error("parameter ?" + std::to_string(i) + ": text contains a NUL byte");
    return;
  }
  *p = Param{std::string(v), false};
}

void PgCursor::bind_blob(int i, std::span<const std::uint8_t> v) {
  if (Param* p = slot(i))
    *p = Param{std::string(reinterpret_cast<const char*>(v.data()), v.size()), true};
}

void PgCursor::bind_int64(int i, std::int64_t v) {
  if (Param* p = slot(i)) *p = Param{std::to_string(v), false};
}

void PgCursor::bind_null(int i) {
  if (Param* p = slot(i)) *p = Param{};
}

Result<bool> PgCursor::run() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const int n = static_cast<int>(params_.size());
  std::vector<const char*> values(params_.size());
  std::vector<int> lengths(params_.size());
  std::vector<int> formats(params_.size());
  for (std::size_t k = 0; k < params_.size(); ++k) {
    if (!params_[k].value) continue;
    values[k] = params_[k].value->c_str();
    lengths[k] = static_cast<int>(params_[k].value->size());
    formats[k] = params_[k].binary ? 1 : 0;
  }
  pg_conn* conn = owner_->conn_.get();
  PGresult* r = nullptr;
  if (!name_.empty() && session_ == owner_->session_) {
    r = PQexecPrepared(conn, name_.c_str(), n, values.data(), lengths.data(), formats.data(), 0);
  } else {
    // Owned, or prepared in a session that has since been replaced: send the text itself.
    r = PQexecParams(conn, sql_.text.c_str(), n, nullptr, values.data(), lengths.data(),
                     formats.data(), 0);
  }
  result_.reset(r);
  if (auto ok = owner_->check(r); !ok) {
    result_.reset();
    return std::unexpected(std::move(ok.error()));
  }
  row_ = 0;
  rows_ = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : 0;
  decoded_.assign(static_cast<std::size_t>(std::max(PQnfields(r), 0)), std::nullopt);
  return rows_ > 0;
}

Result<bool> PgCursor::step() {
  if (row_ < 0) return run();
  if (row_ < rows_) ++row_;
  for (auto& d : decoded_) d.reset();
  return row_ < rows_;
}

const char* PgCursor::cell(int col) const noexcept {
  const PGresult* r = result_.get();
  if (r == nullptr || row_ < 0 || row_ >= rows_ || col < 0 || col >= PQnfields(r)) return nullptr;
  if (PQgetisnull(r, row_, col)) return nullptr;
  return PQgetvalue(r, row_, col);
}

bool PgCursor::is_bytea(int col) const noexcept { return PQftype(result_.get(), col) == kByteaOid; }

bool PgCursor::is_null(int col) const { return cell(col) == nullptr; }

std::int64_t PgCursor::column_int64(int col) const {
  const char* p = cell(col);
  if (p == nullptr) return 0;
  if (PQftype(result_.get(), col) == kBoolOid) return p[0] == 't' ? 1 : 0;
  // Like SQLite, read the leading integer (a numeric "12.5" reads as 12).
  std::int64_t v = 0;
  std::from_chars(p, p + std::strlen(p), v);
  return v;
}

bool PgCursor::column_bool(int col) const {
  const char* p = cell(col);
  if (p == nullptr) return false;
  if (PQftype(result_.get(), col) == kBoolOid) return p[0] == 't';
  return column_int64(col) != 0;
}

std::string PgCursor::column_text(int col) const {
  const char* p = cell(col);
  if (p == nullptr) return {};
  if (is_bytea(col)) {
    auto bytes = column_blob(col);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return std::string(p, static_cast<std::size_t>(PQgetlength(result_.get(), row_, col)));
}

std::span<const std::uint8_t> PgCursor::column_blob(int col) const {
  const char* p = cell(col);
  if (p == nullptr) return {};
  if (!is_bytea(col)) {
    return {reinterpret_cast<const std::uint8_t*>(p),
            static_cast<std::size_t>(PQgetlength(result_.get(), row_, col))};
  }
  auto& slot = decoded_[static_cast<std::size_t>(col)];
  if (!slot) {
    // libpq reads both output forms a server may be set to (hex, escape).
    std::size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
    slot.emplace(raw, raw + (raw != nullptr ? n : 0));
    PQfreemem(raw);
  }
  return {slot->data(), slot->size()};
}

// ---- PgConnection ----

PgConnection::PgConnection(PgConnPtr conn) noexcept : conn_(std::move(conn)) {}

PgConnection::~PgConnection() { drop_cache(); }

void PgConnection::drop_cache() noexcept {
  for (auto& [sql, cursor] : cache_) {
    // A statement still out outlives the cache: it frees itself when its user is done.
    if (cursor->in_use_) {
      cursor->cached_ = false;
      (void)cursor.release();
    }
  }
  cache_.clear();
}

Error PgConnection::error_of(const pg_result* r) const {
  Error e{0, {}, 0, Fault::other};
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr) {
    e.message = primary;
  } else {
    e.message = first_line(r != nullptr ? PQresultErrorMessage(r) : nullptr);
    if (e.message.empty()) e.message = first_line(PQerrorMessage(conn_.get()));
    if (e.message.empty() && r != nullptr) e.message = PQresStatus(PQresultStatus(r));
  }
  e.fault = fault_of(state != nullptr ? state : "");
  if (PQstatus(conn_.get()) != CONNECTION_OK) e.fault = Fault::unavailable;
  return e;
}

Result<void> PgConnection::check(const pg_result* r) {
  switch (r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK: {
      if (changes_rows(PQcmdStatus(const_cast<pg_result*>(r)))) {
        std::string_view n = PQcmdTuples(const_cast<pg_result*>(r));
        std::from_chars(n.data(), n.data() + n.size(), changes_);
      }
      return {};
    }
    case PGRES_EMPTY_QUERY:
      return {};
    default:
      return std::unexpected(error_of(r));
  }
}

Result<void> PgConnection::ready() {
  // An idle session has nothing to read unless the server spoke first, and what a server says
  // unasked is mostly goodbye (a restart, an idle timeout): read it now, so a closed session is
  // replaced before the next statement instead of failing it.
  // (The goodbye and the end of the stream may take a read each.)
  for (int reads = 0; reads < 4 && !in_transaction_ && PQstatus(conn_.get()) == CONNECTION_OK; ++reads) {
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (p.fd < 0 || ::poll(&p, 1, 0) <= 0 || PQconsumeInput(conn_.get()) == 0) break;
  }
  if (PQstatus(conn_.get()) == CONNECTION_OK) return {};
  // A new session would silently lose the transaction's work: the caller must roll back.
  if (in_transaction_)
    return std::unexpected(unavailable("the database connection broke during a transaction"));
  drop_cache();
  ++session_;
  PQreset(conn_.get());
  if (PQstatus(conn_.get()) != CONNECTION_OK)
    return std::unexpected(unavailable(first_line(PQerrorMessage(conn_.get()))));
  return {};
}

Result<Statement> PgConnection::prepare(std::string_view sql) {
  if (auto ok = ready(); !ok) return std::unexpected(std::move(ok.error()));
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->in_use_) {
    it->second->in_use_ = true;
    return Statement(it->second.get());
  }
  if (it != cache_.end()) {
    // The cached one is busy (nested use of the same SQL): this one is owned, not cached.
    auto* owned = new PgCursor(*this, it->second->sql_, {}, session_, false);
    owned->in_use_ = true;
    return Statement(owned);
  }

  PgSql translated = translate_placeholders(sql);
  if (translated.text.find('\0') != std::string::npos)
    return std::unexpected(usage_error("SQL text contains a NUL byte"));
  std::string name = "zelvo_" + std::to_string(next_name_++);
  PgResultPtr r(PQprepare(conn_.get(), name.c_str(), translated.text.c_str(), 0, nullptr));
  if (auto ok = check(r.get()); !ok) return std::unexpected(std::move(ok.error()));
  auto [slot, inserted] = cache_.emplace(
      std::string(sql),
      std::make_unique<PgCursor>(*this, std::move(translated), std::move(name), session_, true));
  slot->second->in_use_ = true;
  return Statement(slot->second.get());
}

Result<void> PgConnection::exec(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos)
    return std::unexpected(usage_error("SQL text contains a NUL byte"));
  if (auto ok = ready(); !ok) return ok;
  PgResultPtr r(PQexec(conn_.get(), std::string(sql).c_str()));
  return check(r.get());
}

Result<void> PgConnection::begin() {
  if (auto ok = exec("BEGIN"); !ok) return ok;
  in_transaction_ = true;
  return {};
}

Result<void> PgConnection::commit() {
  if (auto ok = ready(); !ok) return ok;
  PgResultPtr r(PQexec(conn_.get(), "COMMIT"));
  // The transaction is over unless the connection broke before the answer came.
  in_transaction_ = PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
  if (auto ok = check(r.get()); !ok) return ok;
  // COMMIT of a transaction an error aborted rolls it back and still succeeds.
  if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
    return std::unexpected(usage_error("the transaction was rolled back after an earlier error"));
  return {};
}

void PgConnection::rollback() noexcept {
  if (!in_transaction_) return;
  if (PQstatus(conn_.get()) == CONNECTION_OK) PgResultPtr(PQexec(conn_.get(), "ROLLBACK"));
  in_transaction_ = false;
}

Result<void> PgConnection::lock_meta(MetaLock kind) {
  if (!in_transaction_)
    return std::unexpected(usage_error("the metadata lock needs a transaction"));
  const char* fn =
      kind == MetaLock::shared ? "pg_advisory_xact_lock_shared" : "pg_advisory_xact_lock";
  return exec(std::string("SELECT ") + fn + "(" + std::to_string(kLockMeta) + ")");
}

Result<bool> PgConnection::try_lock_sweep() {
  // A session lock: it outlives transactions and goes with the connection, so a sweeper that
  // dies frees it for the next one.
  auto st = prepare("SELECT pg_try_advisory_lock(" + std::to_string(kLockSweep) + ")");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && st->column_bool(0);
}

// ---- opening ----

Result<std::unique_ptr<PgConnection>> connect_postgres(std::string_view url, bool durable) {
  if (url.find('\0') != std::string_view::npos)
    return std::unexpected(usage_error("the database URL contains a NUL byte"));
  const std::string u(url);

  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(u.c_str(), &parse_error);
  if (parsed == nullptr) {
    std::string why = parse_error != nullptr ? first_line(parse_error) : "out of memory";
    PQfreemem(parse_error);
    return std::unexpected(
        usage_error("database URL " + mask_password(url) + ": " + scrub(std::move(why), url)));
  }
  PQconninfoFree(parsed);

  // The URL's own settings override the defaults before it; the encoding after it is ours.
  std::vector<const char*> keys, values;
  for (auto [key, value] : kDefaults) {
    keys.push_back(key);
    values.push_back(value);
  }
  // A connection parameter, so that a connection re-established after a failure keeps it.
  if (durable) {
    keys.push_back("options");
    values.push_back("-c synchronous_commit=on");
  }
  keys.insert(keys.end(), {"dbname", "client_encoding", nullptr});
  values.insert(values.end(), {u.c_str(), "UTF8", nullptr});
  PgConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 1));
  if (conn == nullptr) return std::unexpected(unavailable("out of memory"));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return std::unexpected(unavailable(scrub(first_line(PQerrorMessage(conn.get())), url)));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return std::make_unique<PgConnection>(std::move(conn));
}

Result<std::unique_ptr<Connection>> open_postgres(std::string_view url, bool durable) {
  auto c = connect_postgres(url, durable);
  if (!c) return std::unexpected(std::move(c.error()));
  if (auto done = migrate_postgres(**c); !done) return std::unexpected(std::move(done.error()));
  return std::unique_ptr<Connection>(std::move(*c));
}

}  // namespace db
