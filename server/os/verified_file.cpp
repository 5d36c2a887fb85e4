/*
 * Move assignment and destruction of a VerifiedFile: each closes any descriptor it owns first,
 * then lets go of the hold.
 */
#include "server/os/verified_file.hpp"

#include <unistd.h>

namespace server::os {

VerifiedFile& VerifiedFile::operator=(VerifiedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    hold_ = std::move(o.hold_);
  }
  return *this;
}

VerifiedFile::~VerifiedFile() {
  if (fd_ >= 0) ::close(fd_);
  hold_.reset();
}

}  // namespace server::os
