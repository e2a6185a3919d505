// The storage self-test bench (package sfsbench): a user prepares storages of a space
// with a test tree of random files and the list of their MD5 digests, then starts a
// run that copies the trees between every ordered pair of ready storages through the
// core server's own copy route and compares every copy with the list.
//
//   POST "/tvl/v2/bench/sfs/ready/fs/list"   GetCurrentReadyFS
//   POST "/tvl/v2/bench/sfs/prepare?ufi=..."  PrepareTestFile (returns when the tree is there)
//   POST "/tvl/v2/bench/sfs/do/test"          DoTest (answers at once; the run goes on)
//
// A run works in a folder of its own on each destination, "/.tarvelle-sfs-test-run/"
// and the run's id, so that the copies never meet data the run did not make; that
// folder alone is removed at the end. One preparation or run of a space at a time: a
// second one is refused while the first goes on. The sizes of the test tree and the
// wait for each copy task are settings (tests use small trees). The run's only
// output is the bench log (bench_log.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "common/web/headers.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::stratafs::sfsbench {

inline constexpr std::string_view kTestDir = "/.tarvelle-sfs-test";
inline constexpr std::string_view kCheckList = "/.tarvelle-sfs-test/md5sum.list";
inline constexpr std::string_view kDestDir = "/.tarvelle-sfs-test-dest";
inline constexpr std::string_view kRunRoot = "/.tarvelle-sfs-test-run";
inline constexpr std::string_view kCopyRoute = "/tvl/v2/fs/copy";

// The bench storage types, in the order the ready list gives them.
inline constexpr std::string_view kBenchTypes[] = {"raw-disk", "usb", "smb-client", "pool-meta", "pool-raw"};

inline constexpr std::string_view kErrNotMountType = "目前只测试挂载类型的FS";
inline constexpr std::string_view kErrVFSInit = "初始化VFS失败";
inline constexpr std::string_view kErrVFSData = "初始化VFS数据失败: ";
inline constexpr std::string_view kErrNoToken = "认证信息为空";
inline constexpr std::string_view kErrNoDevice = "设备信息为空";
inline constexpr std::string_view kErrNoReady = "当前未有就绪的存储";
inline constexpr std::string_view kErrBusy = "存储自测正在进行中";
inline constexpr std::string_view kErrTaskGet = "任务获取失败";
inline constexpr std::string_view kErrTaskStatus = "任务状态错误";
inline constexpr std::string_view kErrTaskWait = "任务等待超时";
inline constexpr std::string_view kErrLineFormat = "invalid line format, expected 'path,md5sum'";
inline constexpr std::string_view kErrNoRoom = "存储空间不足";

// By default a preparation leaves at least this share (in percent) of the storage
// free, beside everything it writes; a storage with less room is refused before
// anything is written.
inline constexpr int kKeepFreePercent = 10;

struct Settings {
  int64_t big_file_size = int64_t{1} << 30;     // f1, f2, d1f, d2f
  int64_t small_file_size = int64_t{10} << 20;  // files of the random subtrees
  int tree_limit = 200;                         // a subtree ends after limit+1 entries
  int depth_bound = 5;
  int file_bound = 5;
  int keep_free_percent = kKeepFreePercent;  // 0..100: the share of the storage a tree leaves free
  std::chrono::milliseconds poll{1000};         // between looks at a copy task
  std::chrono::milliseconds task_wait{std::chrono::hours(6)};  // for one copy task
  std::string core_url = "http://127.0.0.1:40100";  // the core server's own plain port

  // The defaults with the environment's overrides: TVL_SFS_BENCH_BIG_FILE_SIZE,
  // TVL_SFS_BENCH_SMALL_FILE_SIZE, TVL_SFS_BENCH_TREE_LIMIT,
  // TVL_SFS_BENCH_KEEP_FREE_PERCENT (numbers; the last at most 100),
  // TVL_SFS_BENCH_TASK_WAIT_MS, TVL_SFS_BENCH_POLL_MS, and the core's plain listen
  // address TVL_CORE_HTTP_LISTEN (an address on every interface is reached on
  // 127.0.0.1). A value that does not parse keeps the default.
  static Settings FromEnv();
};

// What the bench reaches outside (tests replace parts of it; unset parts take the
// defaults).
struct Env {
  std::optional<Settings> settings;  // unset: Settings::FromEnv() at each request
  // One request to the core server: method, path and JSON body, with the identity and
  // login headers; the reply envelope, or the transport failure. Default: the core's
  // shared HTTP client to settings.core_url.
  std::function<Result<nlohmann::json>(const std::string& method, const std::string& path,
                                       const nlohmann::json& body, const web::Headers& headers)>
      request;
  // The status of the task row of a uuid ("" with no row); default: the first row of
  // "tarve_task" in the system schema.
  std::function<Result<std::string>(const std::string& uuid)> task_status;
};
void SetEnv(Env env);

// ---- Routes -------------------------------------------------------------------

void GetCurrentReadyFS(web::Context& ctx);
void PrepareTestFile(web::Context& ctx);
void DoTest(web::Context& ctx);

// Waits for every run started by DoTest to end, asking them to stop first when
// `cancel` (shutdown and tests). A run that is cancelled ends at its next step.
void WaitRuns(bool cancel);

// ---- Internals, reachable for tests ----------------------------------------------

// The ready mounts of the space in bench-type order.
std::vector<vfs::VFSPtr> DoGetCurrentReadyFS(const osentity::UserGroupNamespace& space);
// Builds the test tree and its check list on the mount.
Status CreateTestStructure(vfs::VFS& v, const Settings& s);
// The most a test tree of these settings takes: the four big files and two subtrees
// of at most limit+1 small files (saturating at the largest value).
uint64_t TreeBytes(const Settings& s);
// Whether the mount has room for a test tree and keeps the settings' share of its
// size free besides; kErrNoRoom with the figures when not, or when its space is
// unknown.
Status CheckRoom(vfs::VFS& v, const Settings& s);
// Random folder chains below `root`: ends after limit+1 folders and files.
Status CreateRandomDirsAndFiles(vfs::VFS& v, std::string_view root, int depth, int files, int limit,
                                int64_t file_size);
// "0" for a folder, else the file's MD5 as 32 lower-case hex digits.
Result<std::string> CalculateMD5(vfs::VFS& v, std::string_view path);
// The check list of the mount: path -> MD5 text.
Result<std::map<std::string, std::string>> LoadCheckList(vfs::VFS& v);

// One run over the ready storages; the first failure ends it and is returned. Stops
// with the error "cancelled" when `stop` is requested.
struct RunArgs {
  osentity::UserGroupNamespace space;
  std::string token, device_id;
  std::vector<vfs::VFSPtr> storages;
};
Status RunTest(const RunArgs& args, std::stop_token stop);

}  // namespace tvl::stratafs::sfsbench
