/*
 * Runs the storage pools of the service: imports the recorded pools, reacts to disk and zpool
 * events, and makes, restores, exports and destroys pools. StoragePoolHandler keeps no pool data
 * itself; it reads records through PoolRegistry, changes pools through ZfsPoolDriver, and ties the
 * outcome to system mode, database, notices and LED. Init must run before events or disk changes
 * are followed, because it starts the follower thread and registers the udev callbacks. The
 * follower feeds zpool output through ZPoolEventReader, which passes whole events to
 * NotifyByZPoolEvent. Work that covers several pools runs one task per pool and waits for them all
 * before going on. NewStoragePoolHandler wires the real services into HandlerDeps, where each hook
 * can be replaced.
 */
#include "os/internal/osservice/storage/pool_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/ranges.h>

#include "common/concurrent/safe_go.h"
#include "common/cron/scheduler.h"
#include "common/led/led.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/lines.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "common/web/client.h"
#include "os/internal/osservice/storage/settings_store.h"
#include "os/internal/osservice/storage/space.h"
#include "os/internal/pkg/poolrelease/pool_release.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/utils/restart.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

using osentity::StoragePoolDO;

// The wait before the follower's first restart. With short-lived streams the waits run 1000, 2000,
// 4000, 8000, 16000, 32000 and then 60000 ms, since 64000 is cut to the maximum.
constexpr std::chrono::milliseconds kFollowBackoffMin{1000};
// Also the run time a stream must exceed for the wait to fall back to the minimum.
constexpr std::chrono::milliseconds kFollowBackoffMax{60000};

// A degraded pool counts as usable because it still serves its data with a member missing. Any
// other state string, the empty one included, counts as unusable.
bool Usable(std::string_view state) { return state == "ONLINE" || state == "DEGRADED"; }

// A mode that cannot be read is taken as abnormal, not normal, so InitLocked does not answer an
// empty pool list with a switch to restoring on the strength of a failed read.
osconst::Mode DefaultGetMode() {
  if (osentity::ModeListener != nullptr) return osentity::ModeListener->GetSystemMode();
  auto m = osentity::GetSystemMode();
  return m ? *m : osconst::kModeAbnormal;
}

// Writes by the same route DefaultGetMode reads, so with a listener present both go through it and
// not straight to the stored mode.
Status DefaultSetMode(osconst::Mode m) {
  if (osentity::ModeListener != nullptr) return osentity::ModeListener->SetSystemMode(m);
  return osentity::SetSystemMode(m);
}

// `zpool events -Hf`, its output read line by line through a pipe; the program is
// ended when stop is requested.
void FollowZpoolEvents(std::stop_token stop, const std::function<void(const std::string&)>& on_line) {
  // Close-on-exec keeps the write end out of programs started at the same time by other threads. A
  // copy held by one of them would keep the pipe open and the reader below would miss the end of
  // the stream.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    TVL_LOGE("Start zpool events monitor error: {}", std::strerror(errno));
    return;
  }
  // The v flag is needed: it prints the indented detail lines from which ZPoolEventReader takes
  // the pool name.
  sutils::Command c = sutils::Cmd("zpool", {"events", "-Hvf"});
  c.stdout_fd = fds[1];
  c.stop = stop;
  // The command runs on its own thread because this one has to drain the pipe meanwhile; a full
  // pipe would block the program.
  std::thread runner([c = std::move(c), w = fds[1]]() mutable {
    if (auto st = sutils::RunCmd(std::move(c)); !st && !c.stop.stop_requested()) {
      TVL_LOGE("Start zpool events monitor error: {}", st.error().msg);
    }
    // Closing the last write end is what gives ReadLines its end of file, so it has to happen on
    // the failure path too.
    close(w);
  });
  // Through read(2), not stdio: an idle follower must not hold the process's exit.
  sutils::ReadLines(fds[0], [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Blank lines are passed on as empty strings, since they mark the end of an event for the
    // reader.
    on_line(std::string(line));
  });
  // Reached once the stream has ended, so the join waits for little more than the runner's own
  // return.
  close(fds[0]);
  runner.join();
}

// The last blank-separated field of a line ("" for a blank line).
std::string LastField(std::string_view line) {
  // For "a\tbc " the last non-blank is at 3 and the tab before it at 1, so start is 2 and the 2
  // characters "bc" are returned.
  size_t end = line.find_last_not_of(" \t");
  if (end == std::string_view::npos) return "";
  size_t start = line.find_last_of(" \t", end);
  start = start == std::string_view::npos ? 0 : start + 1;
  return std::string(line.substr(start, end - start + 1));
}

}  // namespace

std::optional<osentity::StoragePoolUsage> ParseZfsUsage(std::string_view out) {
  auto f = zfsutils::ParseZfsUsage(out);
  if (!f) return std::nullopt;
  osentity::StoragePoolUsage u;
  u.Allocated = f->Used;
  u.Free = f->Free;
  // The pool size is derived, not read: 300 used and 700 free give 1000. The quota column does not
  // enter into it.
  u.Size = f->Used + f->Free;
  return u;
}

