/*
 * Hands the app's catalogues to the SDK's localizer and forwards each lookup to it, holding no
 * state of its own.
 */
#include "apps/clipfeed/i18n/i18n.h"

#include "sdk/localize/localize.h"

namespace tvl::clipfeed::i18n {

void Init() { sdk::localize::InitAppCatalogues(Catalogues(), kPattern); }

std::string Tr(std::string_view lang, std::string_view key) { return sdk::localize::Tr(lang, key); }

std::string TrDefault(std::string_view key) { return sdk::localize::TrDefault(key); }

}  // namespace tvl::clipfeed::i18n
