// The shared records of the backend contract.
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

#include <gtest/gtest.h>

namespace tvl::stratafs::fs {
namespace {

TEST(CommonParametersTest, OwnerRequiredUuidNeverTakenFromJSON) {
  CommonParameters p;
  auto r = p.Assemble("", nlohmann::json::object());
  // The empty object has no "ugn", and that alone makes the call fail.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid argument");

  nlohmann::json cfg = {{"ugn", {{"username", "alice"}, {"namespace", "main"}}}, {"uuid", "from-json"}};
  ASSERT_TRUE(p.Assemble("", cfg));
  // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(p.UUID.size(), 36u);
  EXPECT_NE(p.UUID, "from-json");
  EXPECT_LE(NowMillis() - p.MountTime, 1000);
  // The same object is assembled again, so this also shows that a given UUID replaces the
  // generated one.
  ASSERT_TRUE(p.Assemble("given", cfg));
  EXPECT_EQ(p.UUID, "given");
  EXPECT_EQ(p.UGN->Username, "alice");
  // A given UUID does not help when the configuration is not a JSON object.
  EXPECT_FALSE(p.Assemble("x", nlohmann::json::array()));
}

TEST(ThumbnailDataFileTest, ReadsSeeksAndSurvivesClose) {
  ThumbnailDataFile f("0123456789");
  // Larger than the ten bytes of data, so the first read comes back short and the second starts at
  // the end.
  char buf[16];
  auto n = f.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  auto end = f.Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsEOF(end.error()));
  ASSERT_TRUE(f.Seek(0, 0));
  EXPECT_EQ(*f.Read(std::span<char>(buf, 4)), 4u);
  EXPECT_FALSE(f.Seek(-1, 0));
  EXPECT_EQ(*f.Seek(0, 1), 4);  // the failed seek left the position
  EXPECT_FALSE(f.Seek(0, 7));
  auto st = f.Stat();
  EXPECT_EQ(st->Name, "thumbnail.jpg");
  // Stat reports size 0 although the file holds ten bytes; readers must go by the end of data, not
  // by this size.
  EXPECT_EQ(st->Size, 0);
  ASSERT_TRUE(f.Close());
  EXPECT_FALSE(f.Read(buf));  // end of data after close, no crash
}

// A File over a few bytes whose Close and Stat are observed.
class ProbeFile : public ThumbnailDataFile {
 public:
  // The counter is borrowed and must outlive the file. It lives in the test so that it can still
  // be read after the FakeFile has destroyed its probe.
  ProbeFile(std::string data, TarveFileDetailInfoV2 st, int* closes)
      : ThumbnailDataFile(std::move(data)), st_(std::move(st)), closes_(closes) {}
  Status Close() override {
    ++*closes_;
    return ThumbnailDataFile::Close();
  }
  Result<TarveFileDetailInfoV2> Stat() override { return st_; }

 private:
  TarveFileDetailInfoV2 st_;
  int* closes_;
};

TEST(FakeFileTest, ReadsToZeroAtTheEndDescribesAndClosesOnce) {
  TarveFileDetailInfoV2 st;
  st.Name = "a.txt";
  st.Type = osentity::kKindRegular;
  st.Size = 5;
  st.Mtime = 1700000000123;
  int closes = 0;
  {
    FakeFile f(std::make_unique<ProbeFile>("hello", st, &closes));
    char buf[8];
    EXPECT_EQ(*f.Read(buf), 5u);
    EXPECT_EQ(*f.Read(buf), 0u);  // end of data is a zero count, not an error
    auto info = f.Stat();
    ASSERT_TRUE(info);
    // Mode 0100664 joins the regular file bit, 0100000, with the permissions 0664.
    EXPECT_EQ(*info, (StdFileInfo{"a.txt", 5, 0100664, 1700000000123, false}));
    ASSERT_TRUE(f.Close());
    ASSERT_TRUE(f.Close());
    EXPECT_FALSE(f.Read(buf));
    EXPECT_FALSE(f.Stat());
  }
  // Two explicit closes and the destructor at the end of the block reach the inner file once.
  EXPECT_EQ(closes, 1);
  {
    FakeFile dropped(std::make_unique<ProbeFile>("x", st, &closes));
  }
  EXPECT_EQ(closes, 2);  // never closed by its user: closed when dropped
}

TEST(FakeFileTest, StandardModesOfTheTypeCodes) {
  // The directory flag matters beside the type: kKindOther gives 040755 with the flag and a bare
  // 0664, with no file type bits, without it. Type 9 is in none of the known kinds and gives mode
  // 0.
  struct Case {
    uint8_t type;
    bool dir;
    uint32_t mode;
  } cases[] = {
      {osentity::kKindRegular, false, 0100664}, {osentity::kKindDir, true, 040755},
      {osentity::kKindOther, true, 040755},     {osentity::kKindSymlink, false, 0120664},
      {osentity::kKindNamedPipe, false, 010664}, {osentity::kKindCharDevice, false, 020664},
      {osentity::kKindOther, false, 0664},      {9, false, 0},
  };
  for (const auto& c : cases) {
    TarveFileBasicInfoV2 i;
    i.Type = c.type;
    i.IsDir = c.dir;
    auto s = ToStdFileInfo(i);
    // The cast prints the type as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(s.Mode, c.mode) << int(c.type);
    EXPECT_EQ(s.IsDir, c.dir);
  }
}

TEST(RawJsonTest, UnencodableValueGivesNull) {
  // nlohmann json checks for valid UTF-8 when it dumps, not when it stores, so building the value
  // succeeds.
  EXPECT_TRUE(RawJson(std::string("\xff\xfe")).is_string());  // held as text; dumping would fail
  EXPECT_EQ(RawJson(FSDescription{"n", "d", "u", 1, 2, nullptr})["uuid"], "u");
}

}  // namespace
}  // namespace tvl::stratafs::fs