// Fills unset hooks with defaults, then builds the registry and the driver on top of it. The order
// matters: the hooks are copied into both, so a default set later would not reach them.
StoragePoolHandler::StoragePoolHandler(HandlerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.get_mode) deps_.get_mode = DefaultGetMode;
  if (!deps_.set_mode) deps_.set_mode = DefaultSetMode;
  if (!deps_.restart_service) deps_.restart_service = osutils::RestartTarvelle;
  if (!deps_.go) deps_.go = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
  if (!deps_.follow_events) deps_.follow_events = FollowZpoolEvents;
  // Must be settled before the registry and driver take their copies. Without a disk service the
  // hook stays empty.
  if (!deps_.disk_id_symlink && deps_.disk) {
    deps_.disk_id_symlink = [d = deps_.disk](const std::string& name) { return d->GetDiskIdSymlink(name); };
  }
  PoolRegistryDeps rd;
  // A borrowed pointer: deps_ owns the store and is declared before registry_, so it is destroyed
  // after it. The driver borrows the registry in the same way.
  rd.store = deps_.store.get();
  rd.refresh = deps_.refresh;
  rd.disk_id_symlink = deps_.disk_id_symlink;
  registry_ = std::make_unique<PoolRegistry>(std::move(rd));
  ZfsDeps zd;
  zd.registry = registry_.get();
  if (deps_.disk) {
    zd.disk_by_uuid = [d = deps_.disk](const std::string& uuid) { return d->GetDiskInfoByUUID(uuid); };
    zd.disk_by_link = [d = deps_.disk](const std::string& link) { return d->GetDiskInfoByIdSymlink(link); };
  }
  if (deps_.user) zd.list_usernames = [u = deps_.user] { return u->ListUsername(); };
  zd.spaces = deps_.spaces;
  zd.scheduler = deps_.scheduler;
  zd.disk_id_symlink = deps_.disk_id_symlink;
  if (deps_.disk) {
    zd.disk_by_name = [d = deps_.disk](const std::string& name) { return d->GetDiskInfoByName(name); };
  }
  zd.in_pool = [this](const osentity::BlockDevice& bd) { return registry_->IsDiskInStoragePool(bd, true); };
  zd.go = deps_.go;
  // Routes the driver's waits through Sleep, so stopping the handler cuts them short as well,
  // unless a sleep hook is set.
  zd.sleep = [this](std::chrono::milliseconds d) { Sleep(d); };
  zd.reload_fs_event_monitor = [this] {
    // The list of spaces is built at the time of the call, so a reload after an import sees the
    // spaces as they are then.
    if (deps_.load_fs_event_monitor) deps_.load_fs_event_monitor(ListGroupStorageSpace());
  };
  driver_ = std::make_unique<ZfsPoolDriver>(std::move(zd));
}

StoragePoolHandler::~StoragePoolHandler() { (void)Destroy(); }

// May be called more than once, as the destructor calls it again: after the join the thread is no
// longer joinable. The stop cannot be undone, so a handler that was destroyed follows no more
// events.
Status StoragePoolHandler::Destroy() {
  stop_.request_stop();
  sleep_cv_.notify_all();
  // A thread cannot join itself, so a call arriving on the follower's own thread skips the join.
  if (follower_.joinable() && follower_.get_id() != std::this_thread::get_id()) follower_.join();
  return Ok();
}

void StoragePoolHandler::Sleep(std::chrono::milliseconds d) {
  if (deps_.sleep) {
    deps_.sleep(d);
    return;
  }
  std::unique_lock l(sleep_mu_);
  // The condition is never true, so the wait ends either when the time is up or when stop is
  // requested.
  sleep_cv_.wait_for(l, stop_.get_token(), d, [] { return false; });
}

ZfsPoolDriver& StoragePoolHandler::GetStoragePoolInterface(const std::string&) { return *driver_; }

Status StoragePoolHandler::Init() {
  // Init and Reload take turns here; the two set-up flags in InitLocked are read and written under
  // this lock.
  std::lock_guard l(init_mu_);
  return InitLocked();
}

void StoragePoolHandler::Reload() { (void)Init(); }

