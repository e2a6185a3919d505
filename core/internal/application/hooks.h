// Seams between the core's account and device steps and the subsystems that own what
// those steps must stop or remove: the LAN-share facade, the cameras and the download
// manager. Each subsystem fills its hooks once on the main thread before serving
// (CONVENTIONS.md: process-wide values are set before serving and read without locks
// afterwards); an empty hook means that subsystem is not built or not started, and the
// step that would call it is skipped.
//
//   // the share facade's start-up:
//   application::Hooks().share_close_user = [](const std::string& u) { return fs.CloseUser(u); };
//   // an account closing:
//   if (auto& h = application::Hooks().share_close_user) h(username);
//
// Tests set and clear hooks through ScopedHooks, which restores the earlier set.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::core::application {

struct HookSet {
  // The share facade: removes every virtual user of `username` and reloads the
  // affected services.
  std::function<Status(const std::string& username)> share_close_user;
  // The share facade: stops every LAN-share service and waits for all of them.
  std::function<void()> share_stop_all_srv;
  // The share facade: removes the generated configuration of every share type.
  std::function<void()> share_clean_all;
  // The cameras: stops every configured camera of these users' spaces and of the
  // group space; an empty list stops nothing.
  std::function<void(const std::vector<std::string>& usernames)> stop_all_camera;
  // The download manager: force-removes every download of the core's table in the
  // download daemon.
  std::function<void()> remove_all_download_task;
  // The download manager: force-removes these downloads (by daemon gid) in the
  // download daemon; errors are the daemon's and are not reported.
  std::function<void(const std::vector<std::string>& gids)> remove_download_gids;
};

// The process-wide hooks. Written on the main thread before serving (and by tests
// through ScopedHooks), read from any thread afterwards.
inline HookSet& Hooks() {
  static HookSet hooks;
  return hooks;
}

// Replaces the hooks for a scope and puts the earlier ones back at its end (tests).
class ScopedHooks {
 public:
  explicit ScopedHooks(HookSet set) : saved_(std::exchange(Hooks(), std::move(set))) {}
  ~ScopedHooks() { Hooks() = std::move(saved_); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  HookSet saved_;
};

}  // namespace tvl::core::application
