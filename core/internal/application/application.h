// The core's application layer: started by the core module's first provisioning in
// normal mode, it opens the database pool with the system tables and the tables of
// every space (each user's main and private space and the common group space).
//
//   application::InitApplication({});     // returns at once; the work runs apart
//   ...
//   application::DestroyApplication();    // stops a start still waiting, then ends
//
// The spaces come from the OS service's user list. While the OS service does not
// answer, the list is asked again every `retry` instead of starting with no spaces
// (a space missing from the start would only be made at its first use). A start
// acts once until DestroyApplication; a later InitApplication starts again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::application {

using UGN = osentity::UserGroupNamespace;

struct Env {
  // The system mode; unset: the mode file.
  std::function<osconst::Mode()> mode;
  // Every user name; unset: the OS service (GET /os/user/name/list).
  std::function<Result<std::vector<std::string>>()> list_usernames;
  // Opens the pool and makes the tables; unset: the core's pool, system and spaces.
  std::function<void(const std::vector<UGN>&)> init_pool;
  // Mounts again the stored mounts of the spaces; started in the background beside the
  // pool once the spaces are known. Unset: nothing is mounted.
  std::function<void(const std::vector<UGN>&)> init_mounts;
  std::chrono::milliseconds retry{std::chrono::seconds(5)};
};

// The spaces of the given users: the common group space, then each user's main and
// private space, in the users' order.
std::vector<UGN> SpacesOf(const std::vector<std::string>& users);

// In normal mode, starts the application layer on its own thread and returns; in any
// other mode does nothing. A second call before DestroyApplication does nothing.
void InitApplication(Env env);

// Stops a start that is still waiting for the user list (waiting for one under way
// to end), so nothing opens after the services close. Safe to call at any time.
void DestroyApplication();

// True from a start that acted until DestroyApplication.
bool ApplicationStarted();

}  // namespace tvl::core::application