Status StoragePoolHandler::InitLocked() {
  // Reads the records without refreshing their state, because the pools are not imported yet.
  auto pools = registry_->GetStoragePoolMap(false, {});
  if (!pools) {
    // Never read as "no pools": that would send a healthy appliance into restore.
    TVL_LOGE("读取存储池记录失败，不导入存储池: {}", pools.error().msg);
    return Ok();
  }
  const osconst::Mode mode = deps_.get_mode();
  // An empty list matters in normal mode alone. In any other mode, such as restoring, having no
  // pools is accepted and nothing changes.
  if (pools->empty()) {
    if (mode == osconst::kModeNormal) {
      TVL_LOGW("系统数据出现丢失，系统调整为修复模式，即将重启系统...");
      // The restart is asked for only after the new mode was stored. Restarting still in normal
      // mode would lead straight back to this branch.
      if (auto st = deps_.set_mode(osconst::kModeRestoring); !st) {
        TVL_LOGE("set system mode: {}", st.error().msg);
      } else if (auto rs = deps_.restart_service(); !rs) {
        TVL_LOGE("restart service: {}", rs.error().msg);
      }
    }
    return Ok();
  }
  // Returns before the follower and the udev callbacks are set up, so a later Reload in another
  // mode still does both.
  if (mode == osconst::kModePowerSave) {
    TVL_LOGI("系统处于休眠模式，不导入存储池...");
    return Ok();
  }
  // The flag, not the thread's state, decides, so a Reload keeps the running follower instead of
  // assigning over a joinable thread, which would end the process.
  if (!follower_started_) {
    follower_started_ = true;
    follower_ = std::thread([this, tok = stop_.get_token()] { FollowEvents(tok); });
  }
  {
    concurrent::ErrGroup group;
    // Each import's result is dropped and the task reports Ok, so one bad pool does not decide the
    // outcome of Init. The system pool's state is read afresh below instead.
    for (const auto& [name, rec] : *pools) {
      concurrent::SafeGoWithErrGroup(group, [this, name = name, fs = rec.FS] {
        (void)GetStoragePoolInterface(fs).ImportStoragePool(name);
        return Ok();
      });
    }
    (void)group.Wait();
  }
  // Refreshed, because the state before the import says nothing about whether it worked. If the
  // record cannot be had, mode and database are left as they are.
  auto sys = registry_->GetStoragePool(true, std::string(kSystemPool));
  if (sys) {
    if (Usable(sys->State)) {
      // The mode is read again, as it may have changed during the import. Only the abnormal mode
      // is lifted; others, such as restoring, stay.
      if (deps_.get_mode() == osconst::kModeAbnormal) {
        TVL_LOGI("系统存储池恢复正常，系统模式由异常修改为正常");
        (void)deps_.set_mode(osconst::kModeNormal);
      }
      // Tied to the usable pool and not to the mode change, so the database is also connected on
      // an ordinary start in normal mode.
      if (deps_.rdb) {
        if (auto st = deps_.rdb->CheckServerStateAndConnect(); !st) TVL_LOGE("RDB服务启动失败: {}", st.error().msg);
      }
    } else {
      TVL_LOGE("系统存储池导入失败，未启动RDB服务，系统模式设置为异常");
      (void)deps_.set_mode(osconst::kModeAbnormal);
    }
  }
  if (!udev_registered_ && deps_.system) {
    udev_registered_ = true;
    // The callback gets a device path and passes on its last part: "/dev/sda" becomes "sda", the
    // name GetDiskInfoByName looks up.
    deps_.system->UdevRegister("sata", "add", [this](const std::string& path) {
      MonitorDiskReinserted(std::filesystem::path(path).filename().string());
    });
    // The path is ignored: a pulled device can no longer be queried, so all recorded pools are
    // checked for what they lack.
    deps_.system->UdevRegister("sata", "remove", [this](const std::string&) { MonitorDiskRemoved(); });
  }
  // Disks that went missing while the service was down.
  deps_.go([this] { MonitorDiskRemoved(); });
  if (deps_.load_fs_event_monitor) {
    // Run in the background so that listing the spaces does not hold up Init.
    deps_.go([this] { deps_.load_fs_event_monitor(ListGroupStorageSpace()); });
  }
  return Ok();
}

// Body of the follower thread. It first clears the stored events, because a new listing begins
// with those already kept and old scrubs would be announced again.
void StoragePoolHandler::FollowEvents(std::stop_token stop) {
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zpool", {"events", "-c"}), std::chrono::seconds(10)));
  TVL_LOGI("开启zpool事件监控...");
  auto backoff = kFollowBackoffMin;
  while (!stop.stop_requested()) {
    const auto started = std::chrono::steady_clock::now();
    // A new reader for each stream, so an event cut off in the last stream cannot pick up details
    // from the next one.
    ZPoolEventReader reader([this](const std::string& cls, const std::string& pool) { NotifyByZPoolEvent(cls, pool); });
    deps_.follow_events(stop, [&reader](const std::string& line) { reader.Line(line); });
    // Hands on an event whose closing blank line did not arrive before the stream broke off.
    reader.End();
    if (stop.stop_requested()) break;
    // A stream that ran a good while ended by chance: start again soon.
    if (std::chrono::steady_clock::now() - started > kFollowBackoffMax) backoff = kFollowBackoffMin;
    TVL_LOGW("zpool事件监控结束，{}ms后重启", backoff.count());
    Sleep(backoff);
    // Doubled after the wait, so the next short stream waits longer, up to the maximum.
    backoff = std::min(backoff * 2, kFollowBackoffMax);
  }
}

// Collects one event over several lines. A line with no indent opens an event and sets cls_, an
// indented one may add pool_, and a blank line or the next header hands it on through End.
void ZPoolEventReader::Line(std::string_view line) {
  if (line.empty()) {
    End();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A detail line of the event above; only its pool matters here.
    const size_t at = line.find("pool = \"");
    if (pending_ && at != std::string_view::npos) {
      // The searched text is 8 characters long, so from is the first letter of the name. If it
      // starts at 8 and the name is "syspool", from is 16, the closing quote is at 23, and 7
      // characters are taken.
      const size_t from = at + 8;
      const size_t to = line.find('"', from);
      if (to != std::string_view::npos) pool_ = std::string(line.substr(from, to - from));
    }
    return;
  }
  // Hands on the event before, in case no blank line came between the two. This has to come before
  // cls_ and pool_ are overwritten.
  End();
  cls_ = LastField(line);
  pool_.clear();
  pending_ = !cls_.empty();
}

void ZPoolEventReader::End() {
  if (!pending_) return;
  // Cleared before the callback, so a blank line followed by a header or by the end of the stream
  // reports the event once.
  pending_ = false;
  if (cls_.starts_with("sysevent")) on_event_(cls_, pool_);
}

