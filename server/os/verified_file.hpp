#pragma once
// VerifiedFile: an open, read-only file whose bytes were checked against their name, ready to
// be sent as it is. Below http/ (which sends it) and content/ (which opens it), so neither
// depends on the other. Not thread-safe; move-only.

#include <cstdint>
#include <memory>
#include <utility>

namespace server::os {

// An open, read-only file descriptor of a known size; closes it on destruction.
class VerifiedFile {
 public:
  VerifiedFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  VerifiedFile(VerifiedFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), size_(o.size_), hold_(std::move(o.hold_)) {}
  VerifiedFile& operator=(VerifiedFile&& o) noexcept;
  VerifiedFile(const VerifiedFile&) = delete;
  VerifiedFile& operator=(const VerifiedFile&) = delete;
  ~VerifiedFile();

  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }
  // Gives up ownership of the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Keeps hold alive as long as this file: whoever opened it learns when it is no longer sent
  // (a cache keeps such a file from being evicted).
  void keep(std::shared_ptr<void> hold) noexcept { hold_ = std::move(hold); }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::shared_ptr<void> hold_;  // released after the descriptor is closed
};

}  // namespace server::os
