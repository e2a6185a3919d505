/*
 * Runs a PostgreSQL cluster, with PgBouncer beside it, through systemctl, zfs and the pg_* command
 * line tools, and runs SQL on it through one shared pool. CheckServerStateAndConnect brings the
 * configuration up to date, gets the unit running, opens the pool and migrates the system schema;
 * a unit that is not running then is rolled back once to a ZFS snapshot and replays archived WAL.
 * From then on a checker thread probes the pool and restarts a stopped server in place. The pool
 * pointer changes only under db_mu_, and the SQL methods fail or answer false while it is null.
 */
#include "os/internal/osservice/postgres/postgres_handler.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/log/log.h"

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/concurrent/sleep.h"
#include "common/db/migrate.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/pkg/localmodel/usermodel.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"
#include "schemarun/schemarun.h"

// POSIX leaves this declaration to the program. EnvWith walks the array up to its null end.
extern char** environ;

namespace tvl::osservice {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds one systemctl query, so that the loops polling a unit's state, the health checker's among
// them, cannot hang on it.
constexpr auto kUnitQueryLimit = std::chrono::seconds(10);
// How long the health checker waits for its probe query before it looks at the units.
constexpr auto kProbeWait = std::chrono::seconds(3);

// The environment of this process plus one item.
std::vector<std::string> EnvWith(const std::string& item) {
  std::vector<std::string> env;
  // The key keeps its equals sign: "PATH=/x" gives "PATH=", which leaves a variable such as
  // PATHEXT alone. The item must contain '=', since without one the key is empty and matches every
  // variable.
  std::string key = item.substr(0, item.find('=') + 1);
  for (char** e = environ; e && *e; ++e) {
    // An inherited value of the same name is left out, so the child sees just the one appended
    // below and not two entries for one name.
    if (std::string_view(*e).starts_with(key)) continue;
    env.emplace_back(*e);
  }
  env.push_back(item);
  return env;
}

}  // namespace

// Makes sure the user can pass through the existing folders above path; the last component itself
// is not looked at. For /a/b/c these are /, /a and /a/b. A folder without the needed search bit is
// changed when it lies under root and reported as an error when it lies outside. An empty root
// puts the whole file system inside, and uid 0 needs no check.
Status EnsureSearchable(const std::string& path, const std::string& root, const SearchUser& user) {
  if (user.uid == 0) return Ok();
  const fs::path inside = root.empty() ? fs::path("/") : fs::path(root).lexically_normal();
  auto under_root = [&](const fs::path& p) {
    if (root.empty()) return true;
    // The first component decides. With root /srv/r, the folder /srv/r/a gives "a" and /srv/r
    // gives ".", both inside, while /srv gives "..". An empty result means the two paths cannot be
    // related, which counts as outside.
    auto rel = p.lexically_relative(inside);
    return !rel.empty() && *rel.begin() != "..";
  };
  // From the top down, so that an error names the first folder in the way.
  std::vector<fs::path> folders;
  for (fs::path p = fs::path(path).lexically_normal().parent_path(); !p.empty(); p = p.parent_path()) {
    folders.push_back(p);
    // The parent of "/" is "/" again, so an absolute path would never leave the loop without this.
    // A relative path ends at the empty parent instead.
    if (p == p.root_path()) break;
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    struct stat st {};
    if (::stat(it->c_str(), &st) != 0) break;  // not there yet: made below by its creator
    if (!S_ISDIR(st.st_mode)) continue;
    // The kernel applies exactly one permission class: owner, else group, else others. A folder
    // with mode 0750 whose group is one of the user's needs 0010 and passes; one with mode 0700
    // that belongs to another user and group needs 0001 and does not.
    mode_t need = S_IXOTH;
    if (st.st_uid == user.uid) {
      need = S_IXUSR;
    } else if (std::find(user.gids.begin(), user.gids.end(), st.st_gid) != user.gids.end()) {
      need = S_IXGRP;
    }
    if ((st.st_mode & need) != 0) continue;
    if (!under_root(*it)) {
      return Err(fmt::format("数据库用户postgres无法进入目录 {} (需要其他用户的搜索权限, chmod o+x)", it->string()));
    }
    // The mask 07777 keeps the setuid, setgid and sticky bits. Only the search bit for others is
    // added: 0700 becomes 0701, which lets others pass through but not list the folder.
    if (::chmod(it->c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) {
      return Err(fmt::format("数据库用户postgres无法进入目录 {}: {}", it->string(), std::strerror(errno)));
    }
  }
  return Ok();
}

// Looks up the account with its primary and supplementary groups, as EnsureSearchable needs them.
// Without such an account the result is empty, and InitializeDataDir then leaves the folder check
// out.
std::optional<SearchUser> PostgresUser() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in pw point into this buffer, so it has to outlive the getgrouplist calls that
  // read pw.pw_name.
  std::vector<char> buf(16384);
  // A name that does not exist is no error for getpwnam_r: it returns 0 and leaves found null,
  // hence both tests.
  if (::getpwnam_r("postgres", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  SearchUser u;
  u.uid = pw.pw_uid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // When the array is too small, getgrouplist returns -1 and puts the needed count into n, so the
  // second call gets enough room. If that fails too, n = 0 leaves just the primary group.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  u.gids.push_back(pw.pw_gid);
  for (int i = 0; i < n; ++i) {
    // getgrouplist reports the primary group as well, and that one is already in the list.
    if (groups[static_cast<size_t>(i)] != pw.pw_gid) u.gids.push_back(groups[static_cast<size_t>(i)]);
  }
  return u;
}

PostgresqlHandler::PostgresqlHandler(std::shared_ptr<NotificationService> notify,
                                     std::shared_ptr<SnapshotService> snapshot, PgSettings settings)
    : notify_(std::move(notify)), snapshot_(std::move(snapshot)), s_(std::move(settings)) {}

// Both threads work on this object through a captured this, so they must have ended before its
// members are destroyed.
PostgresqlHandler::~PostgresqlHandler() {
  StopHealthChecker();
  if (recovery_watch_.joinable()) {
    recovery_watch_.request_stop();
    recovery_watch_.join();
  }
}

std::string PostgresqlHandler::Path(const std::string& appliance) const { return sutils::RootPath(appliance); }

// Hands out a copy of the shared pointer, so the pool object stays alive for a caller even when
// ClosePool or a reconnect drops it here meanwhile. Null means not connected.
std::shared_ptr<db::PgPool> PostgresqlHandler::GetDB() {
  std::lock_guard lk(db_mu_);
  return db_;
}

// Ready means that a pool is set. The server is not asked, so a loss shows here only after the
// pool has been closed.
bool PostgresqlHandler::CheckServerReady() { return GetDB() != nullptr; }

// Ends the checks only; the units keep running and the pool stays open.
Status PostgresqlHandler::Destroy() {
  StopHealthChecker();
  return Ok();
}

// HealthCheck calls the hook when a restart in place has failed. It copies the hook under the same
// mutex, so the hook may be replaced while the checker runs.
void PostgresqlHandler::SetRestartHook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu_);
  restart_hook_ = std::move(hook);
}