// Called on the follower thread. The class has to match a row exactly; other events pass without
// notice or action.
void StoragePoolHandler::NotifyByZPoolEvent(const std::string& cls, const std::string& pool_name) {
  if (!cls.starts_with("sysevent")) return;
  // One event class with the catalogue keys of its notice. The views point at string literals, so
  // they stay valid for the whole run.
  struct Row {
    std::string_view cls, title, content;
  };
  static constexpr Row kRows[] = {
      {"sysevent.fs.zfs.scrub_start", "message.notify.pool_scrub_title", "message.notify.pool_scrub_start_content"},
      {"sysevent.fs.zfs.scrub_abort", "message.notify.pool_scrub_title", "message.notify.pool_scrub_abort_content"},
      {"sysevent.fs.zfs.scrub_finish", "message.notify.pool_scrub_title", "message.notify.pool_scrub_finish_content"},
      {"sysevent.fs.zfs.resilver_start", "message.notify.pool_resilver_start_title",
       "message.notify.pool_resilver_start_content"},
      {"sysevent.fs.zfs.resilver_finish", "message.notify.pool_resilver_finish_title",
       "message.notify.pool_resilver_finish_content"},
  };
  for (const auto& r : kRows) {
    if (r.cls != cls) continue;
    // Clearing happens before the notice goes out and for a finished scrub alone; an aborted scrub
    // or a finished resilver leaves the pool's error counts as they are.
    if (cls == "sysevent.fs.zfs.scrub_finish") {
      // The pool whose scrub finished; the system pool when the event names none.
      zfsutils::ClearPool(pool_name.empty() ? std::string(kSystemPool) : pool_name);
    }
    Notify(std::string(r.title), std::string(r.content), {});
    return;
  }
}

void StoragePoolHandler::Notify(const std::string& title, const std::string& content,
                                const std::vector<std::string>& args, const std::string& biz_func) {
  if (!deps_.notification) return;
  // Without loaded catalogues the key itself is used as the text, so the notice is still sent,
  // though args then do not appear in it.
  auto tr = [](const std::string& key, const std::vector<std::string>& a) {
    if (localize::Controller != nullptr && localize::Controller->HasCatalogues()) {
      return localize::Controller->TrDefault(key, a);
    }
    return key;
  };
  osentity::NotifyData d;
  d.Source = "storagemana";
  d.Type = "normal";
  d.Title = tr(title, {});
  d.Content = tr(content, args);
  d.BizFunc = biz_func;
  d.Init();
  osentity::CommonNotify n;
  n.EventName = "server_notice";
  // The notice travels as JSON inside the event, so fields of d set after this line would not be
  // sent.
  n.Payload = jsonrec::ToJson(d);
  n.Persist = true;
  // A failed publish is only logged, so callers go on with their own work whether or not the
  // notice got out.
  if (auto st = deps_.notification->PublishToAll(n); !st) TVL_LOGE("notify: {}", st.error().msg);
}

void StoragePoolHandler::SetSystemLedByPool() {
  if (!deps_.system_led) return;
  auto pools = registry_->GetStoragePoolMap(true, {});
  // On a failed read the LED keeps what it showed, rather than signalling that there are no pools.
  if (!pools) return;
  if (pools->empty()) {
    deps_.system_led(PoolLed::kNone);
    return;
  }
  PoolLed led = PoolLed::kNormal;
  // The search stops at an abnormal pool, as nothing ranks above it, but goes on past a degraded
  // one. With one DEGRADED and one SUSPENDED pool the result is kAbnormal in either order.
  for (const auto& [_, p] : *pools) {
    if (p.State == "SUSPENDED" || p.State == "UNAVAIL" || p.State == zfsutils::kStateExported) {
      led = PoolLed::kAbnormal;
      break;
    }
    if (p.State == "DEGRADED") led = PoolLed::kDegraded;
  }
  deps_.system_led(led);
}

Result<std::map<std::string, StoragePoolDO>> StoragePoolHandler::GetStoragePoolMap(
    bool refresh, const std::vector<std::string>& pool_names) {
  return registry_->GetStoragePoolMap(refresh, pool_names);
}

Result<StoragePoolDO> StoragePoolHandler::GetStoragePool(bool refresh, const std::string& pool_name) {
  return registry_->GetStoragePool(refresh, pool_name);
}

bool StoragePoolHandler::IsDiskInStoragePool(const osentity::BlockDevice& bd, bool deep) {
  return registry_->IsDiskInStoragePool(bd, deep);
}

std::vector<osentity::GroupStorageSpaceInfo> StoragePoolHandler::ListGroupStorageSpace() {
  return deps_.spaces.list_group ? deps_.spaces.list_group() : std::vector<osentity::GroupStorageSpaceInfo>{};
}

Status StoragePoolHandler::UpdateStoragePoolSecretKey(const std::string& password) {
  return registry_->UpdateStoragePoolSecretKey(password);
}

Status StoragePoolHandler::ScrubStoragePool(const std::string& pool_name, bool cancel) {
  return driver_->ScrubStoragePool(pool_name, cancel);
}

Status StoragePoolHandler::AddStoragePoolScrubJob(const std::string& pool_name, const std::string& spec) {
  return driver_->SetScrubSchedule(pool_name, spec);
}

Status StoragePoolHandler::UpdateStoragePool(const std::string& pool_name, const std::string& property,
                                             const std::string& value) {
  return driver_->UpdateStoragePool(pool_name, property, value);
}

