/*
 * Reads the env file of the run's S3 engine into an S3Engine and makes prefixes that keep tests
 * apart. It also builds object-store locations that can go through another local port, such as a
 * fault proxy's, instead of the engine's own.
 */
#include "tests/support/s3_engine.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace zelvo::test {

S3Engine S3Engine::from_env() {
  const char* dir = std::getenv("ZELVO_TEST_S3_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error(
        "ZELVO_TEST_S3_DIR is not set: run this test through ctest, or start an engine with "
        "tests/s3/rgw start DIR and export ZELVO_TEST_S3_DIR=DIR");
  }
  const std::string path = std::string(dir) + "/env";
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": no engine settings (is the engine started?)");
  std::map<std::string, std::string> vars;
  // Each line is split at its first '=', and lines without one are skipped; a repeated key keeps
  // its last value.
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  S3Engine e;
  e.endpoint = vars["S3_ENDPOINT"];
  e.bucket = vars["S3_BUCKET"];
  e.region = vars["AWS_REGION"];
  e.credentials = {vars["AWS_ACCESS_KEY_ID"], vars["AWS_SECRET_ACCESS_KEY"], {}};
  const auto colon = e.endpoint.rfind(':');
  if (e.endpoint.empty() || e.bucket.empty() || e.credentials.access_key.empty() ||
      e.credentials.secret_key.empty() || colon == std::string::npos)
    throw std::runtime_error(path + ": incomplete engine settings");
  // std::stoi throws std::invalid_argument when no digits follow the colon.
  e.port = static_cast<std::uint16_t>(std::stoi(e.endpoint.substr(colon + 1)));
  return e;
}

std::string S3Engine::unique_prefix() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // The pid separates processes, the counter separates calls within one process, and the random
  // part separates runs that reuse a pid.
  return "t-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random() % 1000000);
}

objstore::Location S3Engine::location(const std::string& prefix, std::uint16_t via_port) const {
  // A via_port of 0 means the engine's own port.
  const std::uint16_t p = via_port != 0 ? via_port : port;
  auto loc = objstore::parse_location("s3+http://127.0.0.1:" + std::to_string(p) + "/" + bucket + "/" + prefix, region);
  if (!loc) throw std::runtime_error(loc.error());
  return *loc;
}

}  // namespace zelvo::test
