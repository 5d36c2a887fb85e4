// zelvo-s3-load: the object store's own floor for bench/compare. Reads a build's objects, or
// writes fresh chunk objects, straight from and to an S3-compatible engine, with no
// zelvo-server in between, through the client the server itself uses (objstore::S3Client:
// SigV4 by libcurl, kept-alive connections, the same conditional PUT).
//
//   get: GETs the manifest object of --build under the URL's prefix, checks and decodes it,
//        then GETs every distinct chunk object of it on -k threads and verifies each (length
//        and BLAKE3), as zelvo-load pull does against a server.
//   put: PUTs --chunks fresh pseudo-random chunks of --chunk-size under their keys, on -k
//        threads, with If-None-Match: * as the server writes them.
//
// Credentials come from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY. Every run is bounded by
// --time-limit; prints "result {json}" lines like zelvo-load, and one "requests {json}" line
// with the requests the client sent by operation.

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/phase.hpp"
#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "server/objstore/location.hpp"
#include "server/objstore/s3_client.hpp"

namespace bench {
namespace {

using core::ChunkHash;

struct Options {
  std::string url;  // s3+http://HOST:PORT/BUCKET/PREFIX
  int threads = 16;
  double time_limit = 600;
  std::string build;        // get
  int passes = 1;           // get
  std::size_t chunks = 256; // put
  std::size_t chunk_size = 1 << 20;
  std::uint64_t seed = 1;
};

int fail(const std::string& msg) {
  std::fprintf(stderr, "error: %s\n", msg.c_str());
  return 1;
}

// Runs item(i) for i in [0, count) on `threads` threads, each call one timed request; stops
// at the first failure or the deadline. item returns the bytes moved, or why it failed.
Phase run_phase(std::string name, int threads, std::size_t count, Clock::time_point deadline,
                const std::function<std::expected<std::uint64_t, std::string>(std::size_t)>& item) {
  struct None {};
  return run_parallel(std::move(name), threads, count, deadline, [] { return None{}; },
                      [&item](None&, std::size_t i) { return item(i); });
}

void print_requests(const objstore::S3Client& client) {
  const objstore::RequestCounts n = client.requests();
  boost::json::object o{{"get", n.get}, {"put", n.put}, {"delete", n.remove}, {"list", n.list}};
  std::printf("requests %s\n", boost::json::serialize(o).c_str());
}

int cmd_get(objstore::S3Client& client, const Options& o, Clock::time_point deadline) {
  auto id = ChunkHash::parse(o.build);
  if (!id) return fail("--build: " + id.error());
  if (o.passes < 1 || o.passes > 1000) return fail("--passes must be 1..1000");
  const auto start = Clock::now();
  const std::string manifest_key = client.location().manifest_key(*id);
  auto body = client.get(manifest_key);
  Phase mph;
  mph.name = "manifest";
  mph.requests = 1;
  mph.bytes = body ? body->size() : 0;
  mph.seconds = seconds_since(start);
  mph.lat_ms.push_back(mph.seconds * 1e3);
  if (!body) mph.error = body.error().message;
  else if (ChunkHash::of(*body) != *id) mph.error = "manifest does not hash to " + id->to_hex();
  report(mph);
  if (!mph.error.empty()) return 1;
  auto m = core::from_bytes(*body);
  if (!m) return fail("manifest: " + m.error().message);

  std::vector<core::ChunkRef> refs;
  std::unordered_set<ChunkHash> seen;
  for (const auto& f : m->files)
    for (const auto& c : f.chunks)
      if (seen.insert(c.hash).second) refs.push_back(c);
  if (refs.empty()) return fail("the build has no chunks");

  auto get = run_phase("get", o.threads, refs.size() * static_cast<std::size_t>(o.passes), deadline,
                       [&](std::size_t i) -> std::expected<std::uint64_t, std::string> {
                         const auto& ref = refs[i % refs.size()];
                         auto got = client.get(client.location().chunk_key(ref.hash));
                         if (!got) return std::unexpected(got.error().message);
                         if (got->size() != ref.len || ChunkHash::of(*got) != ref.hash)
                           return std::unexpected("chunk " + ref.hash.to_hex() + " failed verification");
                         return got->size();
                       });
  report(get, {{"connections", o.threads}});
  print_requests(client);
  return get.error.empty() ? 0 : 1;
}

// Deterministic pseudo-random bytes of chunk i of a seed (splitmix64).
std::string chunk_bytes(std::uint64_t seed, std::size_t i, std::size_t len) {
  std::string out(len, '\0');
  std::uint64_t s = seed * 0x9e3779b97f4a7c15ULL ^ (static_cast<std::uint64_t>(i) + 1) * 0xd1b54a32d192ed03ULL;
  for (std::size_t at = 0; at < len; at += 8) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + at, &z, std::min<std::size_t>(8, len - at));
  }
  return out;
}

