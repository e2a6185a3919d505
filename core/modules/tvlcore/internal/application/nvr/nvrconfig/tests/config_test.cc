// The camera record on a real PostgreSQL: validation and assembly as a table, the
// stored form (lists, sealed address) and what the readers get back.
#include "core/modules/tvlcore/internal/application/nvr/nvrconfig/config.h"

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::nvrconfig {
namespace {

using nlohmann::json;

// Each database test parses a JSON record, stamps an owner triple on it, builds it, and then looks
// at the store from two sides: the raw row text through kv and the decoded record through the
// readers. The fixture empties the key-value table before each test, so names such as "door" can
// be reused from one test to the next. The last test only decodes and encodes, so it needs neither
// the fixture nor a database.
const osentity::UserGroupNamespace kAnn{"ann", "ann", "main"};
// Shares its first part with kAnn and differs in the other two. KeyType builds "nvr-family-common"
// from those two, so a camera of the same name does not collide between the spaces.
const osentity::UserGroupNamespace kGroup{"ann", "family", "common"};

class CameraConfigTest : public sutils::testing::SandboxRootTest {
 protected:
  // The pool is opened once for the suite, but its result is checked in SetUp, so each test
  // reports a database that did not come up.
  static void SetUpTestSuite() { db_ = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false); }
  void SetUp() override {
    SandboxRootTest::SetUp();
    // Must come before the DELETE below, which dereferences the admin connection.
    ASSERT_TRUE(db_.pool) << db::testing::SharedPgError();
    kv::UsePool(db_.pool);
    ASSERT_TRUE(db_.admin->Exec("DELETE FROM tarve_system.tarve_kv"));
  }
  void TearDown() override {
    // Undoes SetUp in reverse: kv gives up the pool before the sandbox is torn down.
    kv::UsePool(nullptr);
    SandboxRootTest::TearDown();
  }
  static CameraConfig Parse(const json& j, const osentity::UserGroupNamespace& ugn = kAnn) {
    auto c = ParseCameraConfig(j.dump());
    EXPECT_TRUE(c) << j.dump();
    // The decoder ignores a "ugn" in the text, so the owner is set by hand; without it the row
    // would not be filed under the space the test then reads.
    c->UGN = ugn;
    return *c;
  }
  static json Receiver(const std::string& url = "rtsp://10.0.0.2/live") {
    return {{"receiver", "rtsp-receiver"}, {"receiverConfig", {{"rtspUrl", url}}}};
  }
  // Reads the row without decoding it, so a sealed address shows up as stored. A failed read, an
  // absent row and a null value all come back as "".
  static std::string StoredText(const osentity::UserGroupNamespace& ugn, const std::string& name) {
    auto raw = kv::GetSysKVRaw(kAppCode, KeyType(ugn), name);
    return raw && raw->Value ? *raw->Value : "";
  }
  static inline rdb::testing::SharedPool db_;
};

TEST_F(CameraConfigTest, BuildValidatesPluginsNamesAndSettings) {
  struct Case {
    std::string name;
    json record;
    std::string err;  // empty: accepted
  } cases[] = {
      {"receiver only", {{"cameraName", "door"}, {"receiverConfig", Receiver()}}, ""},
      {"all stages",
       {{"cameraName", "yard"},
        {"receiverConfig", Receiver()},
        {"viewerConfig", {{{"viewer", "view-hdmi"}, {"viewerConfig", {{"type", "raw"}}}}}},
        {"storageConfig", {{{"storage", "tarvelle"}, {"storageConfig", {{"rotateConf", {{"rotationTime", 30}}}}}}}},
        {"detectorConfigs", {json::object()}},
        {"recorderConfig", {json::object()}},
        {"notifierConfig", {json::object()}}},
       ""},
      {"no receiver", {{"cameraName", "a"}}, "类型错误"},
      {"other receiver", {{"cameraName", "a"}, {"receiverConfig", {{"receiver", "http"}}}}, "类型错误"},
      {"detector named", {{"cameraName", "a"}, {"receiverConfig", Receiver()}, {"detectorConfigs", {{{"detector", "x"}}}}},
       "类型错误"},
      {"recorder named", {{"cameraName", "a"}, {"receiverConfig", Receiver()}, {"recorderConfig", {{{"recorder", "x"}}}}},
       "类型错误"},
      {"notifier named", {{"cameraName", "a"}, {"receiverConfig", Receiver()}, {"notifierConfig", {{{"notifier", "x"}}}}},
       "类型错误"},
      {"other viewer", {{"cameraName", "a"}, {"receiverConfig", Receiver()}, {"viewerConfig", {{{"viewer", "vnc"}}}}},
       "类型错误"},
      {"other storage", {{"cameraName", "a"}, {"receiverConfig", Receiver()}, {"storageConfig", {{{"storage", "s3"}}}}},
       "类型错误"},
      {"empty address", {{"cameraName", "a"}, {"receiverConfig", Receiver("")}}, "流URI不能为空"},
      {"bad storage settings",
       {{"cameraName", "a"},
        {"receiverConfig", Receiver()},
        {"storageConfig", {{{"storage", "tarvelle"}, {"storageConfig", {{"rotateConf", "x"}}}}}}},
       "*"},
      {"slash in name", {{"cameraName", "a/b"}, {"receiverConfig", Receiver()}}, "摄像机名称格式错误"},
      {"quote in name", {{"cameraName", "a\"b"}, {"receiverConfig", Receiver()}}, "摄像机名称格式错误"},
      {"dot name", {{"cameraName", "."}, {"receiverConfig", Receiver()}}, "摄像机名称格式错误"},
      {"dot dot name", {{"cameraName", ".."}, {"receiverConfig", Receiver()}}, "摄像机名称格式错误"},
  };
  // The cases share one table without clearing in between. Accepted cases must therefore use names
  // of their own ("door", "yard"), and a refused case must not reuse one of them, or the check for
  // an empty row would find the accepted camera.
  for (const auto& c : cases) {
    auto rec = Parse(c.record);
    // With false the record is treated as new: its name is checked and the row is written.
    auto s = BuildCameraConfig(rec, false);
    const std::string name = c.record.value("cameraName", "");
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().msg;
      EXPECT_FALSE(StoredText(kAnn, name).empty()) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      // "*" asks only for a refusal and leaves the wording open; here it is the case whose
      // rotateConf is a string instead of an object.
      if (c.err != "*") {
        EXPECT_EQ(s.error().msg, c.err) << c.name;
      }
      // A refusal must leave no trace, so validation has to finish before the row is written.
      EXPECT_TRUE(StoredText(kAnn, name).empty()) << c.name << ": stored after a refusal";
    }
  }
}

