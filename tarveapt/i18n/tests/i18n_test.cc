/*
 * Checks the built-in catalogues against a table of keys and placeholder counts, in each system
 * language. The first two tests load a controller of their own; the last one works on the
 * process-wide pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarveapt/i18n/i18n.h"

namespace tvl::kup::i18n {
namespace {

// A key and the number of arguments its text must consume. A new key needs a row here, or the size
// check at the end of the first test fails.
struct KeyCase {
  std::string_view key;
  int placeholders;
};

// Every text the update tool replies or notifies with, and the "%s" it takes.
const KeyCase kKeys[] = {
    {kSnMismatch, 0}, {kEnableSupportModeFail, 0}, {kUpgradeProgramCheckFail, 0}, {kDownloadFail, 0},
    {kInstallFail, 0}, {kUpgradePkgErr, 0}, {kUpgradePkgDownloading, 0}, {kUpgradePkgBuilding, 0},
    {kAutoUpgradePkgBuilding, 0}, {kUpgradePkgInstalling, 0}, {kUpgradePkgNotReady, 0}, {kUpgradePkgReady, 0},
    {kNoUpgradeRequired, 0}, {kUpgradeCompletedTitle, 0}, {kUpgradeCompletedContent, 2},
    {kDownloadPauseTitle, 0}, {kDownloadPauseContent, 0}, {kDownloadCancelTitle, 0}, {kDownloadCancelContent, 0},
    {kUpgradingTitle, 0}, {kUpgradingContent, 2}, {kUpgradingRootfsContent, 0}, {kUpgradingOtaContent, 0},
    {kDownloadUpgraderTitle, 0}, {kDownloadSystemTitle, 0}, {kDownloadAppTitle, 0},
    {kDownloadCompletedTitle, 0}, {kDownloadCompletedContent, 0}, {kDownloadAppCompletedTitle, 0},
    {kDownloadAppCompletedContent, 0}, {kAppInstalling, 1}, {kAppInstallingContent, 3},
    {kAppUpgradeCompletedTitle, 1}, {kAppUpgradeCompletedContent, 3},
};

TEST(KupCatalogues, EveryKeyInEveryLanguageWithItsPlaceholders) {
  localize::ControllerInstance c;
  ASSERT_TRUE(Load(c).has_value());
  // English serves as the reference; the other languages must return an equal key list.
  std::vector<std::string> reference = c.Keys("en-US");
  ASSERT_FALSE(reference.empty());
  for (const auto& lang : localize::kSystemLangs) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(c.Keys(lang), reference) << "every catalogue holds the same keys";
    for (const auto& k : kKeys) {
      SCOPED_TRACE(std::string(k.key));
      // Each placeholder takes one argument in order: exactly as many markers come out,
      // and nothing is left unfilled or over ("%!...").
      std::vector<std::string> args(size_t(k.placeholders), "\x01");
      std::string text = c.Tr(lang, k.key, args);
      // A lookup that finds no text gives back the key, so equality means a missing entry.
      EXPECT_NE(text, k.key) << "missing";
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(std::count(text.begin(), text.end(), '\x01'), k.placeholders) << text;
      EXPECT_EQ(text.find('%'), std::string::npos) << text;
    }
  }
  // The loop finds table keys that a catalogue lacks; the equal sizes rule out catalogue keys that
  // the table lacks.
  EXPECT_EQ(reference.size(), std::size(kKeys)) << "a key without a use in the table above";
}

TEST(KupCatalogues, ArgumentsFillInOrder) {
  localize::ControllerInstance c;
  ASSERT_TRUE(Load(c).has_value());
  // The dot between "2.1.0" and "0007" comes from the text, not from an argument.
  EXPECT_EQ(c.Tr("en-US", kAppUpgradeCompletedContent, {"Photos", "2.1.0", "0007"}),
            "Photos was upgraded to version 2.1.0.0007");
}

TEST(KupCatalogues, WithoutControllerTheKeyStands) {
  // The pointer is shared by the whole process, so it is put back for the tests that follow.
  auto* saved = localize::Controller;
  localize::Controller = nullptr;
  EXPECT_EQ(TrDefault(kDownloadSystemTitle), kDownloadSystemTitle);
  localize::Controller = saved;
}

}  // namespace
}  // namespace tvl::kup::i18n
