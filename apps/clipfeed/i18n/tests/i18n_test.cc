/*
 * Loads the catalogues and checks the exact text of five keys in four languages, so a key missing
 * from one language or a changed wording fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "apps/clipfeed/i18n/i18n.h"

namespace tvl::clipfeed::i18n {
namespace {

TEST(ClipfeedCatalogues, EveryKeyInEveryLanguage) {
  // Needed first: until then Tr returns the key itself, and each comparison below would fail.
  Init();
  struct Case {
    const char* lang;
    std::string_view key;
    const char* text;
  } cases[] = {
      {"zh-CN", kParamErr, "参数错误"},
      {"zh-CN", kOperationFail, "操作失败"},
      {"zh-CN", kQueryDataFail, "数据查询失败"},
      {"zh-CN", kUploadEvent, "短视频识别"},
      {"zh-CN", kDeleteEvent, "短视频删除"},
      {"en-US", kParamErr, "Parameter error"},
      {"en-US", kOperationFail, "Operation failed"},
      {"en-US", kQueryDataFail, "Data query failed"},
      {"en-US", kUploadEvent, "Short Video Recognition"},
      {"en-US", kDeleteEvent, "Short Video Deletion"},
      {"de-DE", kParamErr, "Parameterfehler"},
      {"de-DE", kOperationFail, "Operation fehlgeschlagen"},
      {"de-DE", kQueryDataFail, "Datenabfrage fehlgeschlagen"},
      {"de-DE", kUploadEvent, "Kurzvideo-Erkennung"},
      {"de-DE", kDeleteEvent, "Kurzvideo-Löschung"},
      {"ja-JP", kParamErr, "パラメータエラー"},
      {"ja-JP", kOperationFail, "操作失敗"},
      {"ja-JP", kQueryDataFail, "データクエリ失敗"},
      {"ja-JP", kUploadEvent, "ショートビデオ認識"},
      {"ja-JP", kDeleteEvent, "ショートビデオ削除"},
  };
  for (const auto& c : cases) {
    // Names the language and key in a failure, since the texts alone may not show which entry is
    // wrong, and the loop goes on to the rest.
    SCOPED_TRACE(std::string(c.lang) + " " + std::string(c.key));
    EXPECT_EQ(Tr(c.lang, c.key), c.text);
  }
}

}  // namespace
}  // namespace tvl::clipfeed::i18n
