/*
 * Runs the controller on small in-memory catalogues to check the default language after loading,
 * failed loads, missing keys and the choice of a request's language. The first two tests use local
 * controllers and leave the global one alone. The last sets Controller itself, because
 * RequestLanguageOf reads it, and clears it at the end.
 */
#include <gtest/gtest.h>

#include "common/concurrent/testing/log_capture.h"
#include "sdk/localize/localize.h"

namespace tvl::sdk::localize {
namespace {

// An app's catalogues as the preset apps build them in: one file a language.
const FileTree kCatalogues = {
    {"locales/zh-CN.yaml", "error:\n  param_err: 参数错误\n  operation_fail: 操作失败 %s\n"},
    {"locales/en-US.yaml", "error:\n  param_err: Parameter error\n  operation_fail: Operation failed %s\n"},
    {"locales/de-DE.yaml", "error:\n  param_err: Parameterfehler\n"},
    {"other/ja-JP.yaml", "error:\n  param_err: not matched by the pattern\n"},
};
// ja-JP is listed although its only file lies outside "locales/"; the load must still succeed with
// the other three.
const std::vector<std::string> kLangs = {"zh-CN", "en-US", "de-DE", "ja-JP"};

// A request of the shape the web layer hands the language function.
struct FakeRequest {
  std::string lang, host, path, accept;
  std::string Query(std::string_view k) const { return k == "lang" ? lang : ""; }
  // The comparison is case-sensitive, so a header is found only under its lower-case name.
  std::string Header(std::string_view h) const { return h == "host" ? host : h == "accept-language" ? accept : ""; }
  const std::string& Path() const { return path; }
};

TEST(SdkLocalize, TheDefaultLanguageIsTheAppsLangAfterLoading) {
  struct Case {
    std::string lang_env, want;
  } cases[] = {
      {"", "参数错误"},                 // no LANG: zh-CN
      {"en-US", "Parameter error"},
      {"en_US", "Parameter error"},     // another spelling of a loaded language
      {"de", "Parameterfehler"},
      {"fr-FR", "参数错误"},            // not loaded: the engine's fall-back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang_env);
    ControllerInstance ctl(c.lang_env);
    // The controller reports the language as it was given, so "en_US" stays "en_US" here; only an
    // empty one is replaced.
    EXPECT_EQ(ctl.DefaultLang(), c.lang_env.empty() ? "zh-CN" : c.lang_env);
    ASSERT_TRUE(ctl.LoadFS(kCatalogues, "locales/*.yaml", kLangs).has_value());
    EXPECT_EQ(ctl.TrDefault("error.param_err"), c.want);
  }
}

TEST(SdkLocalize, LoadErrorsAndMissingKeys) {
  ControllerInstance ctl("en-US");
  // No file matches in this load and the YAML is broken in the next. The same controller must then
  // load good catalogues normally.
  EXPECT_FALSE(ctl.LoadFS(kCatalogues, "nothing/*.yaml", kLangs).has_value());
  EXPECT_FALSE(ctl.LoadFS({{"locales/en-US.yaml", "error: [unclosed"}}, "locales/*.yaml", kLangs).has_value());
  ASSERT_TRUE(ctl.LoadFS(kCatalogues, "locales/*.yaml", kLangs).has_value());
  EXPECT_EQ(ctl.Tr("en-US", "error.operation_fail", {"x"}), "Operation failed x");
  concurrent::testing::PlainLogCapture log;
  log.Start();
  // de-DE has no such text while the default en-US has one: a missing key gives the key, not the
  // default language's text.
  EXPECT_EQ(ctl.Tr("de-DE", "error.operation_fail"), "error.operation_fail");
  log.Stop();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "[WARN] I18n key not exist: langInput=de-DE langMatched=de-DE key=error.operation_fail\n");
  EXPECT_EQ(ctl.TrError("en-US", I18nError("A00400", "error.param_err")), "Parameter error");
  EXPECT_EQ(ctl.TrError("en-US", Error("plain text")), "plain text");
}

TEST(SdkLocalize, RequestLanguageThroughTheProcessController) {
  Controller = nullptr;
  EXPECT_EQ(RequestLanguageOf(FakeRequest{"en-US", "", "/", ""}), "zh-CN") << "no controller yet";
  auto* ctl = new ControllerInstance("de-DE");
  ASSERT_TRUE(ctl->LoadFS(kCatalogues, "locales/*.yaml", kLangs).has_value());
  Controller = ctl;
  // The first case sets two sources, and the parameter wins over Accept-Language. The host label
  // "en-us" matches despite its case, "en-GB" settles on the loaded en-US, and an empty request
  // gets the controller's de-DE.
  struct Case {
    FakeRequest req;
    std::string want;
  } cases[] = {
      {{"en-US", "", "/", "zh-CN"}, "en-US"},
      {{"", "en-us.nas.local:40100", "/", ""}, "en-US"},
      {{"", "", "/zh-CN/list", ""}, "zh-CN"},
      {{"", "", "/", "en-GB,en;q=0.8"}, "en-US"},
      {{"", "", "/", ""}, "de-DE"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestLanguageOf(c.req), c.want);
  // Cleared before the delete so that the global never points at a freed controller.
  Controller = nullptr;
  delete ctl;
}

}  // namespace
}  // namespace tvl::sdk::localize