// --- units ------------------------------------------------------------------------

Result<std::string> PostgresqlHandler::UnitProperty(const std::string& unit, const std::string& prop) {
  // systemctl answers in the form "ActiveState=active", and the part after the first equals sign
  // is returned, here "active". A failed command returns its error output, or the status message
  // when it printed none.
  auto out = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("systemctl", {"show", "--system", unit, "--property=" + prop}), kUnitQueryLimit));
  if (!out.ok()) return Err(out.err.empty() ? out.status.error().msg : out.err);
  std::string line = std::string(sutils::TrimSpace(out.out));
  auto eq = line.find('=');
  return eq == std::string::npos ? line : line.substr(eq + 1);
}

Status PostgresqlHandler::SystemctlVerb(const std::string& verb, const std::string& unit, int timeout_s) {
  return sutils::RunCmd(
      sutils::WithTimeout(sutils::Cmd("systemctl", {verb, "--system", unit}), std::chrono::seconds(timeout_s)));
}

// --- configuration -------------------------------------------------------------------

Status PostgresqlHandler::ConfTool(const std::vector<std::string>& args) {
  // Version and cluster go before the verb, so {"set", "work_mem", "64MB"} runs pg_conftool
  // <major> <cluster> set work_mem 64MB. PG_CLUSTER_CONF_ROOT points the tool at the configuration
  // tree under this handler's root.
  std::vector<std::string> a = {s_.major, s_.cluster};
  a.insert(a.end(), args.begin(), args.end());
  auto c = sutils::Cmd("pg_conftool", a);
  c.env = EnvWith("PG_CLUSTER_CONF_ROOT=" + Path(s_.cluster_conf_root));
  return sutils::RunCmd(c);
}

// Sets the memory sizes one by one from the installed RAM, then runs the script from
// ServerConfScript and makes the WAL archive folder. A size that cannot be set is passed over,
// while a failing script ends the update. The server is not restarted here, and PostgreSQL takes
// up shared_buffers and wal_buffers only at its start.
Status PostgresqlHandler::UpdatePostgresqlConf() {
  struct sysinfo si {};
  sysinfo(&si);
  // sysinfo counts memory in units of mem_unit bytes. Widening to 64 bits before the
  // multiplication keeps the product from wrapping where long has 32 bits.
  PGConfig c = CalculatePostgresqlConfig(static_cast<uint64_t>(si.totalram) * si.mem_unit, 2);
  for (auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"shared_buffers", fmt::format("{}MB", c.SharedBuffersMB)},
           {"work_mem", fmt::format("{}MB", c.WorkMemMB)},
           {"effective_cache_size", fmt::format("{}GB", c.EffectiveCacheGB)},
           {"maintenance_work_mem", fmt::format("{}GB", c.MaintenanceMemGB)},
           {"wal_buffers", fmt::format("{}MB", c.WALBuffersMB)}}) {
    (void)ConfTool({"set", k, v});
  }
  char tmpl[] = "/tmp/setup-pg-XXXXXX.sh";
  // The 3 is the length of ".sh": mkstemps wants the six X directly before the suffix and replaces
  // them in tmpl. The file is created under a name that did not exist before.
  int fd = mkstemps(tmpl, 3);
  if (fd < 0) {
    Error e(fmt::format("create {}: {}", tmpl, std::strerror(errno)));
    TVL_LOGE("UpdatePostgresqlConf 创建SQL文件错误: {}", e.msg);
    return Err(e);
  }
  // Only the name is needed from here on, as WriteFile opens the file again by its path.
  close(fd);
  // Deletes the script on every way out below, the error returns included.
  struct Remove {
    std::string p;
    ~Remove() { std::remove(p.c_str()); }
  } remove{tmpl};
  if (auto st = sutils::WriteFile(tmpl, ServerConfScript(s_), 0600); !st) {
    TVL_LOGE("UpdatePostgresqlConf 写入脚本文件错误: {}", st.error().msg);
    return st;
  }
  auto c2 = sutils::Cmd("bash", {tmpl});
  c2.env = EnvWith("PG_CLUSTER_CONF_ROOT=" + Path(s_.cluster_conf_root));
  if (auto st = sutils::RunCmd(c2); !st) {
    TVL_LOGE("UpdatePostgresqlConf 执行脚本文件错误: {}", st.error().msg);
    return st;
  }
  // RecoveryServer copies WAL files into this folder, and the restore_command it sets reads them
  // from there as the server's user.
  const std::string archive = Path(s_.wal_archive);
  (void)sutils::MkdirAll(archive, 0755);
  (void)sutils::RunCmd(sutils::Cmd("chown", {"postgres:postgres", archive}));
  return Ok();
}

// Writes both PgBouncer files from the settings and the stored password, then restarts the unit,
// which drops the connections that go through it. Without a password nothing is written.
Status PostgresqlHandler::UpdatePgBouncerConf() {
  auto pw = LoadPgPassword(s_);
  if (!pw) return Err(pw.error());
  (void)sutils::MkdirAll(Path(s_.pgbouncer_dir), 0755);
  // The files hold a credential: 0640 for the group postgres, written atomically.
  for (auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {Path(s_.PgBouncerIni()), PgBouncerIniText(s_)}, {Path(s_.PgBouncerUserlist()), PgBouncerUserlistText(*pw)}}) {
    // Returning here skips the restart, so a running PgBouncer goes on with the settings it has
    // loaded.
    if (auto st = sutils::WriteFileAtomic(path, text, 0640); !st) return st;
    (void)sutils::RunCmd(sutils::Cmd("chown", {"postgres:postgres", path}));
  }
  return SystemctlVerb("restart", s_.pgbouncer_unit, s_.start_timeout_s);
}

