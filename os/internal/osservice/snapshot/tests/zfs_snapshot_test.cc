/*
 * Checks the snapshot parsers on fixed strings, then drives ZFSSnapshot against a pool built
 * inside a temporary root. The parser tests need no tools; the fixture tests first run simctl,
 * zpool and zfs to set up the dataset syspool/alice/main, then write files through dir_ and look
 * at what the handler reports. Snapshots taken in a test depend on the file writes before them, so
 * the order of statements in those tests matters.
 */
#include "os/internal/osservice/snapshot/zfs_snapshot.h"

#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;

// Covers four-digit escapes and the texts that must pass through whole: a backslash before a
// non-octal digit, one with only two digits, and one at the end of the string. The bytes of a
// UTF-8 character are escaped one by one: \0303 is 3*64 + 3 = 0xc3 and \0251 is 2*64 + 5*8 + 1 =
// 0xa9, which together make one letter.
TEST(SnapshotParse, Escapes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/sp\\0040ace", "/sp ace"},
      {"/back\\0134slash", "/back\\slash"},
      {"/\\0303\\0251t\\0303\\0251", "/\xc3\xa9t\xc3\xa9"},
      {"/tab\\011x", "/tab\tx"},
      {"/not\\9escape", "/not\\9escape"},
      {"/short\\01", "/short\\01"},
      {"/end\\", "/end\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeZfsEscapes(c.in), c.want) << c.in;
}

// The fraction of the time is read as a count of nanoseconds and cut to milliseconds, so 123456789
// gives 123 and 999999999 gives 999 without rounding up. The mount point itself becomes "/", and
// lines with fewer than three tab fields give nullopt.
TEST(SnapshotParse, DiffLines) {
  struct Case {
    const char* line;
    std::optional<SnapshotDiffInfo> want;
  } cases[] = {
      {"1700000000.123456789\tM\t/home/a/main/syspool/doc.txt", SnapshotDiffInfo{1700000000123, "M", "/doc.txt", ""}},
      {"1700000000.5\t+\t/home/a/main/syspool/my\\0040file", SnapshotDiffInfo{1700000000000, "+", "/my file", ""}},
      {"1700000001.999999999\tR\t/home/a/main/syspool/old\t/home/a/main/syspool/new\\0040name",
       SnapshotDiffInfo{1700000001999, "R", "/old", "/new name"}},
      {"1700000000.0\t-\t/home/a/main/syspool", SnapshotDiffInfo{1700000000000, "-", "/", ""}},
      // a path beside the mount point that only starts with its text is left whole
      {"1.0\t+\t/home/a/main/syspool2/x", SnapshotDiffInfo{1000, "+", "/home/a/main/syspool2/x", ""}},
      {"1.0\tM", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDiffLine(c.line, "/home/a/main/syspool"), c.want) << c.line;
}

// The tabs keep the blank in "my snap" inside the name. The garbage line has one field by tabs and
// two by blanks, both short of six, so it is skipped and two entries remain.
TEST(SnapshotParse, ListLines) {
  auto l = ParseSnapshotList(
      "syspool/a/main@auto_daily_20250314_syspool\t12288\t-\t98304\t-\t1741910400\n"
      "syspool/a/main@my snap\t0\t-\t98304\t-\t1741910500\n"
      "garbage line\n");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Name, "auto_daily_20250314_syspool");
  EXPECT_EQ(l[0].Used, 12288u);
  // The column holds "-", which is not a number and so reads as 0.
  EXPECT_EQ(l[0].Avail, 0u);
  EXPECT_EQ(l[0].Refer, 98304u);
  EXPECT_EQ(l[0].MountPoint, "-");
  EXPECT_EQ(l[0].Creation, 1741910400000);
  EXPECT_EQ(l[1].Name, "my snap");
}

TEST(SnapshotParse, Names) {
  for (const char* ok : {"backup", "auto_daily_20250314_syspool", "v1.2:rc-3", "before upgrade"}) {
    EXPECT_TRUE(IsValidSnapshotName(ok)) << ok;
  }
  // The last entry is not ASCII: its bytes lie outside the letter ranges that the check accepts.
  for (const char* bad : {"", "a@b", "a/b", "a%b", "a,b", "..", "a;rm", "a\nb", "ä"}) {
    EXPECT_FALSE(IsValidSnapshotName(bad)) << bad;
  }
  // One character over the limit of 200.
  EXPECT_FALSE(IsValidSnapshotName(std::string(201, 'a')));
}

// Gives each test its own root directory with a fresh pool and one mounted dataset, so snapshots
// of one test are not seen by the next.
class SnapshotSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tvl-snap-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Must come before the commands and the RootPath call below, which are meant to work inside
    // the new root.
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(root_);
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"create", "-f", "syspool", "/dev/sdb"})));
    // The -p option also creates the parent syspool/alice, which the recursive listing test uses.
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zfs", {"create", "-p", "-o", "mountpoint=/home/alice/main/syspool", "syspool/alice/main"})));
    dir_ = sutils::RootPath("/home/alice/main/syspool");
  }
  void TearDown() override {
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    // With an error code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
    scoped_root_.reset();
  }
  std::string root_, dir_;
  std::unique_ptr<sutils::ScopedRoot> scoped_root_;
  ZFSSnapshot snap_;
};

