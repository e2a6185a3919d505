// The app SDK's localizer: one process-wide controller over the system's i18n engine
// (common/localize), whose default language is the app's "LANG" rather than the
// device's locale file.
//
//   auto* c = tvl::sdk::localize::NewInstance();                 // default: "LANG" or "zh-CN"
//   if (auto st = c->LoadFS(MyCatalogues(), "locales/*.yaml", {"zh-CN", "en-US", "de-DE", "ja-JP"}); !st)
//     tvl::sdk::log::Errorf("localize init LoadFS err: {}", st.error().Text());
//   std::string text = c->Tr(tvl::sdk::localize::RequestLanguageOf(ctx), "error.param_err");
//
// The request's language comes from the URL parameter "lang", a language label in front
// of the host name, a language path prefix, then "Accept-Language"; else the default.
// A key without a text gives the key itself and the plain log line "[WARN] I18n key not
// exist: langInput=... langMatched=... key=...". Set up on the main thread before
// serving; read from any thread afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/localize/localize.h"
#include "common/tvlerrors/error.h"

namespace tvl::sdk::localize {

using FileTree = tvl::localize::FileTree;
inline constexpr std::string_view kEnvLang = "LANG";
inline constexpr std::string_view kFallbackLang = "zh-CN";

class ControllerInstance {
 public:
  // `default_lang` empty: "zh-CN".
  explicit ControllerInstance(std::string default_lang);

  // Loads the catalogue files of `fs` that match `pattern` ("locales/*.yaml") for
  // the languages listed (a file belongs to the language its name or folder names);
  // on success the engine's default language becomes the controller's (the loaded
  // language it names; "zh-CN" when it names none that was loaded). Errors:
  // unparsable YAML, no file matched.
  Status LoadFS(const FileTree& fs, std::string_view pattern, const std::vector<std::string>& langs);

  std::string Tr(std::string_view lang, std::string_view key, const std::vector<std::string>& args = {}) const;
  std::string TrDefault(std::string_view key, const std::vector<std::string>& args = {}) const;
  // An i18n error's text in `lang`; a plain error's own text.
  std::string TrError(std::string_view lang, const Error& e) const;

  const std::string& DefaultLang() const { return default_lang_; }
  // The i18n engine.
  const tvl::localize::ControllerInstance& Engine() const { return holder_; }

 private:
  tvl::localize::ControllerInstance holder_;
  std::string default_lang_;
};

// The process's controller; set by NewInstance.
inline ControllerInstance* Controller = nullptr;

// Makes the process's controller with "LANG" as its default language ("zh-CN" when
// unset or empty) and stores it in Controller. The controller lives until exit.
ControllerInstance* NewInstance();

// An app's own catalogue: NewInstance, then LoadFS of the files of `files` that match
// `pattern` for zh-CN, en-US, de-DE and ja-JP; a failed load is logged as "localize
// init LoadFS err: ..." and the app goes on. Call once, on the main thread, before
// serving.
void InitAppCatalogues(const FileTree& files, std::string_view pattern);

// The text of `key` in `lang` / in the default language through the process's
// controller; the key itself without one.
std::string Tr(std::string_view lang, std::string_view key);
std::string TrDefault(std::string_view key);

// The language of a request (the web layer's Context or any type with Query, Header
// and Path) through the process's controller; "zh-CN" without one.
template <tvl::localize::LangRequest Ctx>
std::string RequestLanguageOf(const Ctx& c) {
  if (Controller == nullptr) return std::string(kFallbackLang);
  return tvl::localize::RequestLanguageWith(Controller->Engine(), c);
}

}  // namespace tvl::sdk::localize
