#pragma once
// A PostgreSQL cluster of one test's own (tests/pg/cluster), to stop and start again while
// something uses it. Not thread-safe.

#include <filesystem>
#include <string>

namespace zelvo::test {

class PrivateCluster {
 public:
  // Creates and starts the cluster in a fresh temp directory; throws std::runtime_error when
  // it cannot.
  PrivateCluster();
  // Stops the cluster and deletes its directory.
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Stops the server; the data stays. Throws std::runtime_error on failure.
  void stop();
  // Starts the stopped server again, on the same port. Throws std::runtime_error on failure.
  void start();
  // postgresql://postgres@127.0.0.1:PORT/postgres
  std::string url() const;

 private:
  int cluster(const char* command) const;
  void run(const char* command) const;

  std::filesystem::path parent_, dir_;
};

}  // namespace zelvo::test
