#pragma once
// A fresh PostgreSQL database for one test, on the cluster the test run started
// (tests/pg/cluster; CTest passes its directory in ZELVO_TEST_PG_DIR). Not thread-safe.

#include <string>

namespace zelvo::test {

// The URL of the run's cluster, without a database name; throws std::runtime_error when the
// cluster is not there.
std::string cluster_url();

class TestDatabase {
 public:
  // Creates a uniquely named database; throws std::runtime_error when it cannot.
  TestDatabase();
  // Drops the database, ending any session still connected to it.
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const noexcept { return name_; }
  // postgresql://postgres@127.0.0.1:PORT/NAME
  const std::string& url() const noexcept { return url_; }

 private:
  std::string cluster_;
  std::string name_;
  std::string url_;
};

}  // namespace zelvo::test
