/*
 * Checks the exact text of both reply keys in four languages, through Tr after a single Init.
 */
#include <gtest/gtest.h>

#include <string>

#include "apps/pagewell/i18n/i18n.h"

namespace tvl::pagewell::i18n {
namespace {

TEST(PagewellCatalogues, BothReplyTextsInEveryLanguage) {
  Init();
  struct Case {
    const char* lang;
    std::string_view key;
    const char* text;
  } cases[] = {
      {"zh-CN", kParamErr, "参数错误"},        {"zh-CN", kOperationFail, "操作失败"},
      {"en-US", kParamErr, "Parameter error"}, {"en-US", kOperationFail, "Operation failed"},
      {"de-DE", kParamErr, "Parameterfehler"}, {"de-DE", kOperationFail, "Operation fehlgeschlagen"},
      {"ja-JP", kParamErr, "パラメータエラー"}, {"ja-JP", kOperationFail, "操作失敗"},
  };
  for (const auto& c : cases) {
    // Names the language and key in a failure message, since the eight cases share one assertion.
    SCOPED_TRACE(std::string(c.lang) + " " + std::string(c.key));
    EXPECT_EQ(Tr(c.lang, c.key), c.text);
  }
}

}  // namespace
}  // namespace tvl::pagewell::i18n
