/*
 * Drives the external cluster script named by ZELVO_PG_CLUSTER through the shell, one command at a
 * time, on a cluster directory inside a fresh temp directory. The cluster's URL comes from the url
 * file in that directory.
 */
#include "tests/support/pg_cluster.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zelvo::test {

namespace fs = std::filesystem;

PrivateCluster::PrivateCluster() {
  std::string tmpl = (fs::temp_directory_path() / "zelvo_pg_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  parent_ = tmpl;
  dir_ = parent_ / "cluster";
  if (cluster("start") != 0) {
    // A failed start may still leave files behind, so remove runs before the directory is deleted.
    cluster("remove");
    fs::remove_all(parent_);
    throw std::runtime_error("cluster start failed");
  }
}

PrivateCluster::~PrivateCluster() {
  cluster("remove");
  std::error_code ec;
  fs::remove_all(parent_, ec);
}

void PrivateCluster::stop() { run("stop"); }
void PrivateCluster::start() { run("start"); }

std::string PrivateCluster::url() const {
  std::ifstream in(dir_ / "url");
  std::string u;
  in >> u;
  return u + "/postgres";
}

int PrivateCluster::cluster(const char* command) const {
  // The single quotes keep a path with spaces as one shell argument.
  return std::system(
      (std::string("'") + ZELVO_PG_CLUSTER + "' " + command + " '" + dir_.string() + "'").c_str());
}

void PrivateCluster::run(const char* command) const {
  if (cluster(command) != 0) throw std::runtime_error(std::string("cluster ") + command + " failed");
}

}  // namespace zelvo::test
