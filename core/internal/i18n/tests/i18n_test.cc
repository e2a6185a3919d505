/*
 * Checks the embedded catalogues against each other and the formatting against fixed results. The
 * fixture loads the catalogues through Init, after which the tests compare key sets, argument use
 * and finished texts through Tr. The helpers read the YAML on their own, so a key lost by the
 * library's parser shows up as a failed translation. SprintfIndexed is tested without the fixture
 * because it needs no catalogue.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "core/internal/i18n/i18n.h"

namespace tvl::core::i18n {
namespace {

// A language missing from this list is not compared with en-US, so a new catalogue must be added
// here.
const std::vector<std::string> kLangs = {"zh-CN", "en-US", "de-DE", "ja-JP"};

// Must build keys by the same rules as the library's Flatten: dotted paths, scalars only,
// top-level Vars left out. Otherwise the test would ask Tr for keys that it does not store.
void Collect(const YAML::Node& n, const std::string& prefix, std::set<std::string>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      std::string k = kv.first.as<std::string>();
      if (prefix.empty() && k == "Vars") continue;
      Collect(kv.second, prefix.empty() ? k : prefix + "." + k, out);
    }
  } else if (n.IsScalar()) {
    out.insert(prefix);
  }
}

std::set<std::string> KeysOf(const std::string& lang) {
  auto path = "locales/" + lang + "/tarvellecore_" + lang + ".yaml";
  auto it = CoreCatalogues().find(path);
  // A missing file gives an empty set, which the caller's comparison with the en-US keys reports
  // as a failure.
  if (it == CoreCatalogues().end()) return {};
  std::set<std::string> keys;
  Collect(YAML::Load(it->second), "", keys);
  return keys;
}

// Which of nine numbered arguments the text of `key` shows.
std::set<int> ArgsUsed(const std::string& lang, const std::string& key) {
  std::vector<std::string> args;
  // The angle brackets make each marker unlikely to occur in a real text. Since "<A1>" is not a
  // number, the count is 0 and the "other" plural forms are used.
  for (int i = 1; i <= 9; ++i) args.push_back("<A" + std::to_string(i) + ">");
  std::string t = Tr(lang, key, args);
  std::set<int> used;
  for (int i = 1; i <= 9; ++i)
    if (t.find("<A" + std::to_string(i) + ">") != std::string::npos) used.insert(i);
  return used;
}

struct CoreI18n : ::testing::Test {
  // Runs once before the suite's first test, so all its tests share one loaded controller.
  static void SetUpTestSuite() { Init(); }
};

TEST_F(CoreI18n, FourCataloguesHoldTheSameKeysAndEveryKeyTranslates) {
  auto en = KeysOf("en-US");
  // Stops here when en-US is missing or empty; otherwise four empty key sets would compare equal
  // and the loops would check nothing.
  ASSERT_FALSE(en.empty());
  for (const auto& lang : kLangs) {
    auto keys = KeysOf(lang);
    EXPECT_EQ(keys, en) << lang;
    for (const auto& k : keys) {
      // Tr returns the key when nothing is found, so equality means a missing text. Called without
      // arguments, a text with verbs shows MISSING marks, which still differ from the key.
      EXPECT_NE(Tr(lang, k), k) << lang << " " << k;
      // Every language takes the same arguments as en-US.
      EXPECT_EQ(ArgsUsed(lang, k), ArgsUsed("en-US", k)) << lang << " " << k;
    }
  }
  // A few keys the handlers use, and the groups' top levels.
  for (const char* k : {"error.common.param_err", "error.user.not_login", "error.fs.share_user_not_exist",
                        "error.app.install_failed", "message.lang.ja_jp", "message.event.clean_basic_file_info"})
    EXPECT_TRUE(en.contains(k)) << k;
}

TEST_F(CoreI18n, CountGoesWhereTheTextPutsIt) {
  // sfs_copy_title: 1 count, 2 operation, 3 source, 4 name, 5 destination.
  std::vector<std::string> args = {"7", "Copy", "/a", "x.txt", "/b"};
  // The English text shows the arguments in the order 2, 3, 4, 1, 5, so this fails if numbered
  // verbs are ignored.
  EXPECT_EQ(Tr("en-US", "message.task.sfs_copy_title", args), "[Copy] From /a x.txt 7 items to /b");
  // Only the count changes, so the switch from "items" to "item" comes from the plural form alone.
  args[0] = "1";
  EXPECT_EQ(Tr("en-US", "message.task.sfs_copy_title", args), "[Copy] From /a x.txt 1 item to /b");
  for (const auto& lang : kLangs) {
    // Word order differs between languages, so only the presence of each argument is checked, not
    // its place.
    std::string t = Tr(lang, "message.task.sfs_copy_title", {"4242", "OP", "SRC", "NAME", "DST"});
    EXPECT_NE(t.find("4242"), std::string::npos) << lang << ": " << t;
    for (const char* part : {"OP", "SRC", "NAME", "DST"}) EXPECT_NE(t.find(part), std::string::npos) << lang << t;
  }
  EXPECT_EQ(Tr("en-US", "message.task.sfs_scan_desc", {"1"}), "Scanned 1 item");
  // Zero takes the "other" form; only exactly 1 selects "one".
  EXPECT_EQ(Tr("en-US", "message.task.sfs_scan_desc", {"0"}), "Scanned 0 items");
  EXPECT_EQ(Tr("zh-CN", "message.task.sfs_scan_desc", {"3"}), "已扫描 3 个项目");
}

TEST_F(CoreI18n, TextsGivenForEnglishAndFallbacks) {
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>, std::string>> cases = {
      {"en-US", "message.common.main_space", {}, "Personal Space"},
      {"en-US", "message.common.common_space", {}, "Public Space"},
      {"en-US", "message.lang.zh_cn", {}, "Simplified Chinese"},
      {"en-US", "message.fs.disk_name", {"A1"}, "Disk-A1"},
      {"en-US", "message.notify.scanner_task_result", {"12"}, "12 files scanned"},
      {"en-US", "message.task.scanner_task", {}, "File Scanning Event"},
      {"zh-CN", "message.task.scanner_task", {}, "扫描文件事件"},
      {"en", "message.fs.copy_file_name", {"f"}, "f_copy"},
      {"en-US", "no.such.key", {}, "no.such.key"},
      {"en-US", "error.common.param_err", {}, "Parameter error"},
  };
  // The bare "en" row passes only if language matching leads it to the en-US texts, and the
  // unknown key must come back unchanged.
  for (const auto& [lang, key, args, want] : cases) EXPECT_EQ(Tr(lang, key, args), want) << key;
}

TEST(SprintfIndexed, Table) {
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"%s-%s", {"a", "b"}, "a-b"},
      {"%[2]s-%[1]s", {"a", "b"}, "b-a"},
      {"%[2]s %s", {"a", "b", "c"}, "b c"},
      {"%[1]d%%", {"5"}, "5%"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%[3]s", {"a"}, "%!s(BADINDEX)"},
      {"%[x]s", {"a"}, "%!s(BADINDEX)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%v/%q", {"a", "b"}, "a/\"b\""},
  };
  // The rows cover plain and numbered verbs, a plain verb following a numbered one, and each error
  // mark. Since "%[3]s" has one argument, it gives BADINDEX, whereas a plain verb that runs out
  // gives MISSING.
  for (const auto& [f, args, want] : cases) EXPECT_EQ(SprintfIndexed(f, args), want) << f;
}

}  // namespace
}  // namespace tvl::core::i18n
