// The download manager: the core's one connection to the download daemon (aria2, the
// systemd unit "aria2"), the table "tarve_download_task" of which space owns which
// daemon download and where its files go, and the reactions to the daemon's
// notifications (status, moving finished files into place, follow-up downloads,
// stopped downloads dropped).
//
//   env.background.push_back([](auto&) { aria2::InitAria2Client(); });  // start-up
//   auto c = aria2::Aria2Client();          // nullptr until connected
//   aria2::CloseAria2Client();              // the application layer's end
//
// The daemon listens on 127.0.0.1 at the "rpc-listen-port" of its configuration file
// /etc/aria2/aria2.conf (under the sandbox root), which also holds its "rpc-secret";
// the core keeps no secret of its own and never logs it. The client reconnects by
// itself after the daemon restarts, and the records are checked against the daemon
// again each time it is back.
//
// Rows are found per space by group name and namespace: every member of the group
// space sees the same downloads (their rows carry the user name "group").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/internal/model/sysmodel/sysmodel.h"
#include "core/internal/rdb/rdb.h"
#include "skiff/rpc/rpc.h"

namespace tvl::core::aria2 {

using UGN = osentity::UserGroupNamespace;
using sysmodel::DownloadTask;

inline constexpr std::string_view kUnit = "aria2";
inline constexpr std::string_view kConfPath = "/etc/aria2/aria2.conf";
inline constexpr int kDefaultRPCPort = 40800;
inline constexpr std::chrono::seconds kCallTimeout{3};
inline constexpr std::chrono::minutes kGidCacheLife{30};
// The daemon's lists are read in pages of this many entries.
inline constexpr int64_t kPage = 1000;

// Row statuses.
inline constexpr int16_t kStatusActive = 1;
inline constexpr int16_t kStatusPaused = 2;
// Finished, but an entry could not be moved: it stays in the kept temporary folder.
inline constexpr int16_t kStatusFailed = 3;
inline constexpr int16_t kStatusComplete = 4;

// The daemon's address and secret from its configuration file (RootPath applied);
// an error when the file cannot be read or holds no secret.
struct DaemonConf {
  int port = kDefaultRPCPort;
  std::string secret;
};
Result<DaemonConf> ReadDaemonConf(const std::string& path);

struct Env {
  // The unit's property ("ActiveState", "SubState"); default `systemctl show -p P
  // --value aria2`.
  std::function<std::string(const std::string& property)> unit_property;
  // The configuration file; default RootPath("/etc/aria2/aria2.conf").
  std::string conf_path;
  // The pause between rounds while the daemon is not there yet: the first, doubled up
  // to the last.
  std::chrono::milliseconds round_first{1000};
  std::chrono::milliseconds round_max{10000};
  // Passed to the client (its reconnect pauses).
  skiff::rpc::Options client;
};

// Waits for the unit and connects, then checks the records against the daemon once on
// a background task. While the unit is starting (or running without the daemon
// answering yet) it tries again with a growing pause; "failed" or "inactive" gives up
// ("Aria2 server failed to start, client not connected"), so does a unit that is
// active but not running ("Aria2 server exit, client not connected"). Returns when
// connected, given up, or stopped by CloseAria2Client.
void InitAria2Client(Env env = {});
// Stops a waiting InitAria2Client and closes the client when one is set.
void CloseAria2Client();
// The connected client; nullptr before InitAria2Client connected and after Close.
std::shared_ptr<skiff::rpc::Client> Aria2Client();
// Puts a client in place of the connected one (tests); nullptr clears it.
void SetClientForTest(std::shared_ptr<skiff::rpc::Client> c);
// The notifier the connecting task hands to the client.
skiff::rpc::Notifier& Notifier();

// The pool the table operations use; the core's by default (tests set their own).
void SetPool(rdb::PoolI* pool);

// The owner columns of a new row: the request's triple, with the user name "group"
// in the group space.
UGN RowOwner(const UGN& ugn);

// ---- the table -----------------------------------------------------------------

// The gids of the space of `ugn` (cached for 30 minutes under "download_" + group
// name + "_" + namespace; a failed read is cached empty like any other).
std::vector<std::string> GetDownloadTaskByUser(const UGN& ugn);
// The same list as the cache keeps it, shared and with a set for lookups.
struct GidSet {
  std::vector<std::string> list;
  std::unordered_set<std::string> set;
};
std::shared_ptr<const GidSet> GidsOfSpace(const UGN& ugn);
// The rows whose gid is one of `gids`.
std::vector<DownloadTask> GetDownloadTaskByGids(const std::vector<std::string>& gids);
// The row of `gid` when it belongs to the space of `ugn`.
std::optional<DownloadTask> GetDownloadTaskOfSpace(const UGN& ugn, const std::string& gid);
Status CreateDownloadTask(DownloadTask row);
// One statement for a non-empty list.
Status CreateDownloadTasks(std::vector<DownloadTask> rows);
Status RemoveDownloadTaskByGid(const UGN& ugn, const std::string& gid);
// The status of these rows, unless they finished (complete, or failed to move): a
// start or pause notice handled after the completion does not undo it.
void UpdateTaskStatus(const std::vector<std::string>& gids, int16_t status);
// Force-removes every download of the table in the daemon (nothing without a client).
void RemoveAllDownloadTask();
// Force-removes these downloads in the daemon, then deletes their rows (an account
// closing).
void RemoveDownloadGids(const std::vector<std::string>& gids);
// Deletes the rows whose download the daemon no longer knows (every page of its
// active, waiting and stopped lists); an error only when a daemon call failed.
Status CheckDBConsistencyWithAria2();

// ---- completion --------------------------------------------------------------

// Moves the entries of a finished download from its temporary folder into its target
// folder (made when missing; control files ".aria2" left behind), only the names of
// `only` when it is not empty (the download's own entries in a folder it shares with
// follow-ups): a name already taken there gets a free one ("name (1).ext", ...), so
// nothing is overwritten. Gives the final paths of the moved entries (also in *moved);
// an entry that could not be moved is an error, and it stays where it was.
Result<std::vector<std::string>> MoveCompleted(const std::string& tmp_dir, const std::string& dir,
                                               const std::set<std::string>& only, std::vector<std::string>* moved);

// Runs `hook` in each read of a space's gid list between its read from the table and
// its store in the cache (tests; set while no list is read).
void SetListReadHookForTest(std::function<void()> hook);

// Waits until every background task the notifications started has ended (tests).
void WaitIdleForTest();

// The application hooks for the device reset and account closing (main thread,
// before serving).
void InstallHooks();

}  // namespace tvl::core::aria2