// Updates the server's settings, PgBouncer's and the dataset properties, in that order, and
// records the version last. An earlier failure therefore leaves the old version on disk, and the
// next CheckServerStateAndConnect does the whole update again.
Status PostgresqlHandler::UpdatePgConf() {
  if (auto st = UpdatePostgresqlConf(); !st) {
    TVL_LOGE("UpdatePgConf 更新PostgreSQL配置文件错误: {}", st.error().msg);
    return st;
  }
  if (auto st = UpdatePgBouncerConf(); !st) {
    TVL_LOGE("UpdatePgConf 更新PgBouncer配置文件错误: {}", st.error().msg);
    return st;
  }
  // The dataset properties are touched only when something is mounted at the data folder. A new
  // recordsize applies to files written later; existing ones keep their block size.
  if (sutils::RunCmd(sutils::Cmd("mountpoint", {"-q", Path(s_.data_mount)}))) {
    for (auto& [ds, props] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {s_.data_dataset, {"recordsize=16K"}},
             {s_.wal_dataset, {"recordsize=128K", "logbias=throughput", "sync=disabled"}}}) {
      for (auto& p : props) (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", {"set", p, ds}), 10s));
    }
  }
  if (auto st = sutils::MkdirAll(Path(s_.conf_version_dir), 0755); !st) return st;
  return sutils::WriteFileAtomic(Path(s_.ConfVersionFile()), std::to_string(kPgConfVersion), 0644);
}

// --- cluster and datasets ----------------------------------------------------------

Status PostgresqlHandler::InitializeDataDir() {
  // From here on the existing database is wiped: dataset, data folder and cluster configuration.
  // The server has to be down first, because its open files would keep the dataset busy.
  StopServer();
  // The -R flag takes snapshots and clones along, so the snapshot RecoveryServer would use goes
  // too. A failed destroy is not reported here; the create further down then fails because the
  // dataset still exists.
  if (sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", {"list", s_.data_dataset}), 10s))) {
    (void)sutils::RunCmd(sutils::Cmd("zfs", {"destroy", "-Rfr", s_.data_dataset}));
  }
  std::error_code ec;
  fs::remove_all(Path(s_.data_mount), ec);
  // pg_createcluster refuses a cluster that is already configured, so the old entry has to go.
  // That there may be none to drop is fine, and the result is ignored.
  auto drop = sutils::Cmd("pg_dropcluster", {s_.major, s_.cluster});
  drop.env = EnvWith("PG_CLUSTER_CONF_ROOT=" + Path(s_.cluster_conf_root));
  (void)sutils::RunCmd(drop);
  TVL_LOGI("创建PostgreSQL DATA数据集");
  // With primarycache=metadata ZFS does not cache the file contents, which leaves caching them to
  // PostgreSQL's own buffers. The reservation makes the create fail when the storage pool cannot
  // set aside 20G.
  if (auto st = sutils::RunCmd(sutils::Cmd(
          "zfs", {"create", "-o", "recordsize=16K", "-o", "compression=lz4", "-o", "atime=off", "-o",
                  "primarycache=metadata", "-o", "reservation=20G", "-o", "mountpoint=" + s_.data_mount, s_.data_dataset}));
      !st) {
    TVL_LOGE("createPostgresqlDatasets create [{}] err: {}", s_.data_dataset, st.error().msg);
    return Err(fmt::format("创建元数据集错误: {}", st.error().msg));
  }
  (void)sutils::RunCmd(sutils::Cmd("chown", {"-R", "postgres:postgres", Path(s_.data_mount)}));

  // The cluster's user walks down to its data: every folder above it must let it pass.
  if (auto pg = PostgresUser()) {
    if (auto st = EnsureSearchable(Path(s_.DataDir()), sutils::RootPrefix(), *pg); !st) {
      TVL_LOGE("InitializeDataDir: {}", st.error().msg);
      return st;
    }
  }
  auto pw = LoadPgPassword(s_);
  if (!pw) return Err(pw.error());
  TVL_LOGI("初始化PostgreSQL集群数据");
  // "manual" keeps the cluster from being started at boot by the distribution's scripts; this
  // handler starts the unit itself. What follows "--" goes to initdb, where -W makes it ask for
  // the superuser's password.
  auto create = sutils::Cmd("pg_createcluster", {"--start-conf", "manual", "--locale=C", "--encoding=UTF-8", "-d",
                                                 Path(s_.DataDir()), s_.major, s_.cluster, "--", "--auth=md5", "-W"});
  create.env = EnvWith("PG_CLUSTER_CONF_ROOT=" + Path(s_.cluster_conf_root));
  // initdb asks for the password and then for its repetition, hence the two lines. Sending them
  // through standard input keeps the password out of the argument list, which other processes can
  // read.
  if (auto st = sutils::RunCmdWithStdin(create, *pw + "\n" + *pw + "\n"); !st) {
    TVL_LOGE("InitializeDataDir 创建集群错误: {}", st.error().msg);
    return st;
  }
  const std::string wal = Path(s_.WalDir());
  const std::string wal_tmp = wal + "_tmp";
  // The new cluster has not been started yet, so its WAL folder can be renamed. This frees the
  // path at which the WAL dataset is mounted next.
  fs::rename(wal, wal_tmp, ec);
  if (ec) return Err(fmt::format("rename {}: {}", wal, ec.message()));
  TVL_LOGI("创建PostgreSQL WAL数据集");
  if (auto st = sutils::RunCmd(sutils::Cmd("zfs", {"create", "-o", "recordsize=128K", "-o", "logbias=throughput", "-o",
                                                    "sync=disabled", "-o", "mountpoint=" + s_.WalDir(), s_.wal_dataset}));
      !st) {
    TVL_LOGE("createPostgresqlDatasets [{}] err: {}", s_.wal_dataset, st.error().msg);
    return Err(fmt::format("创建元数据集错误: {}", st.error().msg));
  }
  fs::create_directories(wal, ec);
  // The root folder of a fresh dataset belongs to root, so mode and owner are set again for the
  // server's user.
  chmod(wal.c_str(), 0700);
  (void)sutils::RunCmd(sutils::Cmd("chown", {"-R", "postgres:postgres", wal}));
  // Moving the WAL files over: an argument vector per file, no shell line.
  for (const auto& e : fs::directory_iterator(wal_tmp, ec)) {
    std::error_code mv;
    fs::rename(e.path(), fs::path(wal) / e.path().filename(), mv);
    if (mv) {
      TVL_LOGE("InitializeDataDir 迁移PostgreSQL WAL目录错误: {}", mv.message());
      return Err(fmt::format("创建元数据集错误: {}", mv.message()));
    }
  }
  fs::remove_all(wal_tmp, ec);
  // pg_createcluster has written default settings, so the handler's own go in last.
  return UpdatePgConf();
}

Status PostgresqlHandler::FixDBDataDirOwner() {
  return sutils::RunCmd(sutils::Cmd("chown", {"-R", "postgres:postgres", Path(s_.data_mount)}));
}

