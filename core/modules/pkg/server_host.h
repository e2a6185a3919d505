// TvlServerHost: the holder of the core server's generated configuration and of the
// route list of its "tvl" group.
//
//   pkg::TvlServerHost::Options o;
//   o.settings = settings;                          // listen addresses, AES key
//   o.loader = [&](const std::string& cfg) { return modserver.Load(cfg); };
//   o.apps = [&] { return os_client.AllApps(); };   // preset apps first
//   auto host = pkg::TvlServerHost::Init(std::move(o));  // writes the file, loads nothing
//   host->AddSubRoute({dav_route});                 // reloads the running server
//
// Every change of the route list and the load that follows it run under one mutex.
// A change that fails to load leaves the running configuration, the route list and
// the file as they were. `ServerReloading` is set only while a load that really
// changes something is under way; a failed or unchanged load clears it, and the
// core module's clean-up clears it after a successful switch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "core/modules/pkg/route.h"

namespace tvl::core::pkg {

class TvlServerHost {
 public:
  // Loads a whole configuration (JSON text) into the running server in-process.
  using Loader = std::function<Status(const std::string& config)>;
  // The preset apps, then the normally installed apps; empty when unknown.
  using AppLister = std::function<std::vector<AppEntry>()>;

  struct Options {
    HostSettings settings;
    Loader loader;     // unset: nothing runs yet; loads succeed without effect
    AppLister apps;    // unset: no apps
    std::string config_file;  // host path; default RootPath(kConfigFile)
  };

  // Ensures the configuration folder, builds routes 1 to 6 with the app routes, and
  // writes the whole configuration (mode 0600: it holds the request key) without
  // loading it. Errors of the write are returned; the host is usable regardless.
  static std::unique_ptr<TvlServerHost> Init(Options o, Status* write_status = nullptr);

  // Replaces (or adds) the groups of `rs`: other routes keep their order, the given
  // ones follow in the given order. Refuses any group beginning "tvl-sub-" before
  // changing anything. Returns the load's error.
  Status AddSubRoute(const std::vector<Route>& rs);
  // Removes the groups of `rs`. The same refusal.
  Status DelSubRoute(const std::vector<Route>& rs);
  // Rebuilds the app sub-route of "tvl-sub-miniapp" from the app lists; with
  // noReload the server is not asked to load. An empty list changes nothing.
  void ReloadAppSubRoute(bool noReload);
  // Writes `config` and loads it, unless it equals the configuration loaded last.
  // On failure the file is put back to what it held.
  Status Reload(const nlohmann::json& config);

  std::vector<Route> Routes() const;
  nlohmann::json Config() const;  // the whole configuration of the current routes
  const std::string& ConfigFile() const { return file_; }

  // Set just before a real load; the clean-up of the replaced core module clears it.
  std::atomic<bool> ServerReloading{false};

 private:
  explicit TvlServerHost(Options o);
  // Under mu_: swap in `next`, reload, and roll back on failure.
  Status ApplyLocked(std::vector<Route> next);
  Status ReloadLocked(const nlohmann::json& config);

  Options opts_;
  std::string file_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  // The configuration the server runs: the one Init wrote (the server starts from
  // that file), then each one loaded.
  nlohmann::json loaded_;
};

// The refusal returned for routes of the core's own groups.
Error RuleError();

// The process's host: set once the program has made it (null before, and again when
// cleared); read from any thread.
void SetProcessHost(TvlServerHost* host);
TvlServerHost* ProcessHost();

}  // namespace tvl::core::pkg
