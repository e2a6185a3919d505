// The core server as an app of its own ("tarvellecore"): it hears about every file
// that leaves one of its spaces and removes what it kept of that file (its node row
// with the stored hashes, its cache folder); and it stores the level hashes it
// computes for the object-hash route.
//
//   coreevent::InitCoreApp(bus_conn);   // once the layer started and the bus is up
//   ...
//   coreevent::DestroyCoreApp();        // at shutdown: the file-event subscription ends
//
// Every name taken from an event (owner triple, pool) passes the one validator before
// it names a schema, a table or a folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/natsasync/bus.h"
#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/codes.h"
#include "common/tvlerrors/error.h"
#include "common/ufi/ufi.h"
#include "core/internal/rdb/rdb.h"
#include "sdk/ability/file_event_monitor.h"
#include "sdk/dto/dto.h"

namespace tvl::core::coreevent {

inline constexpr std::string_view kCoreAppCode = "tarvellecore";
inline constexpr std::string_view kKeyEventDesc = "message.event.clean_basic_file_info";
inline constexpr std::string_view kKeyUnsupportedStorage = "error.common.unsupported_storage_type";

// What the handlers reach outside; each unset member takes the program's own.
struct Env {
  rdb::PoolI* pool = nullptr;  // the core's pool
  // The level hash of the file's bytes (level "1", "2", else 3); unset: read through
  // the file's mount.
  std::function<Result<std::string>(const osentity::UserGroupNamespace&, const ufi::UFI&, const std::string& level)>
      compute;
};
// Replaces the hooks (tests); an empty Env puts the program's own back.
void SetEnv(Env env);

// The core's one file-event preference: every media type, files leaving a space
// (type 2), priority 3, described in the default language, handled by
// CleanBasicFileInfo.
sdk::ability::PreferOptions Preference();

// Registers the preference with the process-wide app (sdk::GetApp). Throws the
// SDK's StartupError when the OS service refuses it; nothing without an app.
void AddEvent();

// Removes the node row of the event's inode from the pool's node table of the event's
// space and the inode's cache folder of that space and pool. A UFI that does not
// parse, an owner triple or a pool name the system would not make answer 3 with the
// parameter error; a storage other than a pool answers 1 with the unsupported-storage
// text; otherwise 1 "ok", whatever the removal gave.
sdk::ability::ConsumeResult CleanBasicFileInfo(const sdk::dto::FileEvent& ev);

// The level hash of a pool file: the stored one of `detail` when it has one (nothing
// read or written), else a fresh one, stored in the node row of the file's inode.
// Level "1" is hash1, "2" hash2, anything else hash3.
Result<std::string> UpdateHash(const osentity::UserGroupNamespace& ugn, const ufi::UFI& u,
                               const osentity::TarveFileDetailInfoV2& detail, const std::string& level);

// Makes the core's app identity on `nc` and registers its preference, once per
// process (a later call does nothing, also after a failure). Runs on the caller's
// task; crashes (no app record from the OS service, a refused registration) are the
// caller's to catch (SafeGo).
void InitCoreApp(natsasync::Connection nc);
// Destroys the app identity when it was made (its subscription ends). An identity
// being made meanwhile is destroyed as soon as it is built.
void DestroyCoreApp();

}  // namespace tvl::core::coreevent