// Without a mounted data dataset, a throwaway cluster is created just to obtain a configuration
// tree, UpdatePgConf fills that in, and the cluster's data folder is deleted again.
Status PostgresqlHandler::RegenDBConfigForMigration() {
  // With a data dataset mounted the data stay untouched: only the configuration is
  // written again.
  if (!sutils::RunCmd(sutils::Cmd("mountpoint", {"-q", Path(s_.data_mount)}))) {
    TVL_LOGI("[恢复] 重新生成数据库配置...");
    auto drop = sutils::Cmd("pg_dropcluster", {s_.major, s_.cluster});
    drop.env = EnvWith("PG_CLUSTER_CONF_ROOT=" + Path(s_.cluster_conf_root));
    (void)sutils::RunCmd(drop);
    std::error_code ec;
    // Reached only when the mountpoint test above did not succeed, so what goes here is a plain
    // folder and not a mounted dataset.
    fs::remove_all(Path(s_.data_mount), ec);
    auto pw = LoadPgPassword(s_);
    if (!pw) return Err(pw.error());
    auto create = sutils::Cmd("pg_createcluster", {"--start-conf", "manual", "--locale=C", "--encoding=UTF-8", "-d",
                                                   Path(s_.DataDir()), s_.major, s_.cluster, "--", "--auth=md5", "-W"});
    create.env = EnvWith("PG_CLUSTER_CONF_ROOT=" + Path(s_.cluster_conf_root));
    if (auto st = sutils::RunCmdWithStdin(create, *pw + "\n" + *pw + "\n"); !st) return st;
    if (auto st = UpdatePgConf(); !st) return st;
    // Only the configuration was wanted. Removing the empty database leaves the place free for the
    // real data to be mounted.
    fs::remove_all(Path(s_.data_mount), ec);
    return Ok();
  }
  return UpdatePgConf();
}

// --- start, stop, connect ---------------------------------------------------------------

void PostgresqlHandler::ClosePool() {
  // The pointer is taken out under the lock but closed after it, so GetDB never waits for
  // connections to shut down and returns null from the swap on.
  std::shared_ptr<db::PgPool> old;
  {
    std::lock_guard lk(db_mu_);
    old.swap(db_);
  }
  if (old) old->Close();
}

// The checker ends first; otherwise it would find the unit stopped and start it again. PgBouncer
// is left running.
void PostgresqlHandler::StopServer() {
  StopHealthChecker();
  (void)SystemctlVerb("stop", s_.Unit(), 10);
  ClosePool();
}

// Opens no pool: StopServer has closed the old one, and GetDB returns null until InitPostgresDB
// succeeds. The checker runs again only once the unit is up, so after a failed start nothing
// watches the server.
Status PostgresqlHandler::RestartServer() {
  TVL_LOGI("restart PostgreSQL server...");
  StopServer();
  if (auto st = StartUnit(); !st) return st;
  StartHealthChecker();
  return SystemctlVerb("start", s_.pgbouncer_unit, s_.start_timeout_s);
}

// Starts the unit and polls it every 100 ms until systemd calls it active. "inactive" or "failed"
// ends the wait early, while a state query that fails just counts as one more round.
Status PostgresqlHandler::StartUnit() {
  if (auto st = SystemctlVerb("start", s_.Unit(), s_.start_timeout_s); !st) return st;
  // The clock starts after systemctl has returned, and that call had the same limit. With a start
  // timeout of 60 s the whole can thus take about 120 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s_.start_timeout_s);
  for (;;) {
    auto state = UnitProperty(s_.Unit(), "ActiveState");
    if (state && *state == "active") break;
    if (state && (*state == "inactive" || *state == "failed")) return Err("PostgreSQL inactive or failed");
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err(fmt::format("PostgreSQL not active within {}s", s_.start_timeout_s));
    }
    std::this_thread::sleep_for(100ms);
  }
  // Being active is not enough, since systemd also calls a unit active whose process has exited.
  // Only "running" means there is a server.
  auto sub = UnitProperty(s_.Unit(), "SubState");
  if (!sub || *sub != "running") return Err("PostgreSQL exit");
  return Ok();
}

// Opens a new pool and puts it in place only when that worked; after a failure db_ is what it was
// before.
Status PostgresqlHandler::InitPostgresDB() {
  auto pw = LoadPgPassword(s_);
  if (!pw) return Err(pw.error());
  db::PgPool::Options o;
  o.conninfo = PgConninfo(s_, *pw);
  o.limits = {200, 20, std::chrono::minutes(30), std::chrono::minutes(5), std::chrono::seconds(30)};
  o.slow_threshold = std::chrono::seconds(1);
  auto pool = db::PgPool::Open(o);
  if (!pool) return Err(pool.error());
  // Locked only for the exchange. Opening may take long when the server does not answer, and GetDB
  // should not wait for it.
  std::lock_guard lk(db_mu_);
  db_ = std::move(*pool);
  return Ok();
}

// Tries to connect every 3 s while the unit runs. The first time it is found not running,
// RecoveryServer is tried and the state is read again at once; the second time the user gets a
// notice and the call fails. Time spent in the recovery counts against the deadline, but the round
// after it still makes its attempt.
Status PostgresqlHandler::WaitConnectionReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s_.connect_timeout_s);
  bool recovered = false;
  std::string last;
  for (;;) {
    auto sub = UnitProperty(s_.Unit(), "SubState");
    if (sub && *sub == "running") {
      auto st = InitPostgresDB();
      if (st) {
        TVL_LOGI("PostgreSQL server connections ready!!!");
        // The server may still be replaying WAL when it accepts connections, so a watcher waits
        // for the end and clears the recovery settings.
        if (recovered) StartRecoveryWatch();
        return Ok();
      }
      last = st.error().msg;
      TVL_LOGI("wait PostgreSQL server ready for connections...");
    } else if (!recovered) {
      (void)RecoveryServer();
      recovered = true;
      continue;
    } else {
      Notice("message.notify.metadata_error_title", "message.notify.metadata_error_content");
      return Err("PostgreSQL start error");
    }
    // Gives up when the next attempt would come after the deadline: with a timeout of 30 s, the
    // last pause begins no later than second 27.
    if (std::chrono::steady_clock::now() + 3s > deadline) {
      return Err(fmt::format("PostgreSQL not ready for connections within {}s: {}", s_.connect_timeout_s, last));
    }
    std::this_thread::sleep_for(3s);
  }
}

