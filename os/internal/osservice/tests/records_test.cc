/*
 * Checks the JSON form of a RawFileEvent: which keys are written and in what order, that values
 * survive the way there and back, and that bad input is refused.
 */
#include "os/internal/osservice/records.h"

#include <gtest/gtest.h>

namespace tvl::osservice {
namespace {

TEST(RawFileEventTest, ZeroFieldsAreLeftOutAndKeysKeepTheirOrder) {
  RawFileEvent e;
  e.fsDev = 66;
  e.ugn.Username = "alice";
  e.ugn.Namespace = "main";
  e.poolName = "syspool";
  e.rootIno = 34;
  e.inode = 128;
  e.fileType = 1;
  e.action = 2;
  e.sendTimes = 1;
  std::string s = e.ToJSON();
  // An ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them
  // and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fsDev", "ugn", "poolName", "rootIno", "inode", "fileType", "action",
                                            "sendTimes"}));
}

TEST(RawFileEventTest, RoundTripKeepsEveryFieldAndSpecialCharacters) {
  RawFileEvent e;
  e.fsDev = 4294967295u;
  e.ugn.Username = "bob";
  e.ugn.GroupName = "fam";
  e.ugn.Namespace = "common";
  e.poolName = "pool-a1b";
  e.rootIno = 1;
  // The largest uint64_t; a detour through a double, exact only up to 2^53, would change it.
  e.inode = 18446744073709551615ull;
  e.fileType = 2;
  e.srcParentIno = 7;
  e.srcName = "a<b>&c.txt";
  e.srcFullPath = "/x/a<b>&c.txt";
  e.parentIno = 9;
  e.name = "新.txt";
  e.fullPath = "/y/新.txt";
  e.action = 5;
  e.sendTimes = 255;
  std::string s = e.ToJSON();
  EXPECT_NE(s.find("a<b>&c.txt"), std::string::npos) << s;
  RawFileEvent back;
  ASSERT_TRUE(back.FromJSON(s).has_value());
  EXPECT_EQ(back.ToJSON(), s);
  EXPECT_EQ(back.ugn, e.ugn);
  EXPECT_EQ(back.inode, e.inode);
}

TEST(RawFileEventTest, MalformedInputIsAnErrorAndChangesNothing) {
  RawFileEvent e;
  e.inode = 42;
  for (const char* bad : {"", "{", "[]", "{\"inode\":\"x\"}", "{\"fileType\":300}", "{\"fsDev\":-1}"}) {
    EXPECT_FALSE(e.FromJSON(bad).has_value()) << bad;
    // The inode set before the loop must survive each refusal, so a failed parse leaves no partial
    // result behind.
    EXPECT_EQ(e.inode, 42u) << bad;
  }
}

}  // namespace
}  // namespace tvl::osservice
