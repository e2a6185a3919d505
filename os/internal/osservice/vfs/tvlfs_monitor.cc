// The kernel file monitor of the pool file system: device map, event source, write
// tracking, and the raw events they give.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log/log.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/disk/mountinfo.h"
#include "os/internal/osservice/vfs/devnum.h"
#include "os/internal/osservice/vfs/stream_publisher.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace tvl::vfs {

namespace {

// These values leave the process in RawFileEvent::action, so changing one also changes what stream
// consumers receive. The value 4 is not produced here.
constexpr int kActionCreate = 1;
constexpr int kActionUnlink = 2;
constexpr int kActionRename = 3;
constexpr int kActionWriteFinished = 5;

// An explicit option wins over the environment; a variable that is unset or empty gives
// "fanotify". The name is not checked here, Init rejects unknown ones.
std::string MonitorSource(const MonitorOptions& o) {
  if (!o.source.empty()) return o.source;
  const char* v = std::getenv(std::string(kMonitorSetting).c_str());
  return v && *v ? v : "fanotify";
}

bool MountedInTable(const std::string& path) {
  return osservice::disk::HasMountPoint(osservice::disk::ReadMountTable(), path);
}

}  // namespace

MonitorOptions ServiceMonitorOptions(std::shared_ptr<osservice::MessageService> msg,
                                     std::shared_ptr<osservice::UserService> users) {
  MonitorOptions o;
  if (msg) {
    // Held weakly so the publisher does not keep the message service alive. Once the service is
    // gone the lambda hands out an empty connection.
    std::weak_ptr<osservice::MessageService> weak = msg;
    auto pub = std::make_shared<StreamPublisher>(
        [weak]() -> natsasync::Connection {
          auto m = weak.lock();
          return m ? m->GetNatsConn() : natsasync::Connection();
        },
        std::chrono::seconds(10));
    // Both lambdas share one StreamPublisher, because flush has to wait for exactly the events
    // that publish sent through it.
    o.publish = [pub](const osservice::RawFileEvent& ev) -> Status {
      return pub->Publish(std::string(kRawFileEventSubject), ev.ToJSON());
    };
    o.flush = [pub]() -> Status { return pub->Flush(); };
  }
  if (users) o.list_users = [users] { return users->ListUsername(); };
  return o;
}

TvlFSHandler::TvlFSHandler(std::shared_ptr<osservice::RDBService> rdb, MonitorOptions mon)
    : rdb_(std::move(rdb)), mon_(std::move(mon)) {
  // LoadFSEventMonitor calls is_mounted without a null test, so it needs a default here. The other
  // callbacks are tested where they are used.
  if (!mon_.is_mounted) mon_.is_mounted = MountedInTable;
}

TvlFSHandler::~TvlFSHandler() {
  (void)Destroy();
  // The threads that reach the device map end before it goes.
  fan_.reset();
  // The tracker goes after the fanotify source, whose write callback reaches tracker_ through
  // TriggerFileWrite.
  tracker_.reset();
}

