// An open descriptor owned by one object: closed when the object goes, never copied.
#pragma once

#include <unistd.h>

namespace tvl::sutils {

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

}  // namespace tvl::sutils