// The whole way from an unknown state to a usable database: password, configuration version, unit
// state, pool, system tables. Each step relies on the one before it, as the migration needs the
// pool and the pool needs a running unit.
Status PostgresqlHandler::CheckServerStateAndConnect() {
  // The device's database password exists before the server or PgBouncer is started.
  if (auto pw = LoadPgPassword(s_); !pw) return Err(pw.error());
  // A missing or unreadable file, or text that is not a number, counts as version 0 and so as
  // older than a positive kPgConfVersion.
  int version = 0;
  if (auto text = sutils::ReadFile(Path(s_.ConfVersionFile())); text) {
    version = std::atoi(std::string(sutils::TrimSpace(*text)).c_str());
  }
  if (version < kPgConfVersion) {
    TVL_LOGI("PostgreSQL配置需要更新, 版本 [{}] -> [{}]...", version, kPgConfVersion);
    // Several of the settings are read only when the server starts. Stopped here, the unit is
    // normally found inactive below and started again with the new ones. A failed update does not
    // end the start; the version on disk then stays old.
    StopServer();
    (void)UpdatePgConf();
  }
  auto state = UnitProperty(s_.Unit(), "ActiveState");
  if (state && *state == "active") {
    StartHealthChecker();
  } else if (state && *state == "activating") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s_.start_timeout_s);
    while (state && *state == "activating") {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Err(fmt::format("PostgreSQL still activating after {}s", s_.start_timeout_s));
      }
      TVL_LOGI("wait PostgreSQL server active...");
      std::this_thread::sleep_for(1s);
      state = UnitProperty(s_.Unit(), "ActiveState");
    }
  } else {
    TVL_LOGW("PostgreSQL未启动，重启中...");
    // A failure is only logged, because WaitConnectionReady looks at the unit again and can still
    // go to the snapshot.
    if (auto st = RestartServer(); !st) TVL_LOGW("RestartServer: {}", st.error().msg);
  }
  if (auto st = WaitConnectionReady(); !st) return st;
  return MigrateSystemSchema();
}

// Does nothing while a pool is set; otherwise it goes through the whole connect sequence, with a
// failure only logged.
void PostgresqlHandler::Reload() {
  if (CheckServerReady()) return;
  if (auto st = CheckServerStateAndConnect(); !st) TVL_LOGW("Reload: {}", st.error().msg);
}

Status PostgresqlHandler::EnableVectorSupport() {
  // Goes through PgBouncer to the database "postgres", since an extension belongs to a single
  // database. Repeating the call does no harm, thanks to IF NOT EXISTS.
  auto pw = LoadPgPassword(s_);
  if (!pw) return Err(pw.error());
  return sutils::RunCmdWithStdin(
      sutils::Cmd("psql", {"-h", "127.0.0.1", "-p", std::to_string(s_.pgbouncer_port), "-d", "postgres", "-U",
                           "postgres", "-c", "CREATE EXTENSION IF NOT EXISTS vector;"}),
      *pw + "\n");
}

// --- health checker ----------------------------------------------------------------------

void PostgresqlHandler::StartHealthChecker() {
  TVL_LOGI("开启PostgreSQL服务健康检测...");
  std::lock_guard lk(ticker_mu_);
  // An older checker is stopped first, so that two never restart the server against each other. A
  // thread cannot join itself, so a call from the checker's own thread lets it run out instead.
  if (checker_.joinable()) {
    checker_.request_stop();
    if (checker_.get_id() != std::this_thread::get_id()) checker_.join();
    else checker_.detach();
  }
  checker_ = std::jthread([this](std::stop_token st) {
    // An exception that leaves a thread's function ends the whole process. Here it is reported,
    // and only the checker ends.
    try {
      HealthCheck(st);
    } catch (...) {
      concurrent::ReportCrash(std::current_exception());
    }
  });
}

// A query through the pool every probe interval notices a lost server within
// seconds; the units' state, read every check interval (and whenever a probe failed),
// decides. A server found stopped is started again in place and the pool reconnected;
// only when that fails is the restart of the whole service asked for, once a loss,
// and the checks go on (a later round tries again).
void PostgresqlHandler::HealthCheck(std::stop_token st) {
  // The lower bounds of 100 ms and 1 s keep a zero or negative setting from turning the loop into
  // a busy one.
  const auto probe = std::chrono::milliseconds(std::max(100, s_.probe_interval_ms));
  const auto check = std::chrono::seconds(std::max(1, s_.check_interval_s));
  auto next_check = std::chrono::steady_clock::now() + check;
  bool lost = false;        // a loss not yet recovered from
  bool hook_asked = false;  // the service's restart asked for during this loss
  // Clearing both flags also allows the next loss to ask for the service's restart again.
  auto recovered = [&] {
    TVL_LOGI("PostgreSQL服务已恢复");
    lost = hook_asked = false;
  };
  // One probe at a time, on a task of its own: a query through PgBouncer whose server
  // is gone may wait there for minutes, and the checker must not wait with it.
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  std::shared_ptr<Probe> inflight;
  // Tells whether the current probe succeeded within kProbeWait. One that has not answered stays
  // in inflight, and the next call waits for the same one, so slow queries do not pile up. The
  // task holds its own references to the probe and the pool and can finish after the checker has
  // ended.
  auto probed = [&](const std::shared_ptr<db::PgPool>& pool) {
    if (!inflight) {
      inflight = std::make_shared<Probe>();
      concurrent::SafeGo([p = inflight, pool] {
        // The query runs before the mutex is taken, so the waiting side can time out while the
        // query hangs.
        const bool ok = pool->Query("SELECT 1").has_value();
        std::lock_guard lk(p->mu);
        p->done = true;
        p->ok = ok;
        p->cv.notify_all();
      });
    }
    std::unique_lock lk(inflight->mu);
    if (!inflight->cv.wait_for(lk, kProbeWait, [&] { return inflight->done; })) return false;  // still waiting
    const bool ok = inflight->ok;
    // The reset may free the probe together with its mutex, so the lock has to be given up first.
    lk.unlock();
    inflight.reset();
    return ok;
  };
  // SleepFor returns false once a stop is requested, which ends the loop without waiting for the
  // interval to pass.
  while (concurrent::SleepFor(probe, st)) {
    const auto now = std::chrono::steady_clock::now();
    auto pool = GetDB();
    // With a probe every second and a check every 10 s, about nine rounds just probe and the tenth
    // reads the unit's state without probing. A failed probe goes on to the unit's state at once
    // instead of waiting for the check.
    const bool due = now >= next_check;
    if (lost || !pool) {
      // No pool to probe (not connected yet, or a recovery that failed): the units'
      // state at the next check.
      if (!due) continue;
    } else if (!due && probed(pool)) {
      continue;
    }
    // Counted from now and not from the start of the round, because the probe may have used up
    // kProbeWait.
    next_check = std::chrono::steady_clock::now() + check;
    auto sub = UnitProperty(s_.Unit(), "SubState");
    if (sub && *sub == "running") {
      // A failed probe of a running server (a backend's crash the server recovers
      // from itself, a full pool) is no loss. After a loss the pool is opened again.
      if (lost && !pool) {
        if (InitPostgresDB()) recovered();
      } else if (lost) {
        recovered();
      }
      continue;
    }
    // Logged at the first round of a loss only, while later rounds go on trying in silence.
    if (!lost) TVL_LOGE("检测到PostgreSQL服务异常停止，将进行重启恢复");
    lost = true;
    if (RecoverInPlace(st)) {
      recovered();
      continue;
    }
    // A recovery broken off by a stop request is no failure, so the service's restart must not be
    // asked for.
    if (st.stop_requested()) return;
    // The attempts may have lasted longer than the check interval, and the next check would
    // otherwise follow at once.
    next_check = std::chrono::steady_clock::now() + check;
    if (!hook_asked) {
      // The hook runs as a task of its own and outside the lock. It may well stop this handler,
      // which waits for the checker thread, and that thread must not be busy in the hook then.
      std::function<void()> hook;
      {
        std::lock_guard hl(hook_mu_);
        hook = restart_hook_;
      }
      TVL_LOGE("PostgreSQL服务未能重启恢复, 请求重启OS服务");
      if (hook) concurrent::SafeGo(hook);
      hook_asked = true;
    }
  }
}