Status TvlFSHandler::Init() {
  int mode = 0;
  if (mon_.system_mode) {
    mode = mon_.system_mode();
  } else if (auto m = osentity::GetSystemMode()) {
    mode = static_cast<int>(*m);
  }
  // Decided before anything is created: tracker_ stays null, so the write queries answer "nothing
  // is being written", and ready_ stays false, so adding or deleting a space is refused.
  if (mode == static_cast<int>(osconst::kModePowerSave)) {
    TVL_LOGI("file monitor: system mode 99, not started");
    suspended_ = true;
    return Ok();
  }
  // Made before any source starts, because a reader may report a write at once and
  // TriggerFileWrite drops writes while tracker_ is null. A repeated Init keeps the existing
  // tracker and its entries.
  if (!tracker_) {
    tracker_ = std::make_unique<WriteTracker>(WriteTracker::Options{
        .on_finished = [this](uint32_t dev, uint64_t ino) { PublishWriteFinished(dev, ino); },
        .after_round = [this] { FlushPublished(); },
        .quiet = mon_.write_quiet,
        .clock = mon_.clock,
    });
  }
  std::string src = MonitorSource(mon_);
  if (src == "ebpf") {
    // The monitor's own kernel programs on the kernel's hooks. A kernel without
    // the hooks (or without BPF) cannot run it; the fanotify source takes its place.
    auto objs = BpfObjects::Load();
    // A load error is carried into st, so failures of loading, attaching and starting the readers
    // all end in the one fallback branch below.
    Status st = objs ? (*objs)->Attach() : Status(std::unexpected(objs.error()));
    if (st) {
      st = (*objs)->StartReaders([this](const FileRecord& r) { Dispatch(r); },
                                 [this](uint32_t dev, uint64_t ino) { TriggerFileWrite(dev, ino, false); });
    }
    if (st) {
      bpf_ = std::move(*objs);
      TVL_LOGI("eBPF注册完成,开始监听文件系统事件...");
    } else {
      TVL_LOGE("file monitor: the eBPF object does not run here ({}); using fanotify", st.error().msg);
      if (objs) (void)(*objs)->Close();
      // Changing src here lets the fanotify branch below run as if it had been configured, and
      // Source() then reports the source really in use.
      src = "fanotify";
    }
  }
  if (src == "off") {
    TVL_LOGI("file monitor off ({}=off): changes made outside the system do not reach the file index",
                 kMonitorSetting);
    use_fanotify_ = false;
  } else if (src == "fanotify") {
    // The fanotify group is opened with the first monitored space, so a service with
    // no space holds none.
    use_fanotify_ = true;
  } else if (src != "ebpf") {
    return std::unexpected(Error("file monitor: unknown source \"" + src + "\" in " + std::string(kMonitorSetting)));
  }
  {
    std::lock_guard l(fs_mu_);
    source_ = src;
  }
  {
    // Set under ready_mu_ so that a load between testing ready_ and going to sleep cannot miss the
    // wake-up. It comes last, when use_fanotify_ and bpf_ are settled, since waiting callers read
    // both next.
    std::lock_guard l(ready_mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
  return Ok();
}

Status TvlFSHandler::Destroy() {
  FanotifySource* src = nullptr;
  {
    std::lock_guard l(fan_mu_);
    src = fan_.get();
  }
  // Stopped outside the lock: the reader may be handing a record to the device map
  // while a load holds it and waits for this lock. The source lives until the
  // handler goes.
  if (src) src->Stop();
  if (bpf_) (void)bpf_->Close();
  return Ok();
}

std::string TvlFSHandler::Source() const {
  std::lock_guard l(fs_mu_);
  return source_;
}

// Gives the key under which a space stands in fs_map_, which must equal the device number in the
// source's records. With fanotify the source assigns it, and watch=true also starts watching;
// otherwise it is derived from st_dev. LoadFSEventMonitor calls this with fs_mu_ held, so the lock
// order is fs_mu_ before fan_mu_, and nothing holding fan_mu_ here may take fs_mu_.
Result<uint32_t> TvlFSHandler::NumberOfSpace(const std::string& real_prefix, const struct stat& st, bool watch) {
  if (!use_fanotify_) return KernelDev(st.st_dev);
  std::lock_guard l(fan_mu_);
  if (!watch) {
    // NumberOf giving 0 is treated as "not watched", as is a source that was never opened.
    uint32_t n = fan_ ? fan_->NumberOf(real_prefix) : 0;
    if (n == 0) return std::unexpected(Error("the space is not monitored"));
    return n;
  }
  if (!fan_) {
    auto f = FanotifySource::Open({
        .on_file = [this](const FileRecord& r) { Dispatch(r); },
        .on_write = [this](uint32_t dev, uint64_t ino) { TriggerFileWrite(dev, ino, false); },
        .on_flush = [this] { FlushPublished(); },
    });
    if (!f) return std::unexpected(Error("file monitor: " + f.error().msg));
    if (auto started = (*f)->Start(); !started) return std::unexpected(started.error());
    // Stored only after Start succeeds; after a failure fan_ stays null and the next space tries
    // to open the source again.
    fan_ = std::move(*f);
    TVL_LOGI("file monitor started (fanotify), watching file system events...");
  }
  return fan_->Watch(real_prefix);
}

void TvlFSHandler::UnwatchSpace(const std::string& real_prefix) {
  std::lock_guard l(fan_mu_);
  if (fan_) fan_->Unwatch(real_prefix);
}

// Registers one space: its folder must exist, the source supplies the number, and the map entry
// then ties that number to the owner, pool and root inode. An entry already under that number is
// replaced.
Status TvlFSHandler::AddFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) {
  {
    std::lock_guard l(ready_mu_);
    if (!ready_) return std::unexpected(Error("bpfObjects is empty"));
  }
  std::string prefix = sutils::RootPath(ugn.GetRealPrefix(pool));
  struct stat st {};
  if (::stat(prefix.c_str(), &st) < 0) return std::unexpected(Error("stat " + prefix + ": " + std::strerror(errno)));
  auto num = NumberOfSpace(prefix, st, true);
  if (!num) return std::unexpected(num.error());
  std::lock_guard l(fs_mu_);
  fs_map_[*num] = FSMonitored{.UGN = ugn, .PoolName = pool, .RootIno = static_cast<uint64_t>(st.st_ino)};
  // Done while fs_mu_ is held, so the kernel programs' device set and fs_map_ change in the same
  // order when several callers add and delete spaces.
  if (bpf_) return bpf_->UpdateDevices({*num}, {});
  return Ok();
}

Status TvlFSHandler::DeleteFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) {
  {
    std::lock_guard l(ready_mu_);
    if (!ready_) return std::unexpected(Error("bpfObjects is empty"));
  }
  std::string prefix = sutils::RootPath(ugn.GetRealPrefix(pool));
  struct stat st {};
  // The folder must still be reachable. When the number comes from st_dev, the dataset must also
  // still be mounted, or the number found is that of the file system beneath it.
  if (::stat(prefix.c_str(), &st) < 0) return std::unexpected(Error("stat " + prefix + ": " + std::strerror(errno)));
  auto num = NumberOfSpace(prefix, st, false);
  if (!num) return std::unexpected(num.error());
  std::lock_guard l(fs_mu_);
  UnwatchSpace(prefix);
  if (fs_map_.erase(*num) == 0) return std::unexpected(Error("key does not exist"));
  if (bpf_) return bpf_->UpdateDevices({}, {*num});
  return Ok();
}