TEST_F(CameraConfigTest, NamesAreUniquePerSpaceAndGivenWhenMissing) {
  auto a = Parse({{"cameraName", "door"}, {"receiverConfig", Receiver()}});
  ASSERT_TRUE(BuildCameraConfig(a, false));
  auto again = Parse({{"cameraName", "door"}, {"receiverConfig", Receiver()}});
  EXPECT_EQ(BuildCameraConfig(again, false).error().msg, "摄像机名称已存在");
  // The update flag skips the check and stores nothing.
  auto update = Parse({{"cameraName", "door"}, {"receiverConfig", Receiver("rtsp://10.0.0.3/x")}});
  ASSERT_TRUE(BuildCameraConfig(update, true));
  EXPECT_EQ(GetCameraConfig("ann", "ann", "main", "door")->ReceiverConfig.Config, R"({"rtspUrl":"rtsp://10.0.0.2/live"})");
  // The same name in another space.
  auto other = Parse({{"cameraName", "door"}, {"receiverConfig", Receiver()}}, kGroup);
  EXPECT_TRUE(BuildCameraConfig(other, false));
  // Owner and namespace are kept apart: "family"+"common" is not "familyc"+"ommon".
  EXPECT_EQ(KeyType(kGroup), "nvr-family-common");

  auto unnamed = Parse({{"receiverConfig", Receiver()}});
  ASSERT_TRUE(BuildCameraConfig(unnamed, false));
  // The generated name is written back into the record passed in, which is how the caller learns
  // the key for the read below.
  EXPECT_EQ(unnamed.CameraName.size(), 36u);
  EXPECT_TRUE(GetCameraConfig("ann", "ann", "main", unnamed.CameraName));
}

TEST_F(CameraConfigTest, StoredFormHasOneEmptyObjectPerEmptyListAndASealedAddress) {
  // The password sits in the query part, so the test shows that the whole address is sealed and
  // not just its user part.
  const std::string url = "rtsp://10.0.0.2/live?username=admin&password=hunter2";
  auto c = Parse({{"cameraName", "door"}, {"receiverConfig", Receiver(url)}});
  ASSERT_TRUE(BuildCameraConfig(c, false));
  const json stored = json::parse(StoredText(kAnn, "door"));
  // The input named none of these lists. Building fills each with a single empty object, so a
  // stored row has all five keys.
  for (const char* k : {"detectorConfigs", "recorderConfig", "viewerConfig", "storageConfig", "notifierConfig"})
    EXPECT_EQ(stored.at(k), json::array({json::object()})) << k;
  EXPECT_EQ(stored.at("receiverConfig").at("receiver"), "rtsp-receiver");
  const std::string sealed = stored.at("receiverConfig").at("receiverConfig").at("rtspUrl");
  EXPECT_TRUE(sealed.starts_with("enc:")) << sealed;
  // Searches the whole row, so a copy of the password in another field would fail too.
  EXPECT_EQ(StoredText(kAnn, "door").find("hunter2"), std::string::npos);

  auto back = GetCameraConfig("ann", "ann", "main", "door");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CameraName, "door");
  // Owner and context are not part of the stored record; a caller that needs them after a read
  // must set them again.
  EXPECT_EQ(back->UGN, osentity::UserGroupNamespace{});
  EXPECT_EQ(back->Ctx, nullptr);
  const json plain = *back;
  EXPECT_EQ(plain.at("receiverConfig").at("receiverConfig").at("rtspUrl"), url);
  // The placeholder object is not stripped on reading: code that walks these lists meets one entry
  // without a plugin name, not an empty list.
  EXPECT_EQ(plain.at("viewerConfig"), json::array({json::object()}));

  auto [all, err] = GetAllCameraConfig("ann", "ann", "main");
  // Despite its name, err is true on success; the message is only there when it is false.
  ASSERT_TRUE(err);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(json(all[0]).at("receiverConfig").at("receiverConfig").at("rtspUrl"), url);
}