std::optional<osentity::StoragePoolUsage> StoragePoolHandler::GetStoragePoolUsage(const std::string& pool_name) {
  // The H flag drops the header and p prints plain byte counts, which is what the parser needs. A
  // failed command, a timeout and unreadable output all give an empty result.
  auto res = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("zfs", {"list", "-Hp", "-o", "used,available,quota", pool_name}), std::chrono::seconds(10)));
  if (!res.ok()) return std::nullopt;
  return ParseZfsUsage(res.out);
}

// Passed to pool creation as its create_spaces hook. It prepares /home, then adds the "common"
// group space and one space per user in parallel.
Status StoragePoolHandler::CreatePoolStorageSpace(const std::string& pool_name) {
  std::error_code ec;
  const auto home = sutils::RootPath("/home");
  std::filesystem::create_directories(home, ec);
  std::filesystem::permissions(home, std::filesystem::perms(0755), ec);
  if (!deps_.user) return Ok();
  const auto users = deps_.user->ListUsername();
  // With no users the "common" space is not made either, and that counts as success.
  if (users.empty()) return Ok();
  concurrent::ErrGroup group;
  if (deps_.spaces.add_group) {
    concurrent::SafeGoWithErrGroup(group, [&] { return deps_.spaces.add_group(pool_name, "common", 0); });
  }
  if (deps_.spaces.add_user) {
    for (const auto& u : users) {
      // The user name is copied because the task outlives the loop step. The other captures are
      // references, which hold because Wait runs before this function returns.
      concurrent::SafeGoWithErrGroup(group, [&, u] { return deps_.spaces.add_user(pool_name, u); });
    }
  }
  return group.Wait();
}

Status StoragePoolHandler::CreateStoragePool(const osentity::CreateStoragePoolParam& param) {
  // Hooks are filled in only for services that exist, so the creation code has to cope with empty
  // ones.
  CreateDeps cd;
  cd.registry = registry_.get();
  cd.disk_id_symlink = deps_.disk_id_symlink;
  if (deps_.disk) cd.umount = [d = deps_.disk](const osentity::BlockDevice& bd) { return d->Umount(bd); };
  cd.clean_pool_processes = deps_.clean_pool_processes;
  if (deps_.rdb) {
    cd.rdb_init_data_dir = [r = deps_.rdb] { return r->InitializeDataDir(); };
    cd.rdb_connect = [r = deps_.rdb] { return r->CheckServerStateAndConnect(); };
    cd.rdb_enable_vector = [r = deps_.rdb] { return r->EnableVectorSupport(); };
    cd.rdb_snapshot = [r = deps_.rdb] { r->SnapshotDBData(); };
  }
  cd.create_spaces = [this](const std::string& pool) { return CreatePoolStorageSpace(pool); };
  // The namespace is needed: inside this class the bare name would find the member itself.
  auto made = storage::CreateStoragePool(cd, param);
  if (!made) return Err(made.error());
  return Ok();
}

Status StoragePoolHandler::AddVDev(const osentity::AddVdevParam& p) { return driver_->AddVDev(p); }
Status StoragePoolHandler::DeleteVDev(const osentity::DeleteVdevParam& p) { return driver_->DeleteVDev(p); }
Status StoragePoolHandler::AttachDisk(const osentity::AttachDiskParam& p) { return driver_->AttachDisk(p); }
Status StoragePoolHandler::DetachDisk(const osentity::DetachDiskParam& p) { return driver_->DetachDisk(p); }
Status StoragePoolHandler::ReplaceDevice(const osentity::ReplaceDiskParam& p) { return driver_->ReplaceDevice(p); }

// Checks the pools in parallel, then sets the LED once all are handled. Runs after a remove event
// and also once at each completed Init.
void StoragePoolHandler::MonitorDiskRemoved() {
  auto pools = registry_->GetStoragePoolMap(false, {});
  if (!pools) return;
  {
    concurrent::ErrGroup group;
    for (const auto& [name, rec] : *pools) {
      concurrent::SafeGoWithErrGroup(group, [this, name = name, label = rec.PoolLabel, fs = rec.FS] {
        const auto info = GetStoragePoolInterface(fs).HandleMissingDisk(name);
        // A pool with nothing missing causes no log entry and no notice, so the check can be
        // repeated freely.
        if (!info.Missing) return Ok();
        TVL_LOGW("存储池[{}]设备丢失: {{State:{} Missing:{} Replaced:{} Unsafe:{}}}", name, info.State,
                     info.Missing, info.Replaced, info.Unsafe);
        if (Usable(info.State)) {
          // The first match wins: if a spare stepped in while the pool is still DEGRADED, users
          // get the replaced text and not the degraded one.
          const char* content = info.Replaced  ? "message.notify.pool_device_miss_replace"
                                : info.Unsafe  ? "message.notify.pool_device_miss_unsafe"
                                : info.State == "DEGRADED" ? "message.notify.pool_device_miss_degraded"
                                                           : "message.notify.pool_device_miss_normal";
          Notify("message.notify.pool_err_title", content, {label});
          return Ok();
        }
        TVL_LOGW("存储池[{}]已异常", name);
        // For the system pool the mode is set before the database is stopped, and no restart is
        // asked for. The way back is MonitorDiskReinserted or a later Init.
        if (name == kSystemPool) {
          if (auto st = deps_.set_mode(osconst::kModeAbnormal); !st) TVL_LOGE("set system mode: {}", st.error().msg);
          if (deps_.rdb) deps_.rdb->StopServer();
          Notify("message.notify.pool_err_title", "message.notify.pool_sys_device_miss_abnormal", {}, "system_warning");
        } else {
          Notify("message.notify.pool_err_title", "message.notify.pool_device_miss_abnormal", {label}, "system_warning");
        }
        return Ok();
      });
    }
    (void)group.Wait();
  }
  SetSystemLedByPool();
}

