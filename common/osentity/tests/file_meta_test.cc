/*
 * Checks the file metadata records: the table name chosen for a pool, the view that turns a stored
 * row into a file mode and time, the size and cache path of a thumbnail kind, and the JSON form of
 * file, event and request records. Many cases are about which fields stay in memory and which
 * reach the JSON. The last two tests fix how decoding treats bad, null and missing values. The
 * tests are independent of each other.
 */
#include "common/osentity/file_meta.h"

#include <gtest/gtest.h>

namespace tvl::osentity {
namespace {

using nlohmann::json;

// An empty pool and "syspool" share the base table, while other names are appended after an
// underscore. The match is on the full name: "syspool2" gets its own tables although it starts
// with "syspool". Edge, node and trash must follow the same rule, or the rows of one pool would
// end up spread over tables that don't belong together.
TEST(DynamicTable, SysPoolAndEmptyUseBaseName) {
  struct Case {
    std::string pool, edge, node, trash;
  } cases[] = {
      {"", "tarve_meta_edge", "tarve_meta_node", "tarve_meta_trash"},
      {"syspool", "tarve_meta_edge", "tarve_meta_node", "tarve_meta_trash"},
      {"syspool2", "tarve_meta_edge_syspool2", "tarve_meta_node_syspool2", "tarve_meta_trash_syspool2"},
      {"tank", "tarve_meta_edge_tank", "tarve_meta_node_tank", "tarve_meta_trash_tank"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TarveEdge::DynamicTable(c.pool), c.edge) << c.pool;
    EXPECT_EQ(TarveNode::DynamicTable(c.pool), c.node) << c.pool;
    EXPECT_EQ(TarveTrash::DynamicTable(c.pool), c.trash) << c.pool;
  }
  EXPECT_EQ(TarveEdge::TableName(), "tarve_meta_edge");
}

// Codes 0 to 7 have a kind, and 3 and 4 both give a device. From 8 upwards the result is kNone
// with no permission bits. The permissions are octal and depend on the kind alone: 0755 for
// directories, 0664 for the other known kinds.
TEST(FileInfoView, ModeOfEachKindCode) {
  using K = FileMode::Kind;
  struct Case {
    uint8_t code;
    FileMode want;
  } cases[] = {
      {0, {K::kIrregular, 0664}}, {1, {K::kRegular, 0664}}, {2, {K::kDir, 0755}},   {3, {K::kDevice, 0664}},
      {4, {K::kDevice, 0664}},    {5, {K::kNamedPipe, 0664}}, {6, {K::kSocket, 0664}}, {7, {K::kSymlink, 0664}},
      {8, {K::kNone, 0}},         {9, {K::kNone, 0}},        {255, {K::kNone, 0}},
  };
  for (const auto& c : cases) {
    TarveFileBasicInfoV2 info;
    info.Type = c.code;
    EXPECT_EQ(FileInfoView(info).Mode(), c.want) << int(c.code);
  }
}

TEST(FileInfoView, ModTimeIsMilliseconds) {
  TarveFileBasicInfoV2 info;
  info.Mtime = 1500;
  // The stored 1500 has to come out as one and a half seconds after the epoch. Read as seconds it
  // would be 25 minutes.
  auto since = FileInfoView(info).ModTime().time_since_epoch();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 1500);
  // The view refers to the caller's record and does not copy it, as the equal addresses show. The
  // record must therefore outlive the view.
  EXPECT_EQ(&FileInfoView(info).Info(), &info);
}

// The number after "pixel" or "scalex" is the size, so "scalex720" gives 720 and scales by width.
// Without a readable number, as in "pixelabc", "scalex" or "raw", the size falls back to 256.
// Kinds with a known prefix keep their own name as the cache file, even when the number is
// unreadable; "foo" and the empty kind share pixel-custom.jpg. Among these cases pixel128 alone is
// stored as webp.
TEST(ThumbnailType, PixelsScaleAndCacheFile) {
  struct Case {
    std::string kind;
    int pixel;
    bool scalex;
    std::string cache;
  } cases[] = {
      {"pixel128", 128, false, "/c/pixel128.webp"},
      {"pixel256", 256, false, "/c/pixel256.jpg"},
      {"pixel1024", 1024, false, "/c/pixel1024.jpg"},
      {"raw", 256, false, "/c/raw.jpg"},
      {"scalex720", 720, true, "/c/scalex720.jpg"},
      {"pixel64", 64, false, "/c/pixel64.jpg"},
      {"pixelabc", 256, false, "/c/pixelabc.jpg"},
      {"scalex", 256, true, "/c/scalex.jpg"},
      {"foo", 256, false, "/c/pixel-custom.jpg"},
      {"", 256, false, "/c/pixel-custom.jpg"},
  };
  for (const auto& c : cases) {
    ThumbnailType t(c.kind);
    EXPECT_EQ(t.ToPixel(), c.pixel) << c.kind;
    EXPECT_EQ(t.IsScaleX(), c.scalex) << c.kind;
    EXPECT_EQ(t.ToCacheFilePath("/c"), c.cache) << c.kind;
  }
  // A directory that already ends in a slash must not yield a double one, because the same
  // thumbnail would then have two different path strings.
  EXPECT_EQ(ThumbnailType("raw").ToCacheFilePath("/c/"), "/c/raw.jpg");
}

TEST(FileRecordsJson, BasicInfoOmitsUfisAndNeverWritesPaths) {
  TarveFileBasicInfoV2 info;
  info.Id = 7;
  info.Name = "a.txt";
  info.FullPath = "/x/a.txt";
  info.ParentPath = "/x";
  json j = jsonrec::ToJson(info);
  EXPECT_FALSE(j.contains("ufi"));
  EXPECT_FALSE(j.contains("pufi"));
  // Searches the values under every key, not just the expected ones, so a path that leaks out
  // under a new name is caught as well. This has to run before the UFIs are set below, since
  // "/ufi/1/u/x" itself contains "/x".
  for (auto& [k, v] : j.items()) EXPECT_EQ(v.dump().find("/x"), std::string::npos) << k;
  EXPECT_EQ(j, json::parse(R"({"id":7,"name":"a.txt","type":0,"isDir":false,"mime":"","atime":0,"mtime":0,
                              "ctime":0,"size":0,"hasAvatar":false})"));
  info.UFI = "/ufi/1/u/x";
  info.PUFI = "/ufi/1/u";
  j = jsonrec::ToJson(info);
  EXPECT_EQ(j["ufi"], "/ufi/1/u/x");
  EXPECT_EQ(j["pufi"], "/ufi/1/u");
}

// The basic fields stand at the top level next to the detail fields, with no nested object.
// "owner" is written even when empty, while the event list and the download count appear once they
// are set.
TEST(FileRecordsJson, DetailInfoFlattensBasicAndOmitsExtras) {
  TarveFileDetailInfoV2 d;
  d.Name = "b";
  d.Hash1 = "h1";
  json j = jsonrec::ToJson(d);
  EXPECT_EQ(j["name"], "b");
  EXPECT_EQ(j["hash1"], "h1");
  EXPECT_TRUE(j.contains("owner"));
  EXPECT_FALSE(j.contains("eventList"));
  EXPECT_FALSE(j.contains("shareDownloads"));
  d.ShareDownloads = 3;
  d.EventList = json::array({1});
  j = jsonrec::ToJson(d);
  EXPECT_EQ(j["shareDownloads"], 3);
  EXPECT_EQ(j["eventList"], json::array({1}));

  // Decoding the flattened form must fill both the basic part and the detail part from the same
  // object.
  auto back = jsonrec::Decode<TarveFileDetailInfoV2>(j);
  ASSERT_TRUE(back.has_value()) << back.error().msg;
  EXPECT_EQ(back->Name, "b");
  EXPECT_EQ(back->ShareDownloads, 3);
}

// Manual, FullPath and AppCodeLimit are filled in but must not show up, since they are for use
// inside the process. The expected list is alphabetical because nlohmann::json keeps object keys
// sorted, so the order of the fields in the record doesn't matter.
TEST(FileRecordsJson, FileEventHasExactlyItsSixKeys) {
  FileEvent ev;
  ev.UGN = UserGroupNamespace{"alice", "", "main"};
  ev.UFI = "/ufi/1/x";
  ev.Manual = true;
  ev.FullPath = "/home/alice/main/x";
  ev.AppCodeLimit = "app";
  json j = jsonrec::ToJson(ev);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "inode", "srcUfi", "ufi", "ugn", "withAvatar"}));
  EXPECT_EQ(j["ugn"]["username"], "alice");

  ev.UGN.reset();
  EXPECT_TRUE(jsonrec::ToJson(ev)["ugn"].is_null());
}

