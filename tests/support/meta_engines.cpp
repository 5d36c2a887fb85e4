/*
 * Backs the per-engine test fixtures. MetaStore makes a temporary directory and, on PostgreSQL, a
 * fresh database whose URL goes into the Location it hands out. MetaTest keeps one store per test
 * and a connection to it, opened at first use. SetUp must run before c(), another() or the
 * helpers, since they all reach through store_.
 */
#include "tests/support/meta_engines.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace zelvo::test {

namespace fs = std::filesystem;

namespace {

const char* name_of(Engine engine) { return engine == Engine::postgres ? "postgres" : "sqlite"; }

}  // namespace

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) { return name_of(info.param); }

void PrintTo(Engine engine, std::ostream* out) { *out << name_of(engine); }

MetaStore::MetaStore(Engine engine) {
  std::string tmpl = (fs::temp_directory_path() / "zelvo_meta_XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl becomes the name of the directory it made.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  where_.root = tmpl;
  if (engine == Engine::postgres) {
    try {
      pg_.emplace();
    } catch (...) {
      fs::remove_all(where_.root);
      throw;
    }
    where_.url = pg_->url();
  }
}

MetaStore::~MetaStore() {
  std::error_code ignored;
  fs::remove_all(where_.root, ignored);
}

void MetaTest::SetUp() { store_.emplace(engine()); }

void MetaTest::TearDown() {
  // The connection goes first because it uses the store's database, which the store's reset
  // removes.
  conn_.reset();
  store_.reset();
}

db::Connection& MetaTest::c() {
  if (!conn_) conn_ = another();
  return *conn_;
}

std::unique_ptr<db::Connection> MetaTest::another() {
  auto opened = store_->open();
  if (!opened) {
    throw std::runtime_error("opening " + db::describe(location()) + ": " +
                             opened.error().message);
  }
  return std::move(*opened);
}

void MetaTest::renew() {
  TearDown();
  SetUp();
}

void MetaTest::exec(std::string_view sql) {
  auto done = c().exec(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

std::int64_t MetaTest::scalar(std::string_view sql) {
  auto st = c().prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message;
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message;
  // value_or(false) makes both a failed step and an empty result give -1.
  return row.value_or(false) ? st->column_int64(0) : -1;
}

}  // namespace zelvo::test
