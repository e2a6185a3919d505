// The OS API's request language and message translation, on the common localize
// holder.
#pragma once

#include <string>
#include <string_view>

#include "common/localize/localize.h"
#include "common/web/context.h"

namespace tvl::cmd {

// The language of a request ("lang" parameter, host label or path prefix,
// "Accept-Language", else the device default).
std::string RequestLanguage(web::Context& ctx);
// The text of key in lang; the key itself when the language lacks it.
std::string Translate(std::string_view lang, std::string_view key);

}  // namespace tvl::cmd

namespace tvl::cmd {
// The service's own catalogues ("locales/<lang>/tarvelleos_<lang>.yaml"), built in.
const localize::FileTree& ServiceCatalogues();
// Loads the common and then the service's catalogues (the service's texts win) into
// the common localize holder; a load failure is logged ("localize init LoadFS err:
// ...") and keys stay untranslated.
void InitCatalogues();
}  // namespace tvl::cmd