// The two naming styles are part of the format: the shared row fields use "id", "createdAt" and
// "updatedAt", while the table's own columns keep their field names, such as "Inode" and
// "LastFullPath".
TEST(FileRecordsJson, EdgeAndTrashUseFieldNames) {
  TarveTrash t;
  t.ID = 4;
  t.CreatedAt = 10;
  t.Inode = 9;
  t.LastFullPath = "/a";
  EXPECT_EQ(jsonrec::ToJson(t),
            json::parse(R"({"id":4,"createdAt":10,"updatedAt":0,"Inode":9,"LastFullPath":"/a"})"));
  TarveEdge e;
  e.ID = 1;
  e.Name = "n";
  json j = jsonrec::ToJson(e);
  EXPECT_EQ(j["id"], 1);
  EXPECT_EQ(j["Name"], "n");
  // The shared id must appear under one name. A second copy under "ID" would let the two disagree
  // after an edit.
  EXPECT_FALSE(j.contains("ID"));
}

TEST(FileRecordsJson, SmallRequestRecordsRoundTrip) {
  auto opts = jsonrec::Parse<FileListOptionsV2>(
      R"({"ugn":{"username":"bob","namespace":"main"},"pufi":"/ufi/1/u","page":2,"pageSize":50,
          "nextMarker":"m","exts":[".jpg",".png"],"mediaType":"image","onlyDir":true})");
  ASSERT_TRUE(opts.has_value()) << opts.error().msg;
  EXPECT_EQ(opts->UGN->Username, "bob");
  EXPECT_EQ(opts->Page, 2);
  EXPECT_EQ(opts->Exts.size(), 2u);
  EXPECT_TRUE(opts->OnlyDir);
  // The round trip compares JSON with JSON, which covers the fields that get written without
  // needing an equality operator on the record.
  auto again = jsonrec::Decode<FileListOptionsV2>(jsonrec::ToJson(*opts));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(jsonrec::ToJson(*again), jsonrec::ToJson(*opts));

  EXPECT_EQ(jsonrec::ToJson(SnapshotDiffInfo{}), json::object());
  EXPECT_EQ(jsonrec::ToJson(MvTrashFileParam{"a", "b"}), json::parse(R"({"OldPath":"a","NewPath":"b"})"));
  SyncSpaceInfo s;
  s.SpaceID = 3;
  s.Total = 5;
  json sj = jsonrec::ToJson(s);
  EXPECT_EQ(sj["spaceId"], 3);
  EXPECT_EQ(sj["total"], 5);
  EXPECT_TRUE(sj["ugn"].is_null());
}

