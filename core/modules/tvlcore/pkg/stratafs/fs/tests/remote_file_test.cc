// The streaming contract of network files: one download for reads that follow on,
// none for positioning, none at the end.
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"

#include <gtest/gtest.h>

#include "core/modules/tvlcore/pkg/stratafs/testing/remote_fake.h"

namespace tvl::stratafs::fs {
namespace {

using testing::CountingRemoteFile;
using testing::StreamLog;
using Open = StreamLog::Open;

// The letters repeat every 26 bytes, so data from a wrong offset shows unless the error is a
// multiple of 26. Byte 4096 is 'o' (4096 % 26 = 14), where a download wrongly restarted at 0 would
// give 'a'.
std::shared_ptr<const std::string> Bytes(size_t n) {
  auto s = std::make_shared<std::string>(n, '\0');
  for (size_t i = 0; i < n; ++i) (*s)[i] = static_cast<char>('a' + i % 26);
  return s;
}

// One step on the file: a Seek (whence, offset) or a Read of n bytes.
struct Step {
  // The kind decides how the numbers are read: {kSeek, -100, 2} goes to 100 bytes before the end,
  // and {kReadAt, 5000, 0, 200} reads 200 bytes at 5000, its 0 merely filling whence.
  enum Kind { kSeek, kRead, kReadAt } kind;
  int64_t a = 0;  // offset (seek, read-at) or count (read)
  int whence = 0;
  int64_t n = 0;  // read-at count
};

// Replays the steps of a row on a new file, then compares the downloads opened and the final
// position. An expected download is an offset and a length, with -1 where Read asks for everything
// to the end.
TEST(RemoteFile, DownloadsOpenOnlyWhereReadsCannotFollowOn) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Open> opens;
    int64_t position;
  } cases[] = {
      {"reads from the start: one download", {{Step::kRead, 4000}, {Step::kRead, 4000}, {Step::kRead, 4000}},
       {{0, -1}}, 10000},
      {"positioning alone: none", {{Step::kSeek, 100, 0}, {Step::kSeek, 0, 2}, {Step::kSeek, -10, 2}}, {}, 9990},
      {"a seek to where the stream is keeps it", {{Step::kRead, 500}, {Step::kSeek, 500, 0}, {Step::kRead, 500}},
       {{0, -1}}, 1000},
      {"a seek elsewhere: a new download there", {{Step::kRead, 500}, {Step::kSeek, 7000, 0}, {Step::kRead, 500}},
       {{0, -1}, {7000, -1}}, 7500},
      {"from the end: size plus offset", {{Step::kSeek, -100, 2}, {Step::kRead, 1000}}, {{9900, -1}}, 10000},
      {"at or past the end: nothing opens", {{Step::kSeek, 0, 2}, {Step::kRead, 10}, {Step::kSeek, 50, 2}, {Step::kRead, 10}},
       {}, 10050},
      {"read-at leaves the position and the stream alone",
       {{Step::kRead, 300}, {Step::kReadAt, 5000, 0, 200}, {Step::kRead, 300}}, {{0, -1}, {5000, 200}}, 600},
  };
  // With 10000 bytes, the third read of 4000 in the first row gets 2000 and ends at position
  // 10000.
  auto content = Bytes(10000);
  for (const auto& c : cases) {
    auto log = std::make_shared<StreamLog>();
    CountingRemoteFile f("f.bin", content, log);
    std::string got;
    // Kept apart from f.Position(), so the bytes are checked against the test's own count.
    int64_t expect_pos = 0;
    for (const auto& s : c.steps) {
      if (s.kind == Step::kSeek) {
        auto p = f.Seek(s.a, s.whence);
        ASSERT_TRUE(p) << c.name;
        expect_pos = *p;
      } else if (s.kind == Step::kRead) {
        std::string buf(static_cast<size_t>(s.a), '\0');
        auto n = f.Read(buf);
        // A read here must fail with end of file and move nothing, which is why the row that seeks
        // 50 past the end finishes at 10050.
        if (expect_pos >= 10000) {
          ASSERT_FALSE(n) << c.name;
          EXPECT_TRUE(IsEOF(n.error())) << c.name;
          continue;
        }
        ASSERT_TRUE(n) << c.name << ": " << n.error().msg;
        // A read may be short, so the rest of the buffer is left out of the comparison.
        EXPECT_EQ(buf.substr(0, *n), content->substr(static_cast<size_t>(expect_pos), *n)) << c.name;
        expect_pos += static_cast<int64_t>(*n);
      } else {
        std::string buf(static_cast<size_t>(s.n), '\0');
        auto n = f.ReadAt(buf, s.a);
        ASSERT_TRUE(n) << c.name;
        // ReadAt has to fill the whole buffer, and expect_pos stays as it was for the next Read.
        EXPECT_EQ(buf, content->substr(static_cast<size_t>(s.a), static_cast<size_t>(s.n))) << c.name;
      }
    }
    EXPECT_EQ(log->Opens(), c.opens) << c.name;
    EXPECT_EQ(f.Position(), c.position) << c.name;
  }
}

TEST(RemoteFile, ADownloadEndingEarlyIsFollowedFromWhereItEnded) {
  auto content = Bytes(10000);
  auto log = std::make_shared<StreamLog>();
  log->window = 4096;
  CountingRemoteFile f("f.bin", content, log);
  std::string all;
  std::string buf(3000, '\0');
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      ASSERT_TRUE(IsEOF(n.error())) << n.error().msg;
      break;
    }
    all.append(buf.data(), *n);
  }
  EXPECT_EQ(all, *content);
  // The second read covers 3000 to 6000: it takes 1096 bytes from the first download and the rest
  // from the one opened at 4096. The third crosses 8192 in the same way, and the final read at the
  // end opens nothing.
  EXPECT_EQ(log->Opens(), (std::vector<Open>{{0, -1}, {4096, -1}, {8192, -1}}));
}

TEST(RemoteFile, BadPositionsAndWritesAreRefused) {
  CountingRemoteFile f("f.bin", Bytes(100), std::make_shared<StreamLog>());
  EXPECT_EQ(f.Seek(-1, 0).error().msg, "invalid offset");
  // One byte before the start: 100 - 101 = -1.
  EXPECT_EQ(f.Seek(-101, 2).error().msg, "invalid offset");
  EXPECT_EQ(f.Seek(0, 3).error().msg, "invalid whence");
  // Positions past the end are accepted; it is a later Read that reports the end of file.
  EXPECT_EQ(*f.Seek(10, 2), 110);
  EXPECT_EQ(f.Write("x").error().msg, kErrWriteUnsupported);
  EXPECT_EQ(f.Truncate(0).error().msg, kErrWriteUnsupported);
  EXPECT_EQ(f.Stat()->Size, 100);
}

}  // namespace
}  // namespace tvl::stratafs::fs
