// zelvo-cut-hash: how fast the client cuts and hashes a file that is already in memory (a warm
// file: the page cache holds it). Reads the file once, then times, best of --rounds, the cutter
// alone, BLAKE3 alone over the same chunks, and both together as a push does them.
// Prints one human line and one "result {json}" line per measurement.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/chunk_hash.hpp"
#include "core/cutter.hpp"

namespace {

double seconds_of(auto&& work) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::size_t mib = 512;
  int rounds = 3;
  CLI::App app{"Cut and hash speed of a warm file", "zelvo-cut-hash"};
  app.add_option("--file", file, "File to read (default: pseudo-random bytes of --size)");
  app.add_option("--size", mib, "MiB of pseudo-random bytes when no --file is given (default 512)");
  app.add_option("--rounds", rounds, "Repetitions; the best is reported (default 3)");
  CLI11_PARSE(app, argc, argv);

  std::vector<std::uint8_t> data;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "error: reading %s\n", file.c_str());
      return 1;
    }
  } else {
    data.resize(mib << 20);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t w = rng();
      std::memcpy(data.data() + i, &w, 8);
    }
  }
  const double mb = static_cast<double>(data.size()) / 1e6;

  std::vector<std::size_t> lengths;
  double cut = 1e9, hash = 1e9, both = 1e9;
  std::uint8_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    cut = std::min(cut, seconds_of([&] { lengths = core::cut_all(data); }));
    hash = std::min(hash, seconds_of([&] {
                      std::size_t off = 0;
                      for (std::size_t len : lengths) {
                        sink ^= core::ChunkHash::of(data.data() + off, len).bytes[0];
                        off += len;
                      }
                    }));
    both = std::min(both, seconds_of([&] {
                      std::span<const std::uint8_t> rest(data);
                      while (!rest.empty()) {
                        const std::size_t len = core::next_cut(rest.first(std::min(rest.size(), core::kMaxChunk)));
                        sink ^= core::ChunkHash::of(rest.data(), len).bytes[0];
                        rest = rest.subspan(len);
                      }
                    }));
  }
  const double mean_chunk = lengths.empty() ? 0 : static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  for (auto [name, secs] : {std::pair{"cut", cut}, std::pair{"hash", hash}, std::pair{"cut+hash", both}}) {
    std::printf("%-8s %8.1f MB/s  (%.1f MB in %.3f s, %zu chunks, mean %.0f KiB)\n", name, mb / secs, mb, secs,
                lengths.size(), mean_chunk / 1024);
    // The digest bytes are printed so that no hashing can be optimised away.
    std::printf("result {\"phase\":\"%s\",\"mb\":%.1f,\"seconds\":%.4f,\"mb_per_s\":%.1f,\"chunks\":%zu,\"sink\":%u}\n",
                name, mb, secs, mb / secs, lengths.size(), static_cast<unsigned>(sink));
  }
  return 0;
}
