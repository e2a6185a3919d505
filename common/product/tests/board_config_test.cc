/*
 * Checks the loading rules of the board configuration against real files in a temporary root. The
 * fixture points RootPath at a fresh folder and clears the process-wide cache around each test,
 * since a record cached by one test would otherwise answer the next. The tests cover a missing, a
 * full, a sparse and a broken file, and then the JSON form.
 */
#include "common/product/board_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::product {
namespace {

namespace fs = std::filesystem;

// Order matters in both directions: the root is redirected before a file is written, and the
// redirection ends before the folder is deleted.
class BoardConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a literal pointer.
    char tmpl[] = "/tmp/boardcfgXXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    fs::create_directories(root_ + "/oem");
    ResetCacheForTest();
  }
  void TearDown() override {
    ResetCacheForTest();
    scoped_root_.reset();
    fs::remove_all(root_);
  }
  void Write(const std::string& text) {
    // A failed ASSERT leaves only this helper; the calling test runs on, already marked as failed.
    ASSERT_TRUE(sutils::WriteFile(sutils::RootPath(kBoardConfigPath), text, 0644).has_value());
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

// Sets nearly every field once. The reset button has no "num", and "unknownKey" shows that foreign
// keys do no harm.
constexpr const char* kFull = R"(main-board:
  name: ZQ9 MAX
  homepage: https://example.invalid
  brandName: VANTERHOLM
  brandNameEn: Vanterholm
  channel: vh01
  defaultLanguage: de-DE
  manufacturer: {name: Vanterholm, logo: true}
  primary-visual: true
  interfaces:
    - {type: usb3, count: 2}
  sata:
    - hctl: "4:0:0:0"
      slotNum: 1
      power: {gpio: g1, register: "0xfe", on: "1", off: "0", num: P1}
  resetBtn: {register: "0x2e", on: "0"}
  leds:
    - label: system
      blue: {register: "0x10", on: "1", off: "0"}
  unknownKey: ignored
)";

TEST_F(BoardConfigTest, MissingFileGivesBuiltInRecordAndIsReadAgainLater) {
  auto r = LoadConfig();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, DefaultMainBoard());
  EXPECT_EQ((*r)->Name, "Tarvelle");
  EXPECT_NE((*r)->BrandName, kBrandVanterholm);
  EXPECT_TRUE((*r)->Leds.empty());
  Write(kFull);  // appears later: used by the next call
  auto again = LoadConfig();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Name, "ZQ9 MAX");
}

TEST_F(BoardConfigTest, ParsedFileIsCachedForGood) {
  Write(kFull);
  auto r = LoadConfig();
  ASSERT_TRUE(r.has_value());
  const MainBoard& b = **r;
  EXPECT_EQ(b.BrandName, "VANTERHOLM");
  EXPECT_EQ(b.DefaultLanguage, "de-DE");
  EXPECT_TRUE(b.Manufacturer.Logo);
  EXPECT_TRUE(b.PrimaryVisual);
  ASSERT_EQ(b.Sata.size(), 1u);
  EXPECT_EQ(b.Sata[0].HCTL, "4:0:0:0");
  EXPECT_EQ(b.Sata[0].Power.Num, "P1");
  EXPECT_EQ(b.ResetBtn.Register, "0x2e");
  ASSERT_EQ(b.Leds.size(), 1u);
  EXPECT_EQ(b.Leds[0].Blue.On, "1");
  fs::remove(sutils::RootPath(kBoardConfigPath));
  auto after = LoadConfig();
  ASSERT_TRUE(after.has_value());
  // Equal pointers, not just equal contents, prove that the second call returned the cached record
  // after the file was gone.
  EXPECT_EQ(after->get(), r->get());
}

TEST_F(BoardConfigTest, SparseAndForeignDocumentsGiveEmptyRecords) {
  for (const char* text : {"main-board:\n", "other-root:\n  name: x\n", ""}) {
    // Each of these texts parses successfully and is cached, so without the reset the second and
    // third would never be read.
    ResetCacheForTest();
    Write(text);
    auto r = LoadConfig();
    ASSERT_TRUE(r.has_value()) << text;
    // The expected value is an empty MainBoard, not the built-in one: a file that exists replaces
    // the defaults entirely.
    EXPECT_EQ(**r, MainBoard{}) << text;
  }
}

TEST_F(BoardConfigTest, BrokenYamlFailsOnEveryCall) {
  // One text per kind of failure: broken syntax, a value that does not convert to int, and a root
  // that is a list.
  for (const char* text : {"main-board: [unclosed\n", "main-board:\n  sata:\n    - slotNum: abc\n", "- a\n- b\n"}) {
    ResetCacheForTest();
    Write(text);
    // The second round shows that a failure leaves nothing in the cache that a later call could
    // return.
    for (int i = 0; i < 2; ++i) {
      auto r = LoadConfig();
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_TRUE(r.error().Text().starts_with("error unmarshaling YAML: ")) << r.error().Text();
    }
  }
}

TEST_F(BoardConfigTest, JsonFormHidesLedsAndSpellsSwitchKeysInCapitals) {
  auto conf = ParseBoardConfig(kFull);
  ASSERT_TRUE(conf.has_value());
  nlohmann::json j = *conf;
  ASSERT_TRUE(j.contains("MainBoardConf"));
  const auto& b = j["MainBoardConf"];
  EXPECT_FALSE(b.contains("leds"));
  EXPECT_EQ(b["sata"][0]["power"],
            (nlohmann::json{{"Gpio", "g1"}, {"Register", "0xfe"}, {"On", "1"}, {"Off", "0"}, {"Num", "P1"}}));
  EXPECT_EQ(b["primaryVisual"], true);
  EXPECT_EQ(b["brandNameEn"], "Vanterholm");
  // Takes the disks back through from_json, including the nested power switch with its capitalised
  // keys.
  EXPECT_EQ(b.get<MainBoard>().Sata, conf->MainBoardConf.Sata);
}

}  // namespace
}  // namespace tvl::product