// Waits for udev first, so the device's links exist before it is looked up. The outer limit of 15
// seconds leaves the command room to end by its own 10.
void StoragePoolHandler::MonitorDiskReinserted(const std::string& name) {
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("udevadm", {"settle", "--timeout=10"}), std::chrono::seconds(15)));
  if (!deps_.disk) return;
  auto bd = deps_.disk->GetDiskInfoByName(name);
  if (!bd) {
    TVL_LOGE("monitorDiskReinserted GetDiskInfoByName err: {}", bd.error().msg);
    return;
  }
  registry_->FillStoragePoolInDisk(*bd);
  // FillStoragePoolInDisk has just filled Pools from the records; a disk that belongs to none is
  // of no interest here.
  if (bd->Pools.empty()) return;
  TVL_LOGI("存储池[{}]设备发现", fmt::join(bd->Pools, " "));
  // Atomic because partitions are handled in parallel and each task may set it.
  std::atomic<bool> system_back{false};
  auto found = [&](const std::string& pool, const osentity::BlockDevice& dev) {
    auto rec = registry_->GetStoragePool(false, pool);
    // A pool whose record cannot be read is still handled, with "zfs" as its kind.
    const std::string fs = rec ? rec->FS : std::string("zfs");
    if (GetStoragePoolInterface(fs).HandleFoundDisk(pool, dev) && pool == kSystemPool) system_back = true;
  };
  // The shallow check asks whether the disk itself is a member. If not, its partitions are gone
  // through, and each may belong to a different pool.
  if (registry_->IsDiskInStoragePool(*bd, false)) {
    found(bd->Pools.front(), *bd);
  } else {
    concurrent::ErrGroup group;
    for (const auto& part : bd->Children) {
      if (part.Pools.empty()) continue;
      concurrent::SafeGoWithErrGroup(group, [&, part] {
        found(part.Pools.front(), part);
        return Ok();
      });
    }
    (void)group.Wait();
  }
  // Outside the abnormal mode a returning system pool needs no restart, just the LED update at the
  // end.
  if (system_back && deps_.get_mode() == osconst::kModeAbnormal) {
    TVL_LOGI("need restart server...");
    if (auto st = deps_.set_mode(osconst::kModeNormal); !st) TVL_LOGE("set system mode: {}", st.error().msg);
    if (auto st = deps_.restart_service(); !st) TVL_LOGE("restart service: {}", st.error().msg);
    return;
  }
  SetSystemLedByPool();
}

// Works on all recorded pools, whatever their state; if the records cannot be read, nothing is
// exported.
Status StoragePoolHandler::ExportStoragePool() {
  auto pools = registry_->GetStoragePoolMap(false, {});
  if (!pools) return Err(pools.error());
  concurrent::ErrGroup group;
  for (const auto& [name, rec] : *pools) {
    concurrent::SafeGoWithErrGroup(group, [this, name = name, fs = rec.FS] {
      return GetStoragePoolInterface(fs).ExportStoragePool(name);
    });
  }
  return group.Wait();
}

// An empty list selects every recorded pool, as in GetStoragePoolMap, so callers must not pass one
// to mean "none".
Status StoragePoolHandler::DestroyStoragePool(const std::vector<std::string>& pool_names) {
  auto pools = registry_->GetStoragePoolMap(false, pool_names);
  if (!pools) return Err(pools.error());  // an unknown name destroys nothing
  // Has to come before the tasks start: the database and other processes keep files open on the
  // system pool, and a busy pool cannot be destroyed.
  if (pools->count(std::string(kSystemPool)) && deps_.clean_pool_processes) deps_.clean_pool_processes();
  concurrent::ErrGroup group;
  for (const auto& [name, rec] : *pools) {
    concurrent::SafeGoWithErrGroup(group, [this, name = name, fs = rec.FS] {
      return GetStoragePoolInterface(fs).DestroyStoragePool(name);
    });
  }
  if (auto st = group.Wait(); !st) return st;
  SetSystemLedByPool();
  return Ok();
}

