// The short-video app's message catalogue: "locales/<lang>.yaml" for zh-CN, en-US,
// de-DE and ja-JP, built into the program, with the reply texts of its routes and the
// descriptions of its file-event preferences.
#pragma once

#include <string>
#include <string_view>

#include "common/localize/localize.h"

namespace tvl::clipfeed::i18n {

inline constexpr std::string_view kPattern = "locales/*.yaml";
inline constexpr std::string_view kParamErr = "error.param_err";
inline constexpr std::string_view kOperationFail = "error.operation_fail";
inline constexpr std::string_view kQueryDataFail = "error.query_data_fail";
inline constexpr std::string_view kUploadEvent = "event.upload_event";
inline constexpr std::string_view kDeleteEvent = "event.delete_event";

// The built-in catalogue files (path and text).
const tvl::localize::FileTree& Catalogues();

// Makes the SDK's localizer and loads the catalogues into it; a failed load is logged
// as "localize init LoadFS err: ..." and the app goes on. Call once, on the main
// thread, before serving.
void Init();

// The text of `key` in `lang` (the key itself before Init).
std::string Tr(std::string_view lang, std::string_view key);
// The text of `key` in the localizer's default language (the key itself before Init).
std::string TrDefault(std::string_view key);

}  // namespace tvl::clipfeed::i18n
