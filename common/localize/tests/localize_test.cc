/*
 * Exercises the message look-up from request to finished text: choosing a language, finding the
 * text of a key, filling in arguments and plural words, and keeping the default language in step
 * with the locale file. RootFixture points file access at a fresh sandbox folder and records log
 * lines, and LoadedController adds a controller that holds the embedded catalogues. Tests that
 * need neither build their own controllers. Expected texts are written out, so a changed catalogue
 * entry or log line shows up here as a failure.
 */
#include "common/localize/localize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/concurrent/testing/log_capture.h"
#include "common/product/board_config.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::localize {
namespace {

namespace fs = std::filesystem;

// The root override is in place before the board cache is dropped, so the next board read comes
// from the sandbox and not from the host.
class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/localizeXXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    fs::create_directories(root_ + "/userdata/tarvelle");
    fs::create_directories(root_ + "/oem");
    // A board config cached by an earlier test could otherwise decide the default language here.
    product::ResetCacheForTest();
    log_.Start();
  }
  // Undoes SetUp in reverse; the folder goes last, once nothing resolves paths into it any more.
  void TearDown() override {
    log_.Stop();
    product::ResetCacheForTest();
    scoped_root_.reset();
    fs::remove_all(root_);
  }
  std::vector<std::string> Log() { return log_.Lines(); }
  // Resolved at each call, so use it only while scoped_root_ is set.
  std::string LocalePath() const { return sutils::RootPath(kLocaleFile); }

  std::string root_;
  // Optional because the root is known only once SetUp has made the folder, and because TearDown
  // must end the override before deleting it.
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  concurrent::testing::PlainLogCapture log_;
};

class LoadedController : public RootFixture {
 protected:
  // A failed ASSERT is fatal in SetUp, so gtest skips the test body instead of running it on a
  // controller without texts.
  void SetUp() override {
    RootFixture::SetUp();
    ASSERT_TRUE(c_.LoadFS(EmbeddedCatalogues(), kCataloguePattern, kSystemLangs).has_value());
  }
  ControllerInstance c_;
};

// Tr answers the key itself when a language has no text, so a result unlike the key proves that a
// text exists. Comparing key sets with zh-CN catches a key added to one language only, and the
// empty log shows that no look-up missed.
TEST_F(LoadedController, EveryCatalogueHasTheCommonKeysAndTheSameKeySet) {
  for (const auto& lang : kSystemLangs) {
    for (const char* key : {"error.common.param_err", "error.common.internal_server_err", "error.fs.cover_path"}) {
      std::string t = c_.Tr(lang, key);
      EXPECT_NE(t, key) << lang << " " << key;
    }
  }
  for (const auto& lang : kSystemLangs) EXPECT_EQ(c_.Keys(lang), c_.Keys("zh-CN")) << lang;
  EXPECT_EQ(c_.Tr("zh-CN", "error.fs.cover_path"), "您选择了有层级覆盖的目录，请去除后重试");
  EXPECT_EQ(c_.Tr("en-US", "error.fs.cover_path"), "You selected overlapping directories. Please remove them and try again");
  EXPECT_TRUE(Log().empty());
}