// Rebuilds the device map from the folders of all users and group spaces, then replaces the old
// map in one step. Spaces that cannot be read, are not mounted or get no number are skipped, so
// one bad dataset does not stop the rest.
void TvlFSHandler::LoadFSEventMonitor(const std::vector<osentity::GroupStorageSpaceInfo>& spaces) {
  // Without a monitor (mode 99) there is nothing to wait for: waiting here would hold
  // the device map's lock for good.
  if (suspended_) {
    TVL_LOGI("monitoring [0] user file systems (system mode 99)");
    return;
  }
  // Held for the whole load: Dispatch and PublishWriteFinished wait here and then look their
  // device up in the new map, never in a half-built one.
  std::lock_guard l(fs_mu_);
  std::vector<std::string> users = mon_.list_users ? mon_.list_users() : std::vector<std::string>{};
  if (users.empty()) {
    fs_map_.clear();
    TVL_LOGI("monitoring [0] user file systems");
    return;
  }
  std::vector<osentity::UserGroupNamespace> triples;
  // A user "u1" gives u1/u1/main and u1/u1/private, so the folders scanned are /home/u1/main and
  // /home/u1/private. Each entry inside them is taken as a pool name.
  for (const auto& u : users) {
    triples.push_back({.Username = u, .GroupName = u, .Namespace = "main"});
    triples.push_back({.Username = u, .GroupName = u, .Namespace = "private"});
  }
  for (const auto& g : spaces) triples.push_back({.Username = "group", .GroupName = "group", .Namespace = g.Namespace});

  // Wait for the source: the numbers of the fanotify source come from it.
  {
    std::unique_lock rl(ready_mu_);
    ready_cv_.wait(rl, [&] { return ready_; });
  }
  std::map<uint32_t, FSMonitored> fresh;
  std::map<uint32_t, std::string> paths;
  for (const auto& t : triples) {
    // Checked before the names become part of a path; an invalid triple is skipped without a log
    // line.
    if (!osentity::ValidateUserGroupNamespace(t)) continue;
    std::string dir = sutils::JoinPath({"/home", t.GroupName, t.Namespace});
    std::string host = sutils::RootPath(dir);
    DIR* d = ::opendir(host.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string ds = dir + "/" + n;
      // The test takes the appliance path, while lstat below needs the host path. An unmounted
      // folder would carry the device number of the file system around it, and its entry would
      // stand for the wrong device.
      if (!mon_.is_mounted(ds)) {
        TVL_LOGW("user dataset not mounted, not monitored: {}", ds);
        continue;
      }
      struct stat st {};
      std::string real = host + "/" + n;
      if (::lstat(real.c_str(), &st) < 0) continue;
      auto num = NumberOfSpace(real, st, true);
      if (!num) {
        TVL_LOGE("update FsDevMap err: {}", num.error().msg);
        continue;
      }
      fresh[*num] = FSMonitored{.UGN = t, .PoolName = n, .RootIno = static_cast<uint64_t>(st.st_ino)};
      paths[*num] = real;
    }
  }
  // Spaces that left the map stop being reported.
  for (const auto& [num, m] : fs_map_) {
    if (!fresh.contains(num) && use_fanotify_) UnwatchSpace(sutils::RootPath(m.UGN.GetRealPrefix(m.PoolName)));
  }
  // Only the differences go to the kernel programs: with old numbers {5, 7} and new {7, 9}, 9 is
  // added and 5 removed. This must run before fs_map_ is overwritten, as it compares against the
  // old map.
  if (bpf_) {
    std::vector<uint32_t> added, removed;
    for (const auto& [num, m] : fresh)
      if (!fs_map_.contains(num)) added.push_back(num);
    for (const auto& [num, m] : fs_map_)
      if (!fresh.contains(num)) removed.push_back(num);
    if (auto st = bpf_->UpdateDevices(added, removed); !st) TVL_LOGE("{}", st.error().msg);
  }
  fs_map_ = std::move(fresh);
  TVL_LOGI("monitoring [{}] user file systems", fs_map_.size());
}

