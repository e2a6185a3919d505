/*
 * Feeds the built-in catalogues to a localize controller and looks up texts through the
 * process-wide controller, if one is set.
 */
#include "tarveapt/i18n/i18n.h"

#include <string>

namespace tvl::kup::i18n {

Status Load(localize::ControllerInstance& c) { return c.LoadFS(Catalogues(), kPattern, localize::kSystemLangs); }

std::string TrDefault(std::string_view key, const std::vector<std::string>& args) {
  if (localize::Controller == nullptr) return std::string(key);
  return localize::Controller->TrDefault(key, args);
}

}  // namespace tvl::kup::i18n