// Restores in two steps: open the encrypted disks with the key derived from the password, then
// import the system pool from them. A wrong password shows up as unlock warnings and then a failed
// import.
Status StoragePoolHandler::ImportStoragePoolByPassword(const std::string& password) {
  if (!deps_.disk) return Err("no disk service");
  auto listing = deps_.disk->GetAllDiskInfos(false, true);
  if (!listing) return Err(listing.error());
  const std::string key = PoolRegistry::GetStoragePoolSecretKey(password);
  TVL_LOGI("[恢复] 磁盘解锁...");
  {
    concurrent::ErrGroup group;
    auto unlock = [&](const osentity::BlockDevice& bd) {
      // Takes LUKS containers with a "disk-" label that are not open yet. An open container shows
      // its mapped device as a child, so one with children is skipped.
      if (bd.FsType != "crypto_LUKS" || !bd.Children.empty() || !bd.Label.starts_with("disk-")) return;
      // The key is captured by reference, so it must live until the Wait below; uuid and label are
      // copied because the tasks outlast the loop.
      concurrent::SafeGoWithErrGroup(group, [uuid = bd.UUID, label = bd.Label, &key] {
        if (auto st = secret::LUKSOpen(uuid, label, key); !st) {
          TVL_LOGW("ImportStoragePool LUKSOpen err: {}", st.error().msg);
        }
        // A disk that does not open does not end the restore, since the pool may be importable
        // without it. The import decides.
        return Ok();
      });
    };
    for (const auto& bd : listing->BlockDevices) {
      unlock(bd);
      for (const auto& c : bd.Children) unlock(c);
    }
    (void)group.Wait();
  }
  // Makes a repeated call harmless: if the pool is there already, the import, which would fail, is
  // skipped.
  if (zfsutils::IsPoolImported(kSystemPool)) {
    TVL_LOGI("[恢复] 系统存储池已导入");
    return Ok();
  }
  TVL_LOGI("[恢复] 导入系统存储池...");
  auto res = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("zpool", {"import", "-d", "/dev/mapper", "-d", "/dev/disk/by-id", std::string(kSystemPool)}),
      std::chrono::minutes(2)));
  if (!res.ok()) {
    TVL_LOGE("ImportStoragePoolByPassword err: {} {}", res.status.error().msg, res.err);
    return Err(res.status.error());
  }
  (void)sutils::RunCmd(sutils::Cmd("zfs", {"mount", "-a"}));
  // The result of the mount is not looked at, so Ok here means the pool is imported, not that
  // every dataset is mounted.
  return Ok();
}

// Builds the hooks first and the handler last. The hooks hold shared pointers to the services they
// use, so those live as long as the handler does. Nothing is imported here; that waits for Init.
std::shared_ptr<StorageService> NewStoragePoolHandler(const TvlService& b) {
  HandlerDeps d;
  d.store = std::make_shared<SettingsPoolStore>(b.sqlite, b.setting);
  d.rdb = b.rdb;
  d.disk = b.disk;
  d.system = b.system;
  d.user = b.user;
  d.notification = b.notification;
  d.clean_pool_processes = [rdb = b.rdb] {
    poolrelease::ReleaseOptions o;
    o.db_unit = poolrelease::DatabaseUnit();
    // Given only when there is a database service, the same rule as for the hooks below.
    if (rdb) o.stop_rdb = [rdb] { rdb->StopServer(); };
    if (auto st = poolrelease::CleanStoragePoolProcess(o); !st) TVL_LOGE("CleanStoragePoolProcess: {}", st.error().msg);
  };
  // The spaces of the pools: the datasets (one pool at a time) and the group-space
  // records, kept alive by the hooks that use them.
  SpaceDeps sd;
  if (auto fs = b.tvlfs) {
    sd.add_monitor = [fs](const osentity::UserGroupNamespace& ugn, const std::string& pool) {
      return fs->AddFSEventMonitor(ugn, pool);
    };
    sd.delete_monitor = [fs](const osentity::UserGroupNamespace& ugn, const std::string& pool) {
      return fs->DeleteFSEventMonitor(ugn, pool);
    };
    d.load_fs_event_monitor = [fs](const std::vector<osentity::GroupStorageSpaceInfo>& spaces) {
      fs->LoadFSEventMonitor(spaces);
    };
  }
  if (auto rdb = b.rdb) {
    sd.migrate_schema = [rdb](const osentity::UserGroupNamespace& ugn, const std::string& pool) {
      return rdb->MigrateUserSchema(ugn, pool);
    };
    sd.db_ready = [rdb] { return rdb->CheckServerReady(); };
    sd.drop_schema = [rdb](const std::string& schema) { return rdb->DropSchema(schema); };
    sd.drop_tables = [rdb](const std::string& schema, const std::vector<std::string>& tables) {
      return rdb->DropTable(schema, tables);
    };
  }
  // Makes the same query as GetStoragePoolUsage but keeps the reason for a failure, which that
  // method reduces to an empty result.
  sd.pool_size = [](const std::string& pool) -> Result<uint64_t> {
    auto res = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("zfs", {"list", "-Hp", "-o", "used,available,quota", pool}), std::chrono::seconds(10)));
    if (!res.ok()) return Err(res.status.error());
    auto u = ParseZfsUsage(res.out);
    if (!u) return Err("zfs list " + pool + ": unreadable output");
    return u->Size;
  };
  auto datasets = std::make_shared<SpaceDatasets>(std::move(sd));
  // A copy of the pointer, because d is moved into the handler below while the spaces go on using
  // the store.
  auto store = d.store;
  // The registry lives in the handler, made below: the hooks reach it through the
  // handler once it exists.
  auto handler_slot = std::make_shared<std::weak_ptr<StoragePoolHandler>>();
  SpacesDeps spd;
  // Driver and store are plain pointers here. Their owners are captured by the hooks in d.spaces,
  // so those captures must stay even where the body does not use them.
  spd.driver = datasets.get();
  spd.store = store.get();
  spd.pool_names = [handler_slot]() -> Result<std::vector<std::string>> {
    // The weak pointer avoids a cycle: the handler owns the spaces, which own this hook, and a
    // shared pointer back would keep the handler alive for good. Before the slot is filled, and
    // after the handler is gone, the caller gets an error.
    auto h = handler_slot->lock();
    if (!h) return Err("storage service not ready");
    auto pools = h->GetStoragePoolMap(false, {});
    if (!pools) return Err(pools.error());
    std::vector<std::string> out;
    for (const auto& [name, _] : *pools) out.push_back(name);
    return out;
  };
  spd.pool_exists = [handler_slot](const std::string& pool) -> Status {
    auto h = handler_slot->lock();
    if (!h) return Err("storage service not ready");
    // Asks for the record without a refresh, so a pool that is recorded but not imported also
    // counts as existing.
    auto p = h->GetStoragePool(false, pool);
    if (!p) return Err(p.error());
    return Ok();
  };
  auto spaces = std::make_shared<Spaces>(std::move(spd));
  d.spaces.add_group = [datasets](const std::string& pool, const std::string& ns, int64_t quota) {
    // Zero and negative quotas both become 0. A plain cast would turn -1 into
    // 18446744073709551615.
    return datasets->AddGroupStorageSpace(pool, ns, quota > 0 ? static_cast<uint64_t>(quota) : 0);
  };
  d.spaces.add_user = [datasets](const std::string& pool, const std::string& user) {
    return datasets->AddUserStorageSpace(pool, user);
  };
  d.spaces.del_group = [datasets](const std::string& pool, const std::string& ns) {
    return datasets->DelGroupStorageSpace(pool, ns);
  };
  d.spaces.del_user = [datasets](const std::string& pool, const std::string& user) {
    return datasets->DelUserStorageSpace(pool, user);
  };
  // The store is captured only to keep it alive for the spaces, which hold a bare pointer to it.
  d.spaces.list_group = [spaces, store] { return spaces->ListGroupStorageSpace(); };
  d.space_records = spaces;
  // Scrub schedules run on the process's cron scheduler.
  d.scheduler.add = [](const std::string& spec, std::function<void()> fn) -> Result<int64_t> {
    // The id is returned as int64_t so that the remove hook below can hand the same number back to
    // the scheduler.
    auto id = cron::ProcessScheduler().AddFunc(spec, std::move(fn));
    if (!id) return Err(id.error());
    return static_cast<int64_t>(*id);
  };
  d.scheduler.remove = [](int64_t id) { cron::ProcessScheduler().Remove(id); };
  d.system_led = [](PoolLed l) {
    auto& h = led::GetHandler();
    switch (l) {
      case PoolLed::kNone: h.StatusUnregister(); break;
      case PoolLed::kNormal: h.StatusNormal(); break;
      case PoolLed::kDegraded: h.StatusDegraded(); break;
      case PoolLed::kAbnormal: h.StatusAbnormal(); break;
    }
  };
  // Takes over d, so every hook must be set before this. The slot is filled straight after, and
  // from then on the spaces can reach the pools.
  auto handler = std::make_shared<StoragePoolHandler>(std::move(d));
  *handler_slot = handler;
  return handler;
}