std::map<uint32_t, FSMonitored> TvlFSHandler::DeviceMap() const {
  std::lock_guard l(fs_mu_);
  return fs_map_;
}

// Called from the event source's callbacks. A true result means the event was published, or that
// no publisher is set; false means it was dropped or publishing failed.
bool TvlFSHandler::Dispatch(const FileRecord& rec) {
  osservice::RawFileEvent ev;
  {
    // The space's data is copied out under the lock and published after its release, so a slow
    // stream does not block changes to the device map.
    std::lock_guard l(fs_mu_);
    auto it = fs_map_.find(rec.s_dev);
    if (it == fs_map_.end()) {
      TVL_LOGE("app file system device number does not exist: {}", rec.s_dev);
      return false;
    }
    ev.fsDev = rec.s_dev;
    ev.ugn = it->second.UGN;
    ev.poolName = it->second.PoolName;
    ev.rootIno = it->second.RootIno;
  }
  ev.inode = rec.ino;
  ev.fileType = FileTypeOfMode(rec.file_mode);
  ev.parentIno = rec.parent_ino;
  ev.name = rec.name;
  ev.sendTimes = 1;
  switch (rec.event_type) {
    case kFsCreate:
      // Only a create carries the full path. A delete is described by inode, parent and name, and
      // a rename adds the old parent and old name.
      ev.action = kActionCreate;
      ev.fullPath = rec.full_path;
      break;
    case kFsDelete: ev.action = kActionUnlink; break;
    case kFsRename:
      ev.action = kActionRename;
      ev.srcParentIno = rec.old_parent_ino;
      ev.srcName = rec.old_name;
      break;
    default: TVL_LOGD("[unknown file event]: type {} inode {}", rec.event_type, rec.ino); return false;
  }
  if (!mon_.publish) {
    TVL_LOGD("file event not published (no task stream): action {} {}", ev.action, ev.name);
    return true;
  }
  if (auto st = mon_.publish(ev); !st) {
    TVL_LOGE("file monitor: send nats event err: {}", st.error().msg);
    return false;
  }
  return true;
}

// Runs on the tracker's thread when a file's quiet period ends. The tracker knows only device and
// inode, so the event has no name, parent or path.
void TvlFSHandler::PublishWriteFinished(uint32_t dev, uint64_t ino) {
  osservice::RawFileEvent ev;
  {
    std::lock_guard l(fs_mu_);
    auto it = fs_map_.find(dev);
    // The space may have been removed during the quiet period; its event is then dropped without a
    // log line.
    if (it == fs_map_.end()) return;
    ev.fsDev = dev;
    ev.ugn = it->second.UGN;
    ev.poolName = it->second.PoolName;
    ev.rootIno = it->second.RootIno;
  }
  ev.inode = ino;
  ev.fileType = 1;
  ev.action = kActionWriteFinished;
  ev.sendTimes = 1;
  if (mon_.publish) {
    if (auto st = mon_.publish(ev); !st) TVL_LOGE("file monitor: write-finished event not sent: {}", st.error().msg);
  }
}

// Called after each batch by the fanotify source and after each round by the tracker. A failure is
// logged and not passed on, so neither caller repeats the batch.
void TvlFSHandler::FlushPublished() {
  if (!mon_.flush) return;
  if (auto st = mon_.flush(); !st) TVL_LOGE("file monitor: send nats event err: {}", st.error().msg);
}

void TvlFSHandler::TriggerFileWrite(uint32_t dev, uint64_t ino, bool from_create) {
  if (tracker_) tracker_->Trigger(dev, ino, from_create);
}

bool TvlFSHandler::CheckFileWriting(uint32_t dev, uint64_t ino) { return tracker_ && tracker_->IsWriting(dev, ino); }

// Waits at most write_wait. With the defaults, a file last written at 0 s finishes at about 3 s
// and gives true, while one written every second never becomes quiet and gives false after 10 s.
// Without a tracker it returns true at once.
bool TvlFSHandler::WaitFileWriteFinish(uint32_t dev, uint64_t ino) {
  return !tracker_ || tracker_->WaitFinish(dev, ino, mon_.write_wait);
}

int64_t TvlFSHandler::WritingCounter() const { return tracker_ ? tracker_->WritingCounter() : 0; }

// Considers counted writes only: a file that was created but not yet written does not hold it up,
// though CheckFileWriting reports that file as writing.
bool TvlFSHandler::WaitWriteIdle(std::chrono::milliseconds limit) const { return !tracker_ || tracker_->WaitIdle(limit); }

}  // namespace tvl::vfs
