#include "apps/clipfeed/i18n/i18n.h"

#include "sdk/localize/localize.h"
#include "sdk/log/log.h"

namespace tvl::clipfeed::i18n {

void Init() {
  auto* c = sdk::localize::NewInstance();
  if (auto st = c->LoadFS(Catalogues(), kPattern, {"zh-CN", "en-US", "de-DE", "ja-JP"}); !st)
    sdk::log::Errorf("localize init LoadFS err: {}", st.error().Text());
}

std::string Tr(std::string_view lang, std::string_view key) {
  if (sdk::localize::Controller == nullptr) return std::string(key);
  return sdk::localize::Controller->Tr(lang, key);
}

std::string TrDefault(std::string_view key) {
  if (sdk::localize::Controller == nullptr) return std::string(key);
  return sdk::localize::Controller->TrDefault(key);
}

}  // namespace tvl::clipfeed::i18n