// Walks one dataset through the life of two snapshots, with the file content showing which state
// is live.
TEST_F(SnapshotSim, CreateListRollbackDestroy) {
  EXPECT_TRUE(snap_.ListSnapshot("syspool/nobody/main", false).empty());
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the snapshot is taken.
  std::ofstream(dir_ + "/a.txt") << "first";
  ASSERT_TRUE(snap_.CreateSnapshot("syspool/alice/main", "one", false).has_value());
  std::ofstream(dir_ + "/a.txt") << "second";
  ASSERT_TRUE(snap_.CreateSnapshot("syspool/alice/main", "two", false).has_value());
  EXPECT_FALSE(snap_.CreateSnapshot("syspool/alice/main", "two", false).has_value());  // exists
  auto list = snap_.ListSnapshot("syspool/alice/main", false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "one");
  // The bound is in milliseconds: a creation time left in seconds, about 1.7 billion, would fail
  // it.
  EXPECT_GT(list[0].Creation, 1'600'000'000'000);
  // recursive from the parent finds the child's snapshots by their short names
  EXPECT_EQ(snap_.ListSnapshot("syspool/alice", true).size(), 2u);

  ASSERT_TRUE(snap_.RollbackSnapshot("syspool/alice/main", "one").has_value());
  std::ifstream in(dir_ + "/a.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "first");
  list = snap_.ListSnapshot("syspool/alice/main", false);
  ASSERT_EQ(list.size(), 1u);  // the later snapshot went with the rollback
  ASSERT_TRUE(snap_.DestroySnapshot("syspool/alice/main", "one", false).has_value());
  EXPECT_TRUE(snap_.ListSnapshot("syspool/alice/main", false).empty());
  EXPECT_FALSE(snap_.DestroySnapshot("syspool/alice/main", "one", false).has_value());
}

// Makes one rename, one creation and one removal after the snapshot, with a blank in the old name
// and a non-ASCII letter in the new one, so that both paths of the rename need decoding.
TEST_F(SnapshotSim, DiffStreamsRenamesAndEscapedPaths) {
  std::ofstream(dir_ + "/old name.txt") << "x";
  std::ofstream(dir_ + "/keep.txt") << "x";
  ASSERT_TRUE(snap_.CreateSnapshot("syspool/alice/main", "base", false).has_value());
  fs::rename(dir_ + "/old name.txt", dir_ + "/new\xc3\xa9.txt");
  std::ofstream(dir_ + "/added.txt") << "y";
  fs::remove(dir_ + "/keep.txt");
  std::vector<SnapshotDiffInfo> got;
  auto st = snap_.DiffSnapshot({}, "syspool/alice/main", "base", "", [&](const SnapshotDiffInfo& d) {
    got.push_back(d);
    return true;
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Indexed by path because the order of the entries is not part of the check; a rename is found
  // under its old path.
  std::map<std::string, SnapshotDiffInfo> by_path;
  for (const auto& d : got) by_path[d.Path] = d;
  ASSERT_TRUE(by_path.contains("/old name.txt"));
  EXPECT_EQ(by_path["/old name.txt"].ChangeType, "R");
  EXPECT_EQ(by_path["/old name.txt"].NewPath, "/new\xc3\xa9.txt");
  EXPECT_EQ(by_path["/added.txt"].ChangeType, "+");
  EXPECT_EQ(by_path["/keep.txt"].ChangeType, "-");
  EXPECT_GT(by_path["/added.txt"].ChangeTime, 1'600'000'000'000);

  // between two snapshots
  ASSERT_TRUE(snap_.CreateSnapshot("syspool/alice/main", "later", false).has_value());
  // The sink appends, so entries of the first diff would otherwise count towards the second.
  got.clear();
  ASSERT_TRUE(snap_.DiffSnapshot({}, "syspool/alice/main", "base", "later", [&](const SnapshotDiffInfo& d) {
    got.push_back(d);
    return true;
  }).has_value());
  EXPECT_GE(got.size(), 3u);

  // an unknown snapshot is an error
  EXPECT_FALSE(snap_.DiffSnapshot({}, "syspool/alice/main", "nope", "", [](const SnapshotDiffInfo&) { return true; })
                   .has_value());
}

// Both ways of ending a diff early must return Ok: a sink that returns false, and a stop token
// that is already triggered.
TEST_F(SnapshotSim, AClientLeavingEndsTheDiff) {
  ASSERT_TRUE(snap_.CreateSnapshot("syspool/alice/main", "base", false).has_value());
  for (int i = 0; i < 300; ++i) std::ofstream(dir_ + "/f" + std::to_string(i)) << i;
  int seen = 0;
  // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and ends the stream, so seen
  // stays at 2 although 300 files were added.
  auto st = snap_.DiffSnapshot({}, "syspool/alice/main", "base", "", [&](const SnapshotDiffInfo&) { return ++seen < 2; });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(seen, 2);
  std::stop_source stop;
  // Requested before the call, so no entry may reach the sink at all.
  stop.request_stop();
  seen = 0;
  st = snap_.DiffSnapshot(stop.get_token(), "syspool/alice/main", "base", "", [&](const SnapshotDiffInfo&) {
    ++seen;
    return true;
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace tvl::osservice
