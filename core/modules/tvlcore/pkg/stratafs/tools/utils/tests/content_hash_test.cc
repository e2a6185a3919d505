/*
 * Checks the three content hash levels against Xxh128 digests computed here over the byte ranges
 * each level must feed. Most cases run on an in-memory file, so sizes right at the window and step
 * constants need no disk. Each expected value comes from cutting the ranges out of the same data,
 * joining them in order and hashing the result once. Fixed digests for the empty file and a
 * comparison with the xxhsum program tie the results to something outside this code.
 */
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/content_hash.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/hashing/hashing.h"

namespace tvl::stratafs::utils {
namespace {

// A file over bytes in memory; reads count the bytes they hand out.
class MemFile : public fs::File {
 public:
  explicit MemFile(std::string data) : data_(std::move(data)) {}
  Status Close() override { return Ok(); }
  std::string Name() const override { return "mem"; }
  // Sequential reading yields nothing, so the digests of non-empty data come out right only when
  // the bytes are fetched with ReadAt.
  Result<size_t> Read(std::span<char>) override { return fs::ErrEOF(); }
  // Hands out what is left when the buffer reaches past the end: with 5 bytes, a 4-byte read at 3
  // returns 2. End of file is reported only from an offset at or behind the last byte.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    if (off >= static_cast<int64_t>(data_.size())) return fs::ErrEOF();
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
    std::copy_n(data_.data() + off, n, buf.data());
    read_ += n;
    return n;
  }
  Result<std::vector<fs::TarveFileBasicInfoV2>> Readdir(int) override { return std::vector<fs::TarveFileBasicInfoV2>{}; }
  Result<std::vector<std::string>> Readdirnames(int) override { return std::vector<std::string>{}; }
  Result<int64_t> Seek(int64_t, int) override { return int64_t{0}; }
  Result<fs::TarveFileDetailInfoV2> Stat() override {
    fs::TarveFileDetailInfoV2 d;
    d.Size = static_cast<int64_t>(data_.size());
    return d;
  }
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t) override { return Ok(); }
  Result<size_t> Write(std::string_view) override { return size_t{0}; }
  Result<size_t> WriteAt(std::string_view, int64_t) override { return size_t{0}; }
  size_t read_ = 0;

 private:
  std::string data_;
};

// Fills the data from the position, so that a window taken at a wrong offset gives other bytes.
// Byte 0 is 0; byte 1 is the low byte of 2654435761 >> 13 = 324027, which is 0xBB.
std::string Bytes(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

std::string Digest(const std::string& fed) {
  hashing::Xxh128Hash h;
  h.Write(fed);
  return h.HexDigest();
}

// Level 1 feeds a window at the start, one at size / 2 and, from a full window on, the last
// window. Level 2 feeds one window at each multiple of kHashStep2 that lies inside the file, so
// one byte more than the step adds a one-byte window.
TEST(ContentHash, WindowsAroundTheEdgesOfEachLevel) {
  constexpr int64_t M = kHashWindow;
  struct Case {
    int64_t size;
    // The bytes each level feeds, as [from, to) ranges.
    std::vector<std::pair<int64_t, int64_t>> v1, v2;
  } cases[] = {
      {0, {}, {}},
      {5, {{0, 5}, {2, 5}}, {{0, 5}}},
      {M - 1, {{0, M - 1}, {(M - 1) / 2, M - 1}}, {{0, M - 1}}},
      {M, {{0, M}, {M / 2, M}, {0, M}}, {{0, M}}},
      {2 * M - 1, {{0, M}, {(2 * M - 1) / 2, 2 * M - 1}, {M - 1, 2 * M - 1}}, {{0, M}}},
      {2 * M, {{0, M}, {M, 2 * M}, {M, 2 * M}}, {{0, M}}},
      {3 * M, {{0, M}, {3 * M / 2, 5 * M / 2}, {2 * M, 3 * M}}, {{0, M}}},
      {kHashStep2, {{0, M}, {kHashStep2 / 2, kHashStep2 / 2 + M}, {kHashStep2 - M, kHashStep2}}, {{0, M}}},
      {kHashStep2 + 1,
       {{0, M}, {(kHashStep2 + 1) / 2, (kHashStep2 + 1) / 2 + M}, {kHashStep2 + 1 - M, kHashStep2 + 1}},
       {{0, M}, {kHashStep2, kHashStep2 + 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = Bytes(c.size);
    auto fed = [&](const std::vector<std::pair<int64_t, int64_t>>& ranges) {
      std::string out;
      // Overlapping ranges are fed twice, not merged: for 5 bytes level 1 hashes bytes 0 to 4 and
      // then 2 to 4, eight bytes in all.
      for (auto [a, b] : ranges) out += data.substr(a, b - a);
      return Digest(out);
    };
    // One file serves all four calls, as ReadAt takes its offset from the caller and leaves no
    // position behind.
    MemFile f(data);
    EXPECT_EQ(DoHashV1(f).value(), fed(c.v1));
    EXPECT_EQ(DoHashV2(f).value(), fed(c.v2));
    EXPECT_EQ(DoHashV3(f).value(), Digest(data));
    // A level name such as "7" gives the digest of the whole data, the same as level 3.
    EXPECT_EQ(DoHashLevel(f, "7").value(), Digest(data));
  }
  // Level 1 reads at most three windows of a large file.
  MemFile big(Bytes(40 * M));
  ASSERT_TRUE(DoHashV1(big));
  // At 40 windows the start, middle and end windows begin at 0, 20 * M and 39 * M, so nothing is
  // read twice and the count is exact.
  EXPECT_EQ(big.read_, static_cast<size_t>(3 * M));
}

// The digest is written out instead of taken from Digest, so a change in the hash function itself
// would show here.
TEST(ContentHash, EmptyFileIsTheEmptyDigestAtEveryLevel) {
  MemFile f("");
  EXPECT_EQ(DoHashV1(f).value(), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(DoHashV2(f).value(), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(DoHashV3(f).value(), "99aa06d3014798d86001c324468d497f");
}

TEST(ContentHash, LevelThreeEqualsXxhsum) {
  if (::access("/usr/bin/xxhsum", X_OK) != 0) GTEST_SKIP() << "xxhsum (Debian package xxhash) is not installed";
  for (int64_t size : {int64_t{1}, kHashWindow + 7, 3 * kHashWindow}) {
    SCOPED_TRACE(size);
    std::string data = Bytes(size);
    char tmpl[] = "/tmp/tvl-xxh-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it
    // before xxhsum opens the file.
    std::ofstream(tmpl, std::ios::binary) << data;
    std::string cmd = std::string("/usr/bin/xxhsum -H2 ") + tmpl;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[256] = {};
    ASSERT_NE(std::fgets(out, sizeof out, p), nullptr);
    ::pclose(p);
    std::filesystem::remove(tmpl);
    MemFile f(data);
    // xxhsum prints the digest first and the file name after it; 128 bits make 32 hex digits.
    EXPECT_EQ(DoHashV3(f).value(), std::string(out).substr(0, 32));
  }
}

}  // namespace
}  // namespace tvl::stratafs::utils
