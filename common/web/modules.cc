/*
 * Keeps module factories by name and runs those a JSON array lists, in order, against one new App.
 * The first bad entry ends the build with an error naming its index, and the half-built App is
 * dropped with its last pointer.
 */
#include "common/web/modules.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tvl::web {

void ModuleRegistry::Register(std::string name, ModuleFactory factory) {
  if (name.empty() || !factory) throw std::logic_error("module without a name or factory");
  if (!factories_.emplace(name, std::move(factory)).second) throw std::logic_error("module registered twice: " + name);
}

Result<std::shared_ptr<App>> ModuleRegistry::Build(const nlohmann::json& config,
                                                   const std::function<void(App&)>& base) const {
  if (!config.is_array()) return Err("modules: the configuration must be an array");
  auto app = std::make_shared<App>();
  // Runs outside the try below, so an exception from base reaches the caller instead of becoming
  // an error.
  if (base) base(*app);
  for (size_t i = 0; i < config.size(); ++i) {
    const auto& entry = config[i];
    if (!entry.is_object() || !entry.contains("module") || !entry["module"].is_string())
      return Err(fmt::format("modules[{}]: \"module\" must name a module", i));
    const std::string name = entry["module"].get<std::string>();
    auto it = factories_.find(name);
    if (it == factories_.end()) return Err(fmt::format("modules[{}]: unknown module \"{}\"", i, name));
    // Static, so cfg can refer to it without a copy when an entry has no "config".
    static const nlohmann::json kNull;
    const nlohmann::json& cfg = entry.contains("config") ? entry["config"] : kNull;
    try {
      if (auto st = it->second(cfg, *app); !st) return Err(fmt::format("modules[{}] {}: {}", i, name, st.error().msg));
    } catch (const std::exception& e) {
      return Err(fmt::format("modules[{}] {}: {}", i, name, e.what()));
    }
  }
  return app;
}

}  // namespace tvl::web