// Pins the precedence of the sources: the lang parameter, then a host label or path prefix, then
// Accept-Language by weight, then the device default. A source whose language is unknown is passed
// over, not treated as an error.
TEST_F(LoadedController, RequestLanguageOrder) {
  struct Case {
    const char* name;
    LangSources src;
    const char* want;
  };
  // The four source values are the lang parameter, host, path and Accept-Language. In the weighted
  // case fr has the highest weight but no catalogue, so ja at 0.8 wins over en at 0.5.
  const Case cases[] = {
      {"lang parameter beats Accept-Language", {"en-US", "", "/os/x", "de-DE"}, "en-US"},
      {"unknown lang parameter falls to Accept-Language", {"xx-YY", "", "/os/x", "de-DE"}, "de-DE"},
      {"nothing: device default", {"", "", "/os/x", ""}, "zh-CN"},
      {"region-less code finds its region", {"en", "", "/", ""}, "en-US"},
      {"host label", {"", "ja-jp.nas.local:40100", "/os/x", "de-DE"}, "ja-JP"},
      {"path prefix", {"", "127.0.0.1:40000", "/de-DE/os/x", "en-US"}, "de-DE"},
      {"lang parameter beats host label", {"de", "ja-jp.nas.local", "/", ""}, "de-DE"},
      {"Accept-Language by weight", {"", "", "/", "fr;q=0.9, ja;q=0.8, en;q=0.5"}, "ja-JP"},
      {"Accept-Language of another script is no match", {"", "", "/", "zh-TW"}, "zh-CN"},
      {"Accept-Language wildcard only", {"", "", "/", "*"}, "zh-CN"},
  };
  for (const auto& tc : cases) EXPECT_EQ(c_.RequestLanguage(tc.src), tc.want) << tc.name;
  // The prefix is removed together with its slash, so the rest is still an absolute path that a
  // router can match.
  auto strip = StripLanguagePrefix(c_, "/en-US/os/status");
  ASSERT_TRUE(strip.has_value());
  EXPECT_EQ(strip->first, "en-US");
  EXPECT_EQ(strip->second, "/os/status");
  EXPECT_FALSE(StripLanguagePrefix(c_, "/os/status").has_value());
  // Matching ignores case, the answer has the catalogue's spelling, and the port stays with the
  // remaining host.
  auto host = StripLanguageHostLabel(c_, "en-us.nas.local:40100");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->first, "en-US");
  EXPECT_EQ(host->second, "nas.local:40100");
  EXPECT_FALSE(StripLanguageHostLabel(c_, "nas.local").has_value());
  EXPECT_FALSE(StripLanguageHostLabel(c_, "127.0.0.1:40000").has_value());
}

// Three look-ups would hide which one warned, so the log is read after one miss and one hit:
// exactly one line is expected. An entry with an empty text counts as missing too.
TEST_F(LoadedController, MissingKeyIsTheKeyItselfWithOneWarning) {
  c_.AddEntries("zh-CN", {{"error.only.zh", "只有中文"}});
  EXPECT_EQ(c_.Tr("en-US", "error.only.zh"), "error.only.zh");  // no fall-back to the default
  EXPECT_EQ(c_.Tr("zh-CN", "error.only.zh"), "只有中文");
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[WARN] I18n key not exist: langInput=en-US langMatched=en-US key=error.only.zh\n");
  c_.AddEntries("en-US", {{"error.empty", ""}});
  EXPECT_EQ(c_.Tr("en-US", "error.empty"), "error.empty");
}

// A plural word takes its form from the argument printed just before it. Only 1 selects "one": 0,
// 11 and 21 all give "other", so "11" and "21" show that the last digit does not decide. A name
// without plural entries and an unclosed "${" stay as written.
TEST_F(LoadedController, PluralWordsFollowTheArgumentBeforeThem) {
  c_.AddEntries("en-US", {{"plural.Minutes.one", "minute"},
                          {"plural.Minutes.other", "minutes"},
                          {"plural.Seconds.one", "second"},
                          {"plural.Seconds.other", "seconds"},
                          {"t.wait", "wait %[1]d ${Minutes} %[2]d ${Seconds}"},
                          {"t.unknown", "%d ${Hours} 100%% ${"}});
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"1", "1"}, "wait 1 minute 1 second"},
      {{"0", "59"}, "wait 0 minutes 59 seconds"},
      {{"2", "1"}, "wait 2 minutes 1 second"},
      {{"11", "21"}, "wait 11 minutes 21 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(c_.Tr("en-US", "t.wait", c.args), c.text);
  EXPECT_EQ(c_.Tr("en-US", "t.unknown", {"3"}), "3 ${Hours} 100% ${");
}