// Restarts the server from the checker's own thread. StopServer and RestartServer are not used,
// because both stop the checker and the stop request would break off this very recovery. True
// means that server, PgBouncer and pool are all up again.
bool PostgresqlHandler::RecoverInPlace(std::stop_token st) {
  const int attempts = std::max(1, s_.recover_attempts);
  for (int i = 0; i < attempts && !st.stop_requested(); ++i) {
    // No pause before the first attempt, then 1, 2, 4, 8 and 16 s, and 32 s from the seventh
    // attempt on, where the shift is capped at 5. A stop request cuts the pause short.
    if (i > 0 && !concurrent::SleepFor(std::chrono::seconds(1 << std::min(i - 1, 5)), st)) return false;
    TVL_LOGI("restart PostgreSQL server...");
    // Meanwhile every operation answers "RDB: pool not init".
    ClosePool();
    (void)SystemctlVerb("stop", s_.Unit(), 10);
    if (auto r = StartUnit(); !r) {
      TVL_LOGW("PostgreSQL重启失败 ({}/{}): {}", i + 1, attempts, r.error().msg);
      continue;
    }
    if (auto r = SystemctlVerb("start", s_.pgbouncer_unit, s_.start_timeout_s); !r) {
      TVL_LOGW("PgBouncer重启失败 ({}/{}): {}", i + 1, attempts, r.error().msg);
      continue;
    }
    // Connecting has its own time limit in each attempt, and at least one try is made. When it
    // runs out, the next attempt restarts the server again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s_.connect_timeout_s);
    for (;;) {
      auto r = InitPostgresDB();
      if (r) {
        TVL_LOGI("PostgreSQL server connections ready!!!");
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        TVL_LOGW("PostgreSQL重启后无法连接 ({}/{}): {}", i + 1, attempts, r.error().msg);
        break;
      }
      if (!concurrent::SleepFor(std::chrono::milliseconds(500), st)) return false;
    }
  }
  return false;
}

// The thread is moved out under the lock and joined after it, by t's destructor. A caller
// therefore returns only when the checker has ended, which can take as long as the command it is
// running. With no checker this does nothing.
void PostgresqlHandler::StopHealthChecker() {
  std::jthread t;
  {
    std::lock_guard lk(ticker_mu_);
    t = std::move(checker_);
  }
  if (t.joinable()) {
    t.request_stop();
    // On the checker's own thread the destructor would try to join itself, so the thread is let go
    // and ends at its next look at the stop token.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
}

// --- snapshots and recovery ------------------------------------------------------------------

void PostgresqlHandler::SnapshotDBData() {
  // A snapshot is taken only of a server that runs and is connected, so that a broken state does
  // not replace the last good one. The WAL switch before it closes the current segment, which
  // makes that segment ready for archiving.
  auto pool = GetDB();
  if (!pool) return;
  auto sub = UnitProperty(s_.Unit(), "SubState");
  if (!sub || *sub != "running") return;
  (void)pool->Query("SELECT pg_switch_wal();");
  // Keeps the exchange of snapshots from mixing with a rollback in RecoveryServer, which holds the
  // same mutex.
  std::lock_guard lk(snapshot_mu_);
  // The new snapshot is taken under a second name first, so the previous one stays
  // until the new one exists.
  const std::string fresh = s_.data_dataset + "@" + std::string(kSnapshotName) + "-new";
  const std::string keep = s_.data_dataset + "@" + std::string(kSnapshotName);
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", {"destroy", "-r", fresh}), 60s));
  // The -r flag takes the datasets below at the same instant. RecoveryServer rolls wal_dataset
  // back to this name too, so that dataset has to lie below data_dataset.
  if (auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", {"snapshot", "-r", fresh}), 60s)); !st) {
    TVL_LOGE("SnapshotDBData err: {}", st.error().msg);
    return;
  }
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", {"destroy", "-r", keep}), 60s));
  // If only this rename fails, the data are still there under the "-new" name, which
  // RecoveryServer accepts as its second choice.
  if (auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", {"rename", "-r", fresh, keep}), 60s)); !st) {
    TVL_LOGE("SnapshotDBData err: {}", st.error().msg);
  }
}

// Puts data and WAL back to the last snapshot and lets the server replay the archived WAL from
// there. With no snapshot to be found it returns an error before anything is changed.
Status PostgresqlHandler::RecoveryServer() {
  TVL_LOGI("发生错误, 恢复PostgreSQL数据库...");
  auto list = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("zfs", {"list", "-H", "-t", "snapshot", "-o", "name", "-d", "1", s_.data_dataset}), 10s));
  std::string snap;
  if (list.ok()) {
    // "backup", else a "backup-new" left by a snapshot that could not be renamed.
    for (std::string_view want : {"backup", "backup-new"}) {
      std::string name = s_.data_dataset + "@" + std::string(want);
      // The line end belongs to the match; without it "@backup" would also be found inside
      // "@backup-new". The second test covers a single name without a line end. The two names have
      // to agree with those SnapshotDBData makes from kSnapshotName.
      if (list.out.find(name + "\n") != std::string::npos || std::string(sutils::TrimSpace(list.out)) == name) {
        snap = std::string(want);
        break;
      }
    }
  }
  if (snap.empty()) return Err("没有可恢复快照");
  std::lock_guard lk(snapshot_mu_);
  const std::string wal = Path(s_.WalDir());
  const std::string archive = Path(s_.wal_archive);
  std::error_code ec;
  // Has to come before the rollback, which throws away whatever was written after the snapshot,
  // and these WAL files are what the replay needs. Subfolders are skipped.
  for (const auto& e : fs::directory_iterator(wal, ec)) {
    if (e.is_directory()) continue;
    fs::path dst = fs::path(archive) / e.path().filename();
    // A segment already in the archive is kept as it is and not written over.
    if (fs::exists(dst)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) {
      TVL_LOGE("handleWALFile open wal err: {}", e.path().string());
      continue;
    }
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    if (!out) {
      TVL_LOGE("handleWALFile create archive wal err: {}", dst.string());
      continue;
    }
    out << in.rdbuf();
    out.close();
    chmod(dst.c_str(), 0600);
  }
  for (const auto& ds : {s_.data_dataset, s_.wal_dataset}) {
    // The -r flag destroys snapshots newer than the chosen one, as zfs refuses to roll back past
    // them without it.
    if (auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", {"rollback", "-r", ds + "@" + snap}), 60s)); !st) {
      return st;
    }
  }
  (void)ConfTool({"set", "restore_command", "cp " + s_.wal_archive + "/%f %p"});
  (void)ConfTool({"set", "recovery_target_action", "promote"});
  // The marker goes with the restore_command set above, in which PostgreSQL replaces %f by the
  // file it wants and %p by the place to put it. StartRecoveryWatch takes the marker's
  // disappearance as the end of the recovery.
  const std::string marker = Path(s_.RecoveryMarker());
  (void)sutils::RunCmd(sutils::Cmd("touch", {marker}));
  (void)sutils::RunCmd(sutils::Cmd("chown", {"postgres:postgres", marker}));
  if (auto st = RestartServer(); !st) {
    TVL_LOGW("PostgreSQL恢复模式启动失败，将回退到普通模式...");
    // Without the parameters and the marker the server starts plainly on the rolled back data,
    // giving up the replay from the archive.
    RemoveRecoverParam();
    return RestartServer();
  }
  return Ok();
}