int cmd_put(objstore::S3Client& client, const Options& o, Clock::time_point deadline) {
  if (o.chunks == 0 || o.chunks > 16384) return fail("--chunks must be 1..16384");
  if (o.chunk_size == 0 || o.chunk_size > (std::size_t{64} << 20)) return fail("--chunk-size must be 1 byte to 64 MiB");
  if (o.chunks * o.chunk_size > (std::size_t{8} << 30)) return fail("the chunks are held in memory: keep them under 8 GiB");
  // Made and hashed before the clock starts, as zelvo-load synthesises its build first.
  std::vector<std::string> bodies(o.chunks);
  std::vector<std::string> keys(o.chunks);
  for (std::size_t i = 0; i < o.chunks; ++i) {
    bodies[i] = chunk_bytes(o.seed, i, o.chunk_size);
    keys[i] = client.location().chunk_key(ChunkHash::of(bodies[i]));
  }
  std::atomic<std::size_t> existed{0};
  auto put = run_phase("put", o.threads, o.chunks, deadline, [&](std::size_t i) -> std::expected<std::uint64_t, std::string> {
    auto done = client.put(keys[i], std::string_view(bodies[i]), true);
    if (!done) return std::unexpected(done.error().message);
    if (*done == objstore::PutOutcome::existed) ++existed;
    return bodies[i].size();
  });
  report(put, {{"connections", o.threads}, {"chunk_size", o.chunk_size}, {"existed", existed.load()}});
  print_requests(client);
  return put.error.empty() ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  CLI::App app{"GET a build's objects or PUT fresh chunk objects straight from an S3-compatible store",
               "zelvo-s3-load"};
  app.require_subcommand(1);
  Options o;
  auto common = [&](CLI::App* cmd) {
    cmd->add_option("--url", o.url, "s3+http://HOST:PORT/BUCKET[/PREFIX], as the server's --object-store")->required();
    cmd->add_option("-k,--connections", o.threads, "Threads, one request at a time each")->capture_default_str()->check(CLI::Range(1, 1024));
    cmd->add_option("--time-limit", o.time_limit, "Seconds before the run gives up")->capture_default_str()->check(CLI::Range(0.1, 86400.0));
  };
  auto* g = app.add_subcommand("get", "GET a build's manifest and every chunk object of it, verified");
  common(g);
  g->add_option("--build", o.build, "Build id (its manifest is PREFIX/manifests/ID)")->required();
  g->add_option("--passes", o.passes, "Fetch the chunk list this many times")->capture_default_str();
  auto* p = app.add_subcommand("put", "PUT fresh chunk objects under PREFIX/objects/");
  common(p);
  p->add_option("--chunks", o.chunks)->capture_default_str();
  p->add_option("--chunk-size", o.chunk_size, "Bytes per chunk")->capture_default_str();
  p->add_option("--seed", o.seed, "Content seed; one seed, one set of chunks")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  auto location = objstore::parse_location(o.url);
  if (!location) return fail("--url: " + location.error());
  auto credentials = objstore::Credentials::from_env();
  if (!credentials) return fail(credentials.error().message);
  objstore::ClientOptions options;
  options.max_idle_connections = static_cast<std::size_t>(o.threads);
  objstore::S3Client client(std::move(*location), std::move(*credentials), options);
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(o.time_limit * 1000));
  return g->parsed() ? cmd_get(client, o, deadline) : cmd_put(client, o, deadline);
}
