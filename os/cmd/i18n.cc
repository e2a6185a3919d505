/*
 * Ties requests to the shared localize controller, which InitCatalogues fills with texts. While no
 * controller exists, RequestLanguage gives the fallback language and Translate the bare key, so
 * both can be called before initialization.
 */
#include "os/cmd/i18n.h"

#include "common/localize/localize.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::cmd {

std::string RequestLanguage(web::Context& ctx) {
  const localize::ControllerInstance* c = localize::Controller;
  if (c == nullptr) return std::string(localize::kFallbackLang);
  std::string query = ctx.Query(localize::kLangQueryParam);
  std::string host = ctx.Header("Host");
  std::string accept = ctx.Header("Accept-Language");
  return c->RequestLanguage({query, host, ctx.Path(), accept});
}

std::string Translate(std::string_view lang, std::string_view key) {
  const localize::ControllerInstance* c = localize::Controller;
  if (c == nullptr) return std::string(key);
  return c->Tr(lang, key);
}

void InitCatalogues() {
  localize::ControllerInstance* c = localize::Controller ? localize::Controller : localize::NewInstance();
  for (const localize::FileTree* tree : {&localize::EmbeddedCatalogues(), &ServiceCatalogues()}) {
    // A failed load does not end the loop, so trouble in the common catalogues does not keep the
    // service's own from loading.
    if (auto st = c->LoadFS(*tree, localize::kCataloguePattern, localize::kSystemLangs); !st) {
      TVL_LOGE("localize init LoadFS err: {}", st.error().Text());
    }
  }
}

}  // namespace tvl::cmd