// TrError translates an error that carries a key, with the number 3 rendered as text, and returns
// a plain error's own message unchanged.
TEST_F(LoadedController, ArgumentsFillVerbsInOrder) {
  EXPECT_EQ(c_.Tr("zh-CN", "error.task.failed", {"备份", "磁盘已满"}), "备份失败，磁盘已满");
  EXPECT_EQ(c_.Tr("en-US", "message.task.smart_self_test_title", {"sda"}), "[Disk Self-Test] sda");
  Error e = I18nError("A00500", "error.task.failed", "copy", 3);
  EXPECT_EQ(c_.TrError("de-DE", e), "copy, 3");
  EXPECT_EQ(c_.TrError("de-DE", Error("plain")), "plain");
}

// Arguments are strings whatever the verb, so width and precision leave "1.5" as it is. An
// explicit index also moves the counter: after %[1]d the next plain %d takes argument 2, hence "b
// then a then b". Index 0 or a non-number is a bad index, while one past the end is a missing
// argument.
TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("%s-%d-%v %%", {"a", "1", "x"}), "a-1-x %");
  EXPECT_EQ(Sprintf("%5.2f|%q", {"1.5", "q"}), "1.5|\"q\"");
  EXPECT_EQ(Sprintf("%s %s", {"a"}), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf("end %", {}), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%[2]d then %[1]d then %d", {"a", "b"}), "b then a then b");
  EXPECT_EQ(Sprintf("%[3]d", {"a"}), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%[x]d|%[0]d", {"a"}), "%!(BADINDEX)|%!(BADINDEX)");
}

// Loading fails both for broken YAML and when no file matches the pattern, and a failed load
// leaves the controller without catalogues.
TEST(ControllerTest, WithoutCataloguesEverythingIsTheKey) {
  ControllerInstance c;
  EXPECT_EQ(c.Tr("en-US", "error.common.param_err"), "error.common.param_err");
  EXPECT_EQ(c.TrDefault("error.common.param_err"), "error.common.param_err");
  FileTree bad = {{"locales/en-US/x.yaml", "a: [broken"}};
  EXPECT_FALSE(c.LoadFS(bad, kCataloguePattern, kSystemLangs).has_value());
  EXPECT_FALSE(c.HasCatalogues());
  EXPECT_FALSE(c.LoadFS({{"other/en-US/x.yaml", "a: b"}}, kCataloguePattern, kSystemLangs).has_value());
}

// Readers keep a per-thread copy of the catalogues: a change made on another thread
// is seen at the next look-up, and two controllers never share a copy.
TEST(ControllerTest, ChangesFromAnotherThreadAreSeenAtOnce) {
  // Both controllers use the same language and key, so a per-thread copy looked up without regard
  // to its controller would return the wrong text.
  ControllerInstance a, b;
  a.AddEntries("en-US", {{"k", "one"}});
  b.AddEntries("en-US", {{"k", "other controller"}});
  EXPECT_EQ(a.Tr("en-US", "k"), "one");
  EXPECT_EQ(b.Tr("en-US", "k"), "other controller");
  // Joining first makes the change complete before the look-up, so the next line tests a stale
  // copy and not a race.
  std::thread([&] { a.AddEntries("en-US", {{"k", "two"}}); }).join();
  EXPECT_EQ(a.Tr("en-US", "k"), "two");
  EXPECT_EQ(b.Tr("en-US", "k"), "other controller");
  {
    // A controller made where another one was keeps nothing of the old one's copy.
    ControllerInstance c;
    EXPECT_EQ(c.Tr("en-US", "k"), "k");
  }
  ControllerInstance d;
  EXPECT_EQ(d.Tr("en-US", "k"), "k");
}

// An existing file is never rewritten, even when it is empty, and then the board language is not
// consulted either. Only a missing file is created, holding the language that was chosen.
TEST_F(RootFixture, LocaleFileRules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;   // nullopt: missing
    std::optional<std::string> board;  // nullopt: no board config
    std::string want_lang;
    std::optional<std::string> want_file;
  };
  // In the first case the spaces and newline are trimmed for the language but remain in the file.
  const Case cases[] = {
      {"content wins", std::string(" en-US \n"), std::nullopt, "en-US", std::string(" en-US \n")},
      {"empty file stays empty", std::string(""), std::string("main-board:\n  defaultLanguage: de-DE\n"), "zh-CN",
       std::string("")},
      {"missing: board language, file created", std::nullopt, std::string("main-board:\n  defaultLanguage: ja-JP\n"),
       "ja-JP", std::string("ja-JP")},
      {"missing, no board: zh-CN", std::nullopt, std::nullopt, "zh-CN", std::string("zh-CN")},
      {"missing, broken board: zh-CN", std::nullopt, std::string("main-board: [x"), "zh-CN", std::string("zh-CN")},
  };
  for (const auto& tc : cases) {
    fs::remove(LocalePath());
    fs::remove(sutils::RootPath(product::kBoardConfigPath));
    // Each case writes a different board config, so the cached one has to go before the controller
    // reads it.
    product::ResetCacheForTest();
    if (tc.file) { ASSERT_TRUE(sutils::WriteFile(LocalePath(), *tc.file, 0644).has_value()); }
    if (tc.board) {
      ASSERT_TRUE(sutils::WriteFile(sutils::RootPath(product::kBoardConfigPath), *tc.board, 0644).has_value());
    }
    ControllerInstance c;
    c.ReadLocaleFile();
    EXPECT_EQ(c.GetDefaultLang(), tc.want_lang) << tc.name;
    auto now = sutils::ReadFile(LocalePath());
    ASSERT_TRUE(now.has_value()) << tc.name;
    EXPECT_EQ(*now, *tc.want_file) << tc.name;
  }
}