// The message must name the key or the kind of fault. Values are not converted to fit: the text
// "2" and the fraction 1.5 are refused for an integer, and 1 is refused for a boolean.
TEST(FileRecordsJson, BadInputGivesErrorNamingTheKey) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "empty input"},
      {"{", "malformed"},
      {R"([1])", "type must be object"},
      {R"({"page":"2"})", "page"},
      {R"({"page":1.5})", "page"},
      {R"({"exts":"x"})", "exts"},
      {R"({"onlyDir":1})", "onlyDir"},
  };
  for (const auto& c : cases) {
    auto r = jsonrec::Parse<FileListOptions>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().msg.find(c.want), std::string::npos) << c.text << " -> " << r.error().msg;
  }
  // A negative number for an unsigned field must fail. Wrapped around, -1 would become a huge but
  // plausible inode number.
  auto neg = jsonrec::Parse<FileEvent>(R"({"inode":-1})");
  ASSERT_FALSE(neg.has_value());
  EXPECT_NE(neg.error().msg.find("inode"), std::string::npos);
  // 300 does not fit the type of this field, so it is an error and not cut down to its low bits.
  auto big = jsonrec::Parse<TarveEdge>(R"({"Type":300})");
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().msg.find("Type"), std::string::npos);
}

// A null value counts as a missing key, and a bare null counts as an empty object. Empty text is
// different and fails, as the test above shows.
TEST(FileRecordsJson, NullAndMissingKeysLeaveDefaults) {
  auto r = jsonrec::Parse<FileListOptions>(R"({"ugn":null,"page":null,"parentPath":null})");
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_FALSE(r->UGN.has_value());
  EXPECT_EQ(r->Page, 0);
  EXPECT_TRUE(jsonrec::Parse<FileListOptions>("null").has_value());
  EXPECT_TRUE(jsonrec::Parse<FileListOptions>("{}").has_value());
}

}  // namespace
}  // namespace tvl::osentity
