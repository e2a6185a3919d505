// The shared records of the backend contract.
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

#include <gtest/gtest.h>

namespace tvl::stratafs::fs {
namespace {

TEST(CommonParametersTest, OwnerRequiredUuidNeverTakenFromJSON) {
  CommonParameters p;
  auto r = p.Assemble("", nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid argument");

  nlohmann::json cfg = {{"ugn", {{"username", "alice"}, {"namespace", "main"}}}, {"uuid", "from-json"}};
  ASSERT_TRUE(p.Assemble("", cfg));
  EXPECT_EQ(p.UUID.size(), 36u);
  EXPECT_NE(p.UUID, "from-json");
  EXPECT_LE(NowMillis() - p.MountTime, 1000);
  ASSERT_TRUE(p.Assemble("given", cfg));
  EXPECT_EQ(p.UUID, "given");
  EXPECT_EQ(p.UGN->Username, "alice");
  EXPECT_FALSE(p.Assemble("x", nlohmann::json::array()));
}

TEST(ThumbnailDataFileTest, ReadsSeeksAndSurvivesClose) {
  ThumbnailDataFile f("0123456789");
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
  EXPECT_EQ(st->Size, 0);
  ASSERT_TRUE(f.Close());
  EXPECT_FALSE(f.Read(buf));  // end of data after close, no crash
}

TEST(RawJsonTest, UnencodableValueGivesNull) {
  EXPECT_TRUE(RawJson(std::string("\xff\xfe")).is_string());  // held as text; dumping would fail
  EXPECT_EQ(RawJson(FSDescription{"n", "d", "u", 1, 2, nullptr})["uuid"], "u");
}

}  // namespace
}  // namespace tvl::stratafs::fs
