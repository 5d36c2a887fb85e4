/*
 * Cuts files into content-defined chunks and records each chunk's offset, hash and length, and
 * runs indexed work on several threads. chunk_open_file reads through one reused per-thread
 * buffer, refilling it whenever less than a maximal chunk remains unconsumed, and asks
 * core::next_cut where each chunk ends. chunk_file only opens the path and hands the file to
 * chunk_open_file. parallel_for hands out indices from a shared atomic counter and keeps the error
 * of the lowest failing index.
 */
#include "client/chunking.hpp"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <thread>

#include "core/cutter.hpp"

namespace client {

core::Result<std::vector<FoundChunk>> chunk_open_file(os::File& file, const std::string& name,
                                              const std::function<void(std::uint64_t)>& on_bytes) {
  // Room for two maximal chunks, so a cut always sees a full kMaxChunk ahead without reading
  // any byte twice. One buffer per thread, left uninitialised: files are mostly small, and
  // clearing 8 MiB for each would cost more than reading it.
  constexpr std::size_t kBuffer = 2 * core::kMaxChunk;
  thread_local std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kBuffer]);
  std::span<std::uint8_t> buf(storage.get(), kBuffer);
  std::size_t start = 0, end = 0;
  std::uint64_t offset = 0;
  bool eof = false;
  std::vector<FoundChunk> out;
  for (;;) {
    // Refills only before EOF and when fewer than kMaxChunk bytes remain: the unread tail moves to
    // the front, then reads top the buffer up, e.g. start = 1.5M and end = 2M with M = kMaxChunk
    // leaves 0.5M at the front and room for 1.5M more.
    if (!eof && end - start < core::kMaxChunk) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
      // Reads can return short counts, so this loops until the buffer is full or a read returns 0,
      // which marks end of file.
      while (end < buf.size()) {
        auto n = file.read(buf.data() + end, buf.size() - end);
        if (!n) return std::unexpected(core::Error{n.error().code, "reading " + name + ": " + n.error().message});
        if (*n == 0) {
          eof = true;
          break;
        }
        end += *n;
        if (on_bytes) on_bytes(*n);
      }
    }
    // Nothing left means end of file was reached and consumed, and an empty file yields an empty
    // vector.
    if (start == end) break;
    // next_cut sees at most kMaxChunk bytes, fewer only at the file's tail; its answer is both the
    // chunk's length and how far start and offset advance.
    const std::size_t avail = std::min(end - start, core::kMaxChunk);
    const std::size_t len = core::next_cut({buf.data() + start, avail});
    out.push_back(FoundChunk{offset, core::ChunkRef{core::ChunkHash::of(buf.data() + start, len),
                                                    static_cast<std::uint32_t>(len)}});
    start += len;
    offset += len;
  }
  return out;
}

core::Result<std::vector<FoundChunk>> chunk_file(const std::string& path, const std::string& name,
                                                const std::function<void(std::uint64_t)>& on_bytes) {
  auto file = os::open_for_reading(path);
  if (!file) return std::unexpected(core::Error{file.error().code, "reading " + name + ": " + file.error().message});
  file->will_read_sequentially();
  return chunk_open_file(*file, name, on_bytes);
}

core::Result<void> parallel_for(std::size_t count, unsigned threads,
                                const std::function<core::Result<void>(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::pair<std::size_t, core::Error>> first;
  auto run = [&] {
    for (;;) {
      // A failure stops indices from being taken, but items already running finish.
      if (failed.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      auto r = work(i);
      if (!r) {
        std::lock_guard lock(mu);
        // Keeps the lowest failing index whatever order failures arrive in, e.g. if 7 fails before
        // 3, 3's error is returned.
        if (!first || i < first->first) first.emplace(i, std::move(r.error()));
        failed = true;
      }
    }
  };
  // Thread count is clamped to at least 1 and at most count, e.g. threads 8 and count 3 give 3,
  // and count 0 gives 1, whose worker returns at once.
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(count, 1)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < n; ++t) pool.emplace_back(run);
  // The calling thread is one of the n workers, so only n - 1 threads are started.
  run();
  for (auto& t : pool) t.join();
  if (first) return std::unexpected(std::move(first->second));
  return {};
}

}  // namespace client