// From here on, requests about spaces go to space_records, or to the base class when it is unset.
// CreatePoolStorageSpace does not come this way: it uses the per-pool hooks in deps_.spaces.
Result<std::string> StoragePoolHandler::AddGroupStorageSpace(const osentity::GroupStorageSpaceInfo& info) {
  if (!deps_.space_records) return StorageService::AddGroupStorageSpace(info);
  return deps_.space_records->AddGroupStorageSpace(info);
}

Status StoragePoolHandler::DelGroupStorageSpace(const std::string& ns) {
  if (!deps_.space_records) return StorageService::DelGroupStorageSpace(ns);
  return deps_.space_records->DelGroupStorageSpace(ns);
}

Status StoragePoolHandler::UpdateGroupStorageSpace(const osentity::GroupStorageSpaceInfo& info) {
  if (!deps_.space_records) return StorageService::UpdateGroupStorageSpace(info);
  return deps_.space_records->UpdateGroupStorageSpace(info);
}

// A failed lookup and an absent record are separate answers: an error in the first case, an empty
// optional inside a good result in the second.
Result<std::optional<osentity::GroupStorageSpaceInfo>> StoragePoolHandler::GetGroupStorageSpace(
    const std::string& ns) {
  if (!deps_.space_records) return StorageService::GetGroupStorageSpace(ns);
  return deps_.space_records->GetGroupStorageSpace(ns);
}

// Takes no pool name, unlike the add_user hook, which works on the one pool it is given.
Status StoragePoolHandler::AddUserStorageSpace(const std::string& user) {
  if (!deps_.space_records) return StorageService::AddUserStorageSpace(user);
  return deps_.space_records->AddUserStorageSpace(user);
}

Status StoragePoolHandler::DelUserStorageSpace(const std::string& user) {
  if (!deps_.space_records) return StorageService::DelUserStorageSpace(user);
  return deps_.space_records->DelUserStorageSpace(user);
}

Result<std::vector<osentity::StorageSpaceQuota>> StoragePoolHandler::GetUserQuota(const std::string& user) {
  if (!deps_.space_records) return StorageService::GetUserQuota(user);
  return deps_.space_records->GetUserQuota(user);
}

Status StoragePoolHandler::SetUserQuota(const osentity::StorageSpaceQuota& q) {
  if (!deps_.space_records) return StorageService::SetUserQuota(q);
  return deps_.space_records->SetUserQuota(q);
}

// Entries of the list may be empty, so callers must test each one before reading it.
Result<std::vector<std::optional<osentity::FSUsage>>> StoragePoolHandler::GetUserStorageUsage(
    const osentity::UserGroupNamespace& ugn) {
  if (!deps_.space_records) return StorageService::GetUserStorageUsage(ugn);
  return deps_.space_records->GetUserStorageUsage(ugn);
}

}  // namespace tvl::osservice::storage