// The default comes from the locale file, which must therefore exist before NewInstance runs.
TEST_F(RootFixture, NewInstanceSetsTheProcessControllerAndDefault) {
  ASSERT_TRUE(sutils::WriteFile(LocalePath(), "en-US", 0644).has_value());
  ControllerInstance* c = NewInstance();
  EXPECT_EQ(Controller, c);
  ASSERT_TRUE(c->LoadFS(EmbeddedCatalogues(), kCataloguePattern, kSystemLangs).has_value());
  EXPECT_EQ(c->TrDefault("error.common.param_err"), "Invalid parameter");
  EXPECT_EQ(c->RequestLanguage({}), "en-US");
  // RequestLanguageOf needs just these three members of a request type. Here "ja" beats the de-DE
  // header and is completed to ja-JP.
  struct Req {
    std::string Query(std::string_view k) const { return k == "lang" ? "ja" : ""; }
    std::string Header(std::string_view k) const { return k == "accept-language" ? "de-DE" : ""; }
    std::string Path() const { return "/os/x"; }
  };
  EXPECT_EQ(RequestLanguageOf(Req{}), "ja-JP");
}

// Changes the file through both write helpers in turn, because the watch has to survive the first
// change to see the second. Each wait polls for up to 10 seconds (1000 times 10 ms) and ends as
// soon as the language changes.
TEST_F(RootFixture, WatcherFollowsTheLocaleFile) {
  ASSERT_TRUE(sutils::WriteFile(LocalePath(), "zh-CN", 0644).has_value());
  ControllerInstance c;
  c.ReadLocaleFile();
  std::stop_source stop;
  c.StartLocaleFileWatcher(stop.get_token());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(sutils::WriteFileAtomic(LocalePath(), "de-DE", 0644).has_value());
  for (int i = 0; i < 1000 && c.GetDefaultLang() != "de-DE"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.GetDefaultLang(), "de-DE");
  ASSERT_TRUE(sutils::WriteFile(LocalePath(), "ja-JP", 0644).has_value());
  for (int i = 0; i < 1000 && c.GetDefaultLang() != "ja-JP"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.GetDefaultLang(), "ja-JP");
  // The watcher uses `c`, so it must have stopped before `c` goes out of scope.
  stop.request_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the loop notices within 100 ms
}

// A watch that cannot be set up is reported in one error line and the call still returns.
TEST_F(RootFixture, WatcherOnAMissingFolderLogsAndWatchesNothing) {
  fs::remove_all(root_ + "/userdata");
  ControllerInstance c;
  c.StartLocaleFileWatcher();
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[ERROR] StartLocaleFileWatcher err: ")) << log[0];
}

}  // namespace
}  // namespace tvl::localize