TEST_F(CameraConfigTest, ReadsAndDeletesOfMissingCameras) {
  EXPECT_EQ(GetCameraConfig("ann", "ann", "main", "none").error().msg, "摄像头配置不存在");
  // A space without cameras is reported as an error beside an empty list, not as an empty success.
  auto [all, err] = GetAllCameraConfig("ann", "ann", "main");
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(err.error().msg, "摄像头配置不存在");
  EXPECT_EQ(DeleteCameraConfig("ann", "ann", "main", "none").error().msg, "数据不存在");

  auto c = Parse({{"cameraName", "door"}, {"receiverConfig", Receiver()}});
  ASSERT_TRUE(BuildCameraConfig(c, false));
  // A row that does not decode is skipped by the list.
  ASSERT_TRUE(kv::PutSysKVJson(kAppCode, KeyType(kAnn), "broken", json::array({1})));
  auto [list, ok] = GetAllCameraConfig("ann", "ann", "main");
  ASSERT_TRUE(ok);
  // Two rows exist under this key type, "door" and "broken"; one comes back and the call still
  // succeeds.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CameraName, "door");
  ASSERT_TRUE(DeleteCameraConfig("ann", "ann", "main", "door"));
  EXPECT_FALSE(GetCameraConfig("ann", "ann", "main", "door"));
}

TEST(CameraRecordJsonTest, DecodingRefusesWrongTypesAndWritesNoEmptyLists) {
  EXPECT_FALSE(ParseCameraConfig("[]"));
  EXPECT_FALSE(ParseCameraConfig(R"({"cameraName":5})"));
  EXPECT_FALSE(ParseCameraConfig(R"({"receiverConfig":{"receiver":1}})"));
  // The plugin lists must be arrays; a bare object is refused rather than taken as a list of one.
  EXPECT_FALSE(ParseCameraConfig(R"({"viewerConfig":{}})"));
  EXPECT_FALSE(ParseCameraConfig("{"));
  auto c = ParseCameraConfig(R"({"cameraName":"a","receiverConfig":{"receiver":"rtsp-receiver"},"ugn":{"username":"x"}})");
  ASSERT_TRUE(c);
  // An owner given in the text is dropped, so a record cannot choose the space it is stored in.
  EXPECT_EQ(c->UGN, osentity::UserGroupNamespace{});
  // Compared as parsed JSON, so key order does not matter. Absent lists stay absent here; the
  // single empty objects are added only when a record is built.
  EXPECT_EQ(json(*c), json::parse(R"({"cameraName":"a","receiverConfig":{"receiver":"rtsp-receiver"}})"));
}

}  // namespace
}  // namespace tvl::core::nvrconfig
