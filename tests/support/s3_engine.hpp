#pragma once
// The S3 engine of a test run (tests/s3/rgw; CTest passes its directory in ZELVO_TEST_S3_DIR):
// its endpoint, bucket and credentials, and a client on a prefix of the test's own.

#include <cstdint>
#include <string>

#include "server/objstore/s3_client.hpp"

namespace zelvo::test {

struct S3Engine {
  std::string endpoint;  // http://127.0.0.1:PORT
  std::uint16_t port = 0;
  std::string bucket;
  std::string region;
  objstore::Credentials credentials;

  // Reads DIR/env; throws std::runtime_error when the engine is not there.
  static S3Engine from_env();

  // A prefix no other test or run uses: "t-<pid>-<counter>-<random>".
  static std::string unique_prefix();

  // The location of prefix in the bucket, through 127.0.0.1:port (the engine's own by default).
  objstore::Location location(const std::string& prefix, std::uint16_t via_port = 0) const;
};

}  // namespace zelvo::test