// Undoes what RecoveryServer set, either after a finished recovery or after one that did not
// start. It does not restart the server, and a marker that is already gone is no error.
void PostgresqlHandler::RemoveRecoverParam() {
  (void)ConfTool({"remove", "restore_command"});
  (void)ConfTool({"remove", "recovery_target_action"});
  std::error_code ec;
  fs::remove(Path(s_.RecoveryMarker()), ec);
}

void PostgresqlHandler::StartRecoveryWatch() {
  // Only one watch at a time: an earlier one is stopped and waited for before its handle is
  // reused.
  if (recovery_watch_.joinable()) {
    recovery_watch_.request_stop();
    recovery_watch_.join();
  }
  recovery_watch_ = std::jthread([this](std::stop_token st) {
    try {
      const std::string marker = Path(s_.RecoveryMarker());
      if (fs::exists(marker)) {
        Notice("message.notify.metadata_recovery_title", "message.notify.metadata_recovering_content");
      }
      // Waits 5 s before the first look, so even a short recovery is reported as finished only
      // after that time. A stop request leaves the settings and the marker as they are.
      do {
        if (!concurrent::SleepFor(5s, st)) return;
      } while (fs::exists(marker));
      Notice("message.notify.metadata_recovery_title", "message.notify.metadata_recovered_content");
      RemoveRecoverParam();
      // Comes last, so that the new snapshot holds the recovered state.
      SnapshotDBData();
    } catch (...) {
      concurrent::ReportCrash(std::current_exception());
    }
  });
}

// Without a notification service this does nothing, and a failed publish is only logged, so no
// recovery fails for want of a notice.
void PostgresqlHandler::Notice(const std::string& title_key, const std::string& content_key) {
  if (!notify_) return;
  osentity::NotifyData d;
  d.Source = std::string(osentity::kNoticeSourceStorage);
  d.Type = std::string(osentity::kNoticeTypeNormal);
  d.Title = title_key;  // translated by the receiver's catalogue; the key when none
  d.Content = content_key;
  d.Init();
  osentity::CommonNotify n;
  n.EventName = "server_notice";
  n.Payload = nlohmann::json{{"id", d.UUID},         {"sendTime", d.SendTime}, {"status", d.Status},
                             {"bizFunc", d.BizFunc}, {"bizArgs", d.BizArgs},   {"source", d.Source},
                             {"type", d.Type},       {"title", d.Title},       {"content", d.Content}};
  n.Persist = true;
  if (auto st = notify_->PublishToAll(n); !st) TVL_LOGW("PublishToAll: {}", st.error().msg);
}

// --- schemas --------------------------------------------------------------------------------

Result<std::string> PostgresqlHandler::SchemaOf(const osentity::UserGroupNamespace& ugn) {
  // The namespace is checked before a schema name is formed from it, so Exec and MigrateUserSchema
  // do not reach SQL with an invalid one.
  if (auto st = osentity::ValidateUserGroupNamespace(ugn); !st) return Err(st.error());
  return ugn.SchemaName();
}

Status PostgresqlHandler::CreateSchema(const std::string& schema) {
  auto pool = GetDB();
  if (!pool) return Err(std::string(kErrPoolNotInit));
  // A schema name cannot be bound as a parameter, so it is quoted into the text as an identifier.
  auto r = pool->Exec(fmt::format("CREATE SCHEMA IF NOT EXISTS {};", db::QuoteIdent(schema)));
  if (!r) return Err(r.error());
  return Ok();
}

// CASCADE takes everything in the schema along. A schema that does not exist counts as dropped.
Status PostgresqlHandler::DropSchema(const std::string& schema) {
  auto pool = GetDB();
  if (!pool) return Err(std::string(kErrPoolNotInit));
  auto r = pool->Exec(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE;", db::QuoteIdent(schema)));
  if (!r) return Err(r.error());
  return Ok();
}

// False can also mean that there is no pool or that the query failed. MigrateUserSchema then goes
// on to CreateSchema, which reports a missing pool as an error.
bool PostgresqlHandler::ExistsSchema(const std::string& schema) {
  auto pool = GetDB();
  if (!pool) return false;
  auto r = pool->Query("SELECT EXISTS(SELECT 1 FROM pg_namespace WHERE nspname = ?)", {schema});
  return r && r->Size() == 1 && r->Bool(0, 0);
}

// For schema s and tables a and b this gives DROP TABLE IF EXISTS s.a,s.b CASCADE; with each name
// quoted on its own. An empty list would give invalid SQL, which is why DropTable returns before
// calling this.
std::string PostgresqlHandler::DropTableSQL(const std::string& schema, const std::vector<std::string>& tables) {
  std::string sql = "DROP TABLE IF EXISTS ";
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i) sql += ',';
    sql += db::QuoteIdent(schema) + "." + db::QuoteIdent(tables[i]);
  }
  return sql + " CASCADE;";
}

Status PostgresqlHandler::DropTable(const std::string& schema, const std::vector<std::string>& tables) {
  if (tables.empty()) return Ok();
  auto pool = GetDB();
  if (!pool) return Err(std::string(kErrPoolNotInit));
  auto r = pool->Exec(DropTableSQL(schema, tables));
  if (!r) return Err(r.error());
  return Ok();
}

