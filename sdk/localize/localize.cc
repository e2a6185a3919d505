/*
 * Keeps one controller for the process and forwards text lookups to the i18n engine inside it.
 * NewInstance takes the default language from the environment, and LoadFS then settles it on a
 * language that has catalogues. The free Tr and TrDefault use that controller and give the key
 * back when there is none.
 */
#include "sdk/localize/localize.h"

#include <cstdlib>
#include <string>

#include "sdk/log/log.h"

namespace tvl::sdk::localize {

ControllerInstance::ControllerInstance(std::string default_lang)
    : default_lang_(default_lang.empty() ? std::string(kFallbackLang) : std::move(default_lang)) {
  holder_.SetDefaultLang(default_lang_);
}

Status ControllerInstance::LoadFS(const FileTree& fs, std::string_view pattern,
                                  const std::vector<std::string>& langs) {
  // Matching comes after loading because it can only find loaded languages; a failed load leaves
  // the engine's default as it was set.
  if (auto st = holder_.LoadFS(fs, pattern, langs); !st) return st;
  // "LANG" may name a language in another spelling ("en_US", "en"): the loaded
  // language it matches. One without catalogues would show keys instead of texts:
  // then the system's own default, "zh-CN".
  std::string matched = holder_.MatchLanguage(default_lang_);
  // Only the engine gets the match: DefaultLang() keeps the configured spelling, such as "en_US"
  // when the engine uses "en-US".
  holder_.SetDefaultLang(matched.empty() ? std::string(kFallbackLang) : matched);
  return Ok();
}

std::string ControllerInstance::Tr(std::string_view lang, std::string_view key,
                                   const std::vector<std::string>& args) const {
  return holder_.Tr(lang, key, args);
}

std::string ControllerInstance::TrDefault(std::string_view key, const std::vector<std::string>& args) const {
  return holder_.TrDefault(key, args);
}

std::string ControllerInstance::TrError(std::string_view lang, const Error& e) const {
  return holder_.TrError(lang, e);
}

ControllerInstance* NewInstance() {
  // getenv needs a terminated C string, which a string_view does not promise.
  const char* lang = std::getenv(std::string(kEnvLang).c_str());
  auto* c = new ControllerInstance(lang ? lang : "");
  Controller = c;
  return c;
}

void InitAppCatalogues(const FileTree& files, std::string_view pattern) {
  auto* c = NewInstance();
  // NewInstance has already published the controller, so lookups go through it even when this load
  // fails.
  if (auto st = c->LoadFS(files, pattern, {"zh-CN", "en-US", "de-DE", "ja-JP"}); !st)
    log::Errorf("localize init LoadFS err: {}", st.error().Text());
}

std::string Tr(std::string_view lang, std::string_view key) {
  if (Controller == nullptr) return std::string(key);
  return Controller->Tr(lang, key);
}

std::string TrDefault(std::string_view key) {
  if (Controller == nullptr) return std::string(key);
  return Controller->TrDefault(key);
}

}  // namespace tvl::sdk::localize
