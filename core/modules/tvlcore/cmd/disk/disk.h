// The disk routes that the core answers itself: the disk list, and the creation of a
// storage pool, which on a new appliance (mode 2) starts the core's application layer
// and announces every user on the core's bus.
//
// Replies: "A00200" "ok"; "A00500" with the OS service's msg when it refuses;
// "A00400" with the translated parameter error for a body that is not a pool request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"

namespace tvl::core::disk {

// What the pool creation reaches outside the OS call; each unset member takes the
// program's own.
struct Env {
  std::function<osconst::Mode()> mode;                      // the mode listener, else the mode file
  std::function<std::vector<std::string>()> list_usernames;  // the OS service; empty on failure
  std::function<void(std::vector<std::string>)> start_application;  // application::StartApplicationFor
  std::function<std::string()> admin_user;                   // the verifier's administrator, "" none
  // "user_register" to "tarvelleCoreConsumer" on the core's bus (coreasync).
  std::function<Status(const coreasync::RegisterUserEvent&)> publish;
};
// Set before serving (tests replace it).
void SetEnv(Env env);

// GET /tvl/disk/info: the OS service's disk list (null when it sent none).
void GetDiskInfo(web::Context& ctx);

// POST /tvl/disk/pool/create
void CreateStoragePool(web::Context& ctx);

// The first pool moved a new appliance into normal mode (through this route, or
// straight through the OS service): the core's own layer starts and every user gets
// the core's data of a new account. Acts once until the mode is initial (2) again,
// whoever calls first; later calls do nothing.
void AfterFirstPool();
// Follows the mode: a change from initial (2) to normal (3) calls AfterFirstPool, a
// change back to initial makes it act again. Registered once on the mode listener.
void WatchModeForFirstPool(osentity::SystemModeListener& listener);

}  // namespace tvl::core::disk