Status PostgresqlHandler::ExecSys(const Fn& fn) {
  auto pool = GetDB();
  if (!pool) return Err(std::string(kErrPoolNotInit));
  return pool->Tx(kSystemSchema, fn);
}

// The function runs against the schema of the given namespace. It is not called at all when there
// is no pool or the namespace is invalid.
Status PostgresqlHandler::Exec(const osentity::UserGroupNamespace& ugn, const Fn& fn) {
  auto pool = GetDB();
  if (!pool) return Err(std::string(kErrPoolNotInit));
  auto schema = SchemaOf(ugn);
  if (!schema) return Err(schema.error());
  return pool->Tx(*schema, fn);
}

// The schema has to exist before the tables can be put into it. Each start goes through all system
// tables again, and the first failure ends the pass.
Status PostgresqlHandler::MigrateSystemSchema() {
  if (auto st = CreateSchema(std::string(kSystemSchema)); !st) return st;
  return ExecSys([](db::Handle& h) -> Status {
    for (const db::TableDef* t : sysmodel::SystemTables()) {
      if (auto st = db::AutoMigrate(h, *t); !st) return st;
    }
    return Ok();
  });
}

// For a schema that exists, only the tables of the given pool are brought up to date. A new schema
// is created first and then goes through RunSpaceMigrations. An empty pool name skips the name
// check and is passed on as it is.
Status PostgresqlHandler::MigrateUserSchema(const osentity::UserGroupNamespace& ugn, const std::string& pool) {
  auto schema = SchemaOf(ugn);
  if (!schema) return Err(schema.error());
  if (!pool.empty()) {
    if (auto st = osentity::ValidatePoolName(pool); !st) return st;
  }
  if (ExistsSchema(*schema)) {
    return Exec(ugn, [&](db::Handle& h) -> Status {
      for (const auto& t : usermodel::PoolTables(pool)) {
        if (auto st = db::AutoMigrate(h, t); !st) return st;
      }
      return Ok();
    });
  }
  if (auto st = CreateSchema(*schema); !st) return st;
  return Exec(ugn, [&](db::Handle& h) { return RunSpaceMigrations(h, {pool}); });
}

namespace {

// Creates or updates the tables of each pool and then those the space has once. RunSpaceMigrations
// hands it to the migrator next to the numbered steps.
Status InitSpaceSchema(db::Handle& h, const std::vector<std::string>& pools) {
  for (const auto& pool : pools) {
    for (const auto& t : usermodel::PoolTables(pool)) {
      if (auto st = db::AutoMigrate(h, t); !st) return st;
    }
  }
  for (const db::TableDef* t : usermodel::SpaceTables()) {
    if (auto st = db::AutoMigrate(h, *t); !st) return st;
  }
  return Ok();
}

// "v1": the full-path index of every pool's edge table again, with collation "C". Each
// statement runs under a savepoint so that a failure cannot abort the space's
// transaction; outcomes are ignored.
Status MigrationV1(db::Handle& h, const std::vector<std::string>& pools) {
  for (const auto& pool : pools) {
    // Relies on the edge table being the first name in the list; a change of that order would
    // index the wrong table. For a table t the index is called idx_t_full_path.
    const std::string table = usermodel::PoolTableNames(pool)[0];
    const std::string index = fmt::format("idx_{}_full_path", table);
    for (const std::string& sql :
         {fmt::format("DROP INDEX IF EXISTS {}", db::QuoteIdent(index)),
          fmt::format("CREATE INDEX {} ON {}(full_path COLLATE \"C\")", db::QuoteIdent(index), db::QuoteIdent(table))}) {
      (void)h.Exec("SAVEPOINT v1_step");
      // After an error PostgreSQL refuses every further command of the transaction until it is
      // rolled back to a savepoint, so a failed statement needs the rollback and not the release.
      if (h.Exec(sql)) (void)h.Exec("RELEASE SAVEPOINT v1_step");
      else (void)h.Exec("ROLLBACK TO SAVEPOINT v1_step");
    }
  }
  return Ok();
}

// "v2": one trace row per sync space and inode. Where older versions left several,
// the newest (highest id) stays; then the unique key is made. Outcomes are logged.
Status MigrationV2(db::Handle& h, const std::vector<std::string>&) {
  const std::string table(usermodel::kTableSyncTrace);
  // The name comes from the table's own definition, so that IF NOT EXISTS recognises an index
  // already made under it.
  const std::string index = usermodel::SyncTraceEntity::Def().Def().PhysicalIndexName(
      db::IndexDef{.group = std::string(usermodel::kSyncTraceKey)});
  // With ids 3, 7 and 9 for the same space and inode, rows 3 and 7 each find a higher id and go,
  // and 9 stays. The order matters, because the unique index cannot be built while duplicates
  // exist.
  for (const std::string& sql :
       {fmt::format("DELETE FROM {0} a USING {0} b WHERE a.space_id = b.space_id AND a.inode = b.inode AND a.id < b.id",
                    db::QuoteIdent(table)),
        fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {}(space_id, inode)", db::QuoteIdent(index),
                    db::QuoteIdent(table))}) {
    (void)h.Exec("SAVEPOINT v2_step");
    if (auto r = h.Exec(sql); r) {
      (void)h.Exec("RELEASE SAVEPOINT v2_step");
    } else {
      TVL_LOGE("sync trace key: {}", r.error().msg);
      (void)h.Exec("ROLLBACK TO SAVEPOINT v2_step");
    }
  }
  return Ok();
}

}  // namespace

// Runs the steps in the order v1, v2 on the caller's handle. UseTransaction is off because the
// handle already is inside a transaction, which the savepoints of both steps depend on.
Status PostgresqlHandler::RunSpaceMigrations(db::Handle& h, const std::vector<std::string>& pools) {
  schemarun::Options o{.TableName = std::string(kMigrationsTable),
                       .IDColumnName = "id",
                       .IDColumnSize = 255,
                       .UseTransaction = false,
                       .ValidateUnknownMigrations = false,
                       .Pools = pools};
  schemarun::SchemaMigrator m(h, o, {{"v1", MigrationV1, [](db::Handle&, const std::vector<std::string>&) { return Ok(); }},
                               {"v2", MigrationV2, [](db::Handle&, const std::vector<std::string>&) { return Ok(); }}},
                              InitSpaceSchema);
  // A failure goes to the log only. Ok is returned either way, so the caller does not learn of it
  // from the status.
  if (auto st = m.Migrate(); !st) TVL_LOGE("MigrateUserSchemaToLatest err: {}", st.error().msg);
  return Ok();
}

}  // namespace tvl::osservice
