#include "client/chunking.hpp"

#include <fcntl.h>
#include <unistd.h>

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

core::Result<std::vector<FoundChunk>> chunk_fd(int fd, const std::string& name,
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
    if (!eof && end - start < core::kMaxChunk) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
      while (end < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(core::Error{errno, "reading " + name + ": " + core::system_error_text(errno)});
        if (n == 0) {
          eof = true;
          break;
        }
        end += static_cast<std::size_t>(n);
        if (on_bytes) on_bytes(static_cast<std::uint64_t>(n));
      }
    }
    if (start == end) break;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::Error{errno, "reading " + name + ": " + core::system_error_text(errno)});
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto r = chunk_fd(fd, name, on_bytes);
  ::close(fd);
  return r;
}

core::Result<void> parallel_for(std::size_t count, unsigned threads,
                                const std::function<core::Result<void>(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::pair<std::size_t, core::Error>> first;
  auto run = [&] {
    for (;;) {
      if (failed.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      auto r = work(i);
      if (!r) {
        std::lock_guard lock(mu);
        if (!first || i < first->first) first.emplace(i, std::move(r.error()));
        failed = true;
      }
    }
  };
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(count, 1)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < n; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  if (first) return std::unexpected(std::move(first->second));
  return {};
}

}  // namespace client
