/*
 * Keeps factories of handler and matcher modules by full name, and builds, provisions and
 * validates instances from JSON settings. NewHandler and NewMatcher put each instance on the list
 * in the ProvisionContext and report a failed step as an error value. CleanupAll and DiscardAll
 * walk such a list backwards, so that a module is finished before those created ahead of it.
 */
#include "common/web/modserver/module.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "common/log/log.h"

namespace tvl::web::modserver {

// A std::exception from one module is logged and the walk goes on, so the rest still get their
// Cleanup. Clearing drops only the list's references: a module held elsewhere lives on, and a
// second call finds nothing to do.
void Instances::CleanupAll() {
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    try {
      (*it)->Cleanup();
    } catch (const std::exception& e) {
      TVL_LOGE("module clean-up: {}", e.what());
    }
  }
  all.clear();
}

void Instances::DiscardAll() {
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    try {
      (*it)->Discard();
    } catch (const std::exception& e) {
      TVL_LOGE("module discard: {}", e.what());
    }
  }
  all.clear();
}

// The bare prefix without a module name and an empty factory are refused as well.
void Registry::Handler(std::string full_name, std::function<std::unique_ptr<modserver::Handler>()> ctor) {
  if (!full_name.starts_with(kHandlerNamespace) || full_name.size() == kHandlerNamespace.size() || !ctor)
    throw std::logic_error("handler module outside \"http.handlers.\": " + full_name);
  // emplace leaves an existing entry alone, so the first registration stays in place when this
  // throws.
  if (!handlers_.emplace(full_name, std::move(ctor)).second)
    throw std::logic_error("module registered twice: " + full_name);
}

void Registry::Matcher(std::string full_name, std::function<std::unique_ptr<modserver::Matcher>()> ctor) {
  if (!full_name.starts_with(kMatcherNamespace) || full_name.size() == kMatcherNamespace.size() || !ctor)
    throw std::logic_error("matcher module outside \"http.matchers.\": " + full_name);
  if (!matchers_.emplace(full_name, std::move(ctor)).second)
    throw std::logic_error("module registered twice: " + full_name);
}

Result<std::shared_ptr<modserver::Handler>> Registry::NewHandler(const nlohmann::json& settings,
                                                                 ProvisionContext& pc) const {
  if (!settings.is_object() || !settings.contains("handler") || !settings["handler"].is_string())
    return Err("handler: \"handler\" must name a module");
  std::string name = settings["handler"].get<std::string>();
  // Settings carry the short name and the map the full one, so "authentication" is looked up with
  // the namespace in front.
  auto it = handlers_.find(std::string(kHandlerNamespace) + name);
  if (it == handlers_.end()) return Err(fmt::format("unknown module \"{}{}\"", kHandlerNamespace, name));
  std::shared_ptr<modserver::Handler> h = it->second();
  // Joins the load before provisioning: a half-provisioned module is cleaned up too.
  pc.instances.all.push_back(h);
  try {
    // Validate runs only after a successful Provision. On an error the instance stays in
    // pc.instances, for the owner of that list to finish.
    if (auto st = h->Provision(settings, pc); !st) return Err(fmt::format("{}: {}", name, st.error().msg));
    if (auto st = h->Validate(); !st) return Err(fmt::format("{}: {}", name, st.error().msg));
  } catch (const std::exception& e) {
    return Err(fmt::format("{}: {}", name, e.what()));
  }
  return h;
}

Result<std::shared_ptr<modserver::Matcher>> Registry::NewMatcher(const std::string& key,
                                                                 const nlohmann::json& settings,
                                                                 ProvisionContext& pc) const {
  auto it = matchers_.find(std::string(kMatcherNamespace) + key);
  if (it == matchers_.end()) return Err(fmt::format("unknown module \"{}{}\"", kMatcherNamespace, key));
  std::shared_ptr<modserver::Matcher> m = it->second();
  // Listed before Provision, so a module that Provision creates with the same context comes later
  // in the list and is cleaned up first.
  pc.instances.all.push_back(m);
  try {
    // The settings are passed on whatever their JSON type, so each matcher has to check their
    // shape itself.
    if (auto st = m->Provision(settings, pc); !st) return Err(fmt::format("matcher {}: {}", key, st.error().msg));
    if (auto st = m->Validate(); !st) return Err(fmt::format("matcher {}: {}", key, st.error().msg));
  } catch (const std::exception& e) {
    return Err(fmt::format("matcher {}: {}", key, e.what()));
  }
  return m;
}

// Gives full names, prefix included, with the handlers ahead of the matchers.
std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : handlers_) out.push_back(k);
  for (const auto& [k, v] : matchers_) out.push_back(k);
  return out;
}

}  // namespace tvl::web::modserver
