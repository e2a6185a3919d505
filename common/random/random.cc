#include "common/random/random.h"

#include <uuid/uuid.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tvl::random {

namespace {

// Fills `buf` from the kernel's cryptographic source (getrandom, which blocks only
// until the pool is first initialised). A source that fails is a crash, never a
// weaker text.
void Fill(uint8_t* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string RandStringRange(int n, int lo, int hi) {
  if (n < 1 || lo < 0 || hi > 61 || lo >= hi) return {};
  // Each character from one byte of the system's source; bytes of the incomplete last
  // stretch of 256 are thrown away, so every position is equally likely.
  const unsigned span = static_cast<unsigned>(hi - lo + 1);
  const unsigned limit = 256 - 256 % span;
  std::string out;
  out.reserve(static_cast<size_t>(n));
  uint8_t buf[64];
  while (out.size() < static_cast<size_t>(n)) {
    Fill(buf, sizeof buf);
    for (uint8_t b : buf) {
      if (b >= limit) continue;
      out.push_back(kAlphabet[static_cast<size_t>(lo) + b % span]);
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

}  // namespace tvl::random
