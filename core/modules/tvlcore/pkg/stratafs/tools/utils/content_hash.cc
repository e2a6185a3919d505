/*
 * Computes a file's fingerprint at three levels of cost. Levels 1 and 2 share one path: the file's
 * size goes to a function that names window offsets, and the window at each is fed, in that order,
 * into one running hash. Level 3 reads from start to end with a smaller buffer of its own.
 */
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/content_hash.h"

#include <memory>
#include <mutex>
#include <vector>

#include "common/sutils/hashing/hashing.h"

namespace tvl::stratafs::utils {
namespace {

// Buffers come back with old bytes in them, so callers may hash only what they have just read. At
// most 32 idle ones are kept, 32 MiB in all; further ones are freed.
class WindowPool {
 public:
  std::unique_ptr<char[]> Get() {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return std::make_unique_for_overwrite<char[]>(kHashWindow);
    auto b = std::move(idle_.back());
    idle_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<char[]> b) {
    std::lock_guard lk(mu_);
    if (idle_.size() < 32) idle_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
};
WindowPool& Windows() {
  static auto* p = new WindowPool();  // kept until exit
  return *p;
}

// A window read at `off`: the bytes present, none for a negative offset; errors are
// not examined.
void Feed(fs::File& f, hashing::Xxh128Hash& h, char* buf, int64_t off) {
  if (off < 0) return;
  size_t got = 0;
  // A short read does not end the window: a file giving 1000 bytes a call is asked 1049 times to
  // fill 1,048,576.
  while (got < static_cast<size_t>(kHashWindow)) {
    auto n = f.ReadAt(std::span<char>(buf + got, kHashWindow - got), off + static_cast<int64_t>(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  h.Write(std::string_view(buf, got));
}

template <class Offsets>
Result<std::string> Sampled(fs::File& f, Offsets offsets) {
  auto st = f.Stat();
  if (!st) return std::unexpected(st.error());
  auto buf = Windows().Get();
  hashing::Xxh128Hash h;
  offsets(st->Size, [&](int64_t off) { Feed(f, h, buf.get(), off); });
  Windows().Put(std::move(buf));
  return h.HexDigest();
}

}  // namespace

// Windows may overlap: for 10 bytes the first feeds all 10, the middle one bytes 5 to 9, and the
// last, at a negative offset, nothing.
Result<std::string> DoHashV1(fs::File& f) {
  return Sampled(f, [](int64_t s, auto feed) {
    feed(0);
    feed(s / 2);
    feed(s - kHashWindow);
  });
}

Result<std::string> DoHashV2(fs::File& f) {
  return Sampled(f, [](int64_t s, auto feed) {
    // The offset must stay below the size: 10,485,761 bytes give one window, one byte more gives a
    // second window of one byte.
    for (int64_t off = 0; off < s; off += kHashStep2) feed(off);
  });
}

Result<std::string> DoHashV3(fs::File& f) {
  hashing::Xxh128Hash h;
  auto buf = std::make_unique_for_overwrite<char[]>(256 * 1024);
  for (int64_t off = 0;;) {
    auto n = f.ReadAt(std::span<char>(buf.get(), 256 * 1024), off);
    if (!n) {
      // The end may show as an EOF error or as a zero count; both finish the digest normally.
      if (fs::IsEOF(n.error())) break;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    h.Write(std::string_view(buf.get(), *n));
    off += static_cast<int64_t>(*n);
  }
  return h.HexDigest();
}

Result<std::string> DoHashLevel(fs::File& f, std::string_view level) {
  if (level == "1") return DoHashV1(f);
  if (level == "2") return DoHashV2(f);
  return DoHashV3(f);
}

}  // namespace tvl::stratafs::utils
