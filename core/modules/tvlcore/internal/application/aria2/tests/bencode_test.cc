// Torrent metainfo: the fields the routes show, and the files that must be refused.
#include <gtest/gtest.h>

#include "core/modules/tvlcore/internal/application/aria2/bencode.h"

namespace tvl::core::aria2 {
namespace {

TEST(ParseBTContent, ASingleFileTorrentGivesItsFields) {
  // Each string carries its byte count, so an edit to a value needs its prefix changed too: the
  // announce URL is 18 bytes long. The announce list holds two tiers, of two URLs and one. "piece
  // length" and "pieces" have no field in the result and must not cause an error.
  const std::string t =
      "d8:announce18:http://t.lan/annnc13:announce-listll18:http://t.lan/annnc7:udp://ue"
      "l9:http://b2ee7:comment5:hello10:created by6:maker113:creation datei1700000000e"
      "4:infod6:lengthi12345e4:name5:a.iso12:piece lengthi16384e6:pieces0:ee";
  auto bt = ParseBTContent(t);
  ASSERT_TRUE(bt) << bt.error().msg;
  EXPECT_EQ(bt->Announce, "http://t.lan/annnc");
  ASSERT_EQ(bt->AnnounceList.size(), 2u);
  EXPECT_EQ(bt->AnnounceList[0], (std::vector<std::string>{"http://t.lan/annnc", "udp://u"}));
  EXPECT_EQ(bt->Comment, "hello");
  EXPECT_EQ(bt->CreatedBy, "maker1");
  EXPECT_EQ(bt->CreationDate, 1700000000);
  EXPECT_EQ(bt->Info.Name, "a.iso");
  EXPECT_EQ(bt->Info.Length, 12345);
  nlohmann::json j = *bt;
  EXPECT_EQ(j["info"]["name"], "a.iso");
  EXPECT_EQ(j["createdBy"], "maker1");
  // A single-file torrent still gives an array here, not null.
  EXPECT_TRUE(j["info"]["files"].is_array());
}

TEST(ParseBTContent, AMultiFileTorrentListsItsFilesWithTheirPaths) {
  const std::string t =
      "d4:infod5:filesld6:lengthi3e4:pathl3:dir5:a.txteed6:lengthi-0e4:pathl5:b.txteee4:name3:sete";
  // "-0" is not a bencode integer.
  EXPECT_FALSE(ParseBTContent(t));
  const std::string ok =
      "d4:infod5:filesld6:lengthi3e4:pathl3:dir5:a.txteed6:lengthi0e4:pathl5:b.txteee4:name3:setee";
  auto bt = ParseBTContent(ok);
  ASSERT_TRUE(bt) << bt.error().msg;
  ASSERT_EQ(bt->Info.Files.size(), 2u);
  // A path stays a list of components; "dir" and "a.txt" are not joined.
  EXPECT_EQ(bt->Info.Files[0].Path, (std::vector<std::string>{"dir", "a.txt"}));
  EXPECT_EQ(bt->Info.Files[0].Length, 3);
  EXPECT_EQ(bt->Info.Name, "set");
}

TEST(ParseBTContent, MalformedOrHostileInputIsRefused) {
  std::string deep;
  // 37 nested lists, each one closed, so only the depth bound can refuse them.
  for (int i = 0; i < kMaxBencodeDepth + 5; ++i) deep += "l";
  for (int i = 0; i < kMaxBencodeDepth + 5; ++i) deep += "e";
  // The leading "d" is cut off again by substr(1) in the table, where "d1:a" takes its place.
  std::string many = "dl";
  // The <= adds kMaxBencodeItems + 1 integers, one more than the bound.
  for (size_t i = 0; i <= kMaxBencodeItems; ++i) many += "i1e";
  many += "ee";
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not a dictionary", "li1ee"},
      {"unterminated dictionary", "d4:name3:abc"},
      {"string past the end", "d4:name99:abce"},
      {"key that is no string", "di1ei2ee"},
      {"leading zero", "d1:ai01ee"},
      {"integer too large", "d1:ai99999999999999999999ee"},
      {"trailing data", "de" "x"},
      {"info of the wrong type", "d4:info3:abce"},
      {"name of the wrong type", "d4:infod4:namei3eee"},
      {"nesting too deep", "d1:a" + deep + "e"},
      {"too many values", "d1:a" + many.substr(1)},
      {"too large", "d1:a" + std::to_string(kMaxTorrentBytes) + ":" + std::string(kMaxTorrentBytes, 'x') + "e"},
  };
  // The last three cases are well formed, so they test the bounds alone. In the final one the
  // string itself is exactly kMaxTorrentBytes long, and the 13 bytes around it push the input
  // over.
  for (const auto& c : cases) {
    auto bt = ParseBTContent(c.data);
    EXPECT_FALSE(bt) << c.name;
  }
}

}  // namespace
}  // namespace tvl::core::aria2
