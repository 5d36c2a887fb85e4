#include "tests/support/pg_database.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "server/db/postgres.hpp"

namespace zelvo::test {

namespace {

// The cluster's maintenance database, where CREATE and DROP DATABASE run.
std::string maintenance_url(const std::string& cluster) { return cluster + "/postgres"; }

void run(const std::string& url, const std::string& sql) {
  auto c = db::connect_postgres(url);
  if (!c) throw std::runtime_error(url + ": " + c.error().message);
  if (auto done = (*c)->exec(sql); !done)
    throw std::runtime_error(sql + ": " + done.error().message);
}

}  // namespace

std::string cluster_url() {
  const char* dir = std::getenv("ZELVO_TEST_PG_DIR");
  // Tests that need two engines are told of one; the run's cluster is where CTest keeps it.
  if (dir == nullptr || *dir == '\0') dir = ZELVO_RUN_PG_DIR;
  if (*dir == '\0') {
    throw std::runtime_error(
        "ZELVO_TEST_PG_DIR is not set: run this test through ctest, or start a cluster with "
        "tests/pg/cluster start DIR and export ZELVO_TEST_PG_DIR=DIR");
  }
  std::ifstream in(std::string(dir) + "/url");
  std::string url;
  if (!(in >> url))
    throw std::runtime_error(std::string(dir) + "/url: no cluster URL (is the cluster started?)");
  return url;
}

TestDatabase::TestDatabase() : cluster_(cluster_url()) {
  // Unique across the processes of one run and across runs that left a database behind.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  name_ = "zelvo_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(random() % 1000000);
  run(maintenance_url(cluster_), "CREATE DATABASE " + name_);
  url_ = cluster_ + "/" + name_;
}

TestDatabase::~TestDatabase() {
  try {
    run(maintenance_url(cluster_), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster is gone already: nothing is left to drop.
  }
}

}  // namespace zelvo::test
