// Routes as data: named modules that register their routes from a JSON value.
//
// A program registers its module kinds once at start-up; a configuration lists the
// modules to mount, in order, each with its own settings:
//
//   web::ModuleRegistry reg;
//   reg.Register("static", [](const nlohmann::json& cfg, web::App& app) -> Status {
//     if (!cfg.contains("root")) return Err("static: \"root\" is required");
//     app.GET("/files/*path", ...);
//     return Ok();
//   });
//   auto app = reg.Build(config);              // a whole new application
//   if (app) server.SetApp(*app);              // swapped in atomically
//
// A reload builds a new application from the new configuration and swaps it in
// with Server::SetApp: requests that started on the old one finish there, new ones
// use the new one; when the build fails, nothing changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"

namespace tvl::web {

// Registers a module's routes on app from its settings. An error means the
// settings are unusable; the application being built is then thrown away. A route
// registered twice throws std::logic_error, which Build reports as an error too.
using ModuleFactory = std::function<Status(const nlohmann::json& config, App& app)>;

// Module kinds by name. Register before building; Build is then thread-safe.
class ModuleRegistry {
 public:
  // Adds a module kind. A name registered twice throws std::logic_error (a
  // programming error found at start-up).
  void Register(std::string name, ModuleFactory factory);
  bool Has(const std::string& name) const { return factories_.count(name) > 0; }

  // Builds a new application: `base` first (global middleware, recovery, not-found;
  // may be empty), then every module of `config`, an array of
  // {"module": "<name>", "config": <any JSON, default null>} in order. Errors name
  // the entry: not an array, an entry without a known "module", a factory's error,
  // two modules registering one route.
  Result<std::shared_ptr<App>> Build(const nlohmann::json& config,
                                     const std::function<void(App&)>& base = {}) const;

 private:
  std::map<std::string, ModuleFactory, std::less<>> factories_;
};

}  // namespace tvl::web
