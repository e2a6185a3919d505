/*
 * Follows kernel device events, keeps the desktop compositor in step with displays and addresses,
 * caches the time zone and carries out the stored power plan. Init registers the callbacks and
 * starts the follower thread, which turns udevadm lines into callbacks run through the injected
 * go; Destroy stops the thread, the pending plan and the compositor. A changed display leads
 * through RecheckDisplays to RestartWeston. SetPowerSchedule stores a plan and
 * LoadPowerDaySchedule applies it, leaving a PendingPlan through which a later cancel reaches the
 * waiting tasks. Separate mutexes guard the separate parts of the state.
 */
#include "os/internal/osservice/system/system_handler.h"

#include <absl/time/clock.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/concurrent/safe_go.h"
#include "common/daemon/daemon.h"
#include "common/led/led.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/lines.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/system/annotate.h"
#include "os/internal/osservice/system/desktop.h"

namespace tvl::osservice {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kGroupPowerSchedule = "power_schedule";
constexpr std::string_view kKeyPowerSchedule = "power_schedule";
// The longest wait between two starts of the monitor, and also the running time after which Follow
// goes back to its first delay.
constexpr std::chrono::milliseconds kMaxUdevBackoff{30000};

std::string BaseName(const std::string& path) {
  const auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

absl::Time ToAbsl(Clock::time_point t) { return absl::FromChrono(t); }
Clock::time_point FromAbsl(absl::Time t) { return absl::ToChronoTime(t); }

// The IPv4 addresses of the wired links (eth, en, bond, bridge, thunderbolt), in the
// kernel's order.
std::vector<std::string> WiredAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const std::string name = a->ifa_name;
    bool wired = false;
    for (std::string_view p : {"eth", "en", "bond", "bridge", "thunderbolt"}) wired = wired || name.starts_with(p);
    if (!wired) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    out.push_back(buf);
  }
  freeifaddrs(list);
  return out;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

// Fills only what the caller left empty, so injected parts stay in place and the rest of the class
// can call these members without checking them.
void FillDefaults(SystemDeps& d) {
  if (!d.go) d.go = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
  if (!d.led) {
    d.led = [](const std::string& type, const std::string& id, const std::vector<int>& colors, int state) {
      led::GetHandler().BlockSetLED(type, id, colors, state);
    };
  }
  if (!d.translate) {
    d.translate = [](std::string_view key, const std::vector<std::string>& args) {
      if (localize::Controller) return localize::Controller->TrDefault(key, args);
      return std::string(key);
    };
  }
  // The clock is judged by its now alone: without it the whole clock is replaced, wait_until
  // included.
  if (!d.clock.now) d.clock = SystemPowerClock();
  if (!d.addresses) d.addresses = WiredAddresses;
  if (!d.system_mode) {
    d.system_mode = []() -> int64_t {
      auto m = osentity::GetSystemMode();
      return m ? static_cast<int64_t>(*m) : 0;
    };
  }
  if (!d.version) {
    d.version = [] {
      const auto v = osentity::GetTarvelleVersion();
      // Both parts are needed; an empty result makes ParseAnnotates leave out the version line.
      if (v.MinorVersion.empty() || v.MinorVersionBuild.empty()) return std::string();
      return v.MinorVersion + "." + v.MinorVersionBuild;
    };
  }
}

}  // namespace

std::optional<UdevEvent> ParseUdevLine(std::string_view line) {
  // A line such as "KERNEL[123.456] add /devices/x/block/sda (block)" gives the action "add", the
  // path and the subsystem "block". Compiled once, at the first call.
  static const std::regex re(R"(^\w+\[\d+\.\d+\]\s+(\w+)\s+([\w/:.-]+)\s+\(([\w/-]+)\))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, re)) return std::nullopt;
  const std::string action = m[1].str(), path = m[2].str(), subsystem = m[3].str();
  if ((action == "add" || action == "remove") && subsystem == "block") {
    UdevEvent ev{action, path, ""};
    // The kind is found by a plain search through the whole path, and the first hit wins: ata,
    // then usb, then nvme. A block device with none of them gives no event.
    if (path.find("ata") != std::string::npos) {
      ev.kind = "sata";
    } else if (path.find("usb") != std::string::npos) {
      ev.kind = "usb";
    } else if (path.find("nvme") != std::string::npos) {
      ev.kind = "nvme";
    } else {
      return std::nullopt;
    }
    return ev;
  }
  // The path is dropped, since the drm callback scans all connectors anyway.
  if (action == "change" && subsystem == "drm") return UdevEvent{"change", "", "drm"};
  return std::nullopt;
}

std::string ParseHCTLByDevPath(std::string_view devpath) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : devpath) {
    if (c == '/') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  // The third part from the end is the wanted one: ".../target0:0:0/0:0:0:0/block/sda" gives
  // "0:0:0:0". The empty part before a leading slash counts towards the four.
  if (parts.size() < 4) return "";
  return parts[parts.size() - 3];
}

PowerClock SystemPowerClock() {
  PowerClock c;
  c.now = [] { return Clock::now(); };
  c.wait_until = [](Clock::time_point t, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is constantly false, so spurious wake-ups do not end the wait. The result is
    // true when the time was reached and false when a stop was requested.
    return !cv.wait_until(l, stop, t, [] { return false; }) && !stop.stop_requested();
  };
  return c;
}

SystemHandler::SystemHandler(SystemDeps deps) : d_(std::move(deps)) { FillDefaults(d_); }

// Init of a handler made this way starts neither the desktop nor the stored power plan.
SystemHandler::SystemHandler(std::function<void(std::function<void()>)> go) {
  d_.go = std::move(go);
  d_.start_desktop = false;
  d_.load_power_plan = false;
  FillDefaults(d_);
}

// Destroy may have run before; its steps check whether there is still something to end.
SystemHandler::~SystemHandler() { (void)Destroy(); }

void SystemHandler::Go(std::function<void()> fn) { d_.go(std::move(fn)); }

Status SystemHandler::Init() {
  {
    std::lock_guard l(monitors_mu_);
    // Read before the follower starts, so that displays already connected do not count as new at
    // the first change event.
    connected_monitors_ = ConnectedDisplays(sutils::RootPath(kDrmDir));
  }
  // The callbacks must stand before the follower runs, or its first events would find none.
  RegisterOwnCallbacks();
  if (!follower_.joinable()) follower_ = std::jthread([this](std::stop_token stop) { Follow(stop); });
  if (d_.start_desktop) {
    const int64_t mode = d_.system_mode();
    // In factory and assembly mode Init leaves the desktop alone; InitWestonDaemon can still be
    // called with a picture of its own.
    if (mode != osconst::kModeFactory && mode != osconst::kModeAssembly) Go([this] { InitWestonDaemon(); });
  }
  if (d_.load_power_plan) {
    // Zone and the load run external commands, so they go through go instead of being run directly
    // in Init.
    Go([this] {
      (void)Zone();
      if (auto st = LoadPowerDaySchedule(0); !st) TVL_LOGI("载入电源管理规则失败:{}", st.error().msg);
    });
  }
  TVL_LOGI("[System Service] init success.");
  return Ok();
}

Status SystemHandler::Destroy() {
  *closing_ = true;
  {
    std::lock_guard l(pending_mu_);
    // by_user is not set on this path, so the plan's watcher ends without a notice and without
    // planning again.
    if (pending_) pending_->stop.request_stop();
    pending_.reset();
  }
  if (follower_.joinable()) {
    follower_.request_stop();
    {
      std::lock_guard l(mu_);
      if (child_ > 0) {
        // The follower sits in a read on the child's pipe, and a stop request alone does not wake
        // it; the child's death ends the read. The process is also killed by its own id, in case
        // it has not yet formed its group.
        kill(-child_, SIGKILL);
        kill(child_, SIGKILL);
      }
    }
    // Joined without mu_: Follow takes that mutex to reset child_ and would otherwise wait for
    // this thread for ever.
    follower_.join();
  }
  // The compositor ends with the service.
  bool weston = false;
  {
    std::lock_guard l(desktop_mu_);
    // The flag is taken and cleared in one step, so a second Destroy does not stop the compositor
    // again and RestartWeston turns back from here on.
    weston = weston_registered_;
    weston_registered_ = false;
  }
  if (weston) {
    daemon::Supervisor& sup = d_.supervisor ? *d_.supervisor : daemon::Default();
    (void)sup.Stop("weston");
  }
  return Ok();
}

// ---------------------------------------------------------------- device events

void SystemHandler::UdevRegister(const std::string& kind, const std::string& action,
                                 std::function<void(const std::string&)> callback) {
  std::lock_guard l(mu_);
  callbacks_[kind + "-" + action].push_back(std::move(callback));
}

void SystemHandler::Dispatch(const UdevEvent& ev) {
  const std::string key = ev.kind + "-" + ev.action;
  TVL_LOGD("Udev event [{}], devPath: {}", key, ev.devpath);
  // The list is copied so that callbacks are started without mu_; a callback that itself registers
  // another would otherwise block on it.
  std::vector<std::function<void(const std::string&)>> cbs;
  {
    std::lock_guard l(mu_);
    auto it = callbacks_.find(key);
    if (it != callbacks_.end()) cbs = it->second;
  }
  for (auto& cb : cbs) {
    // The path is copied into the task, which may run after the event is gone.
    Go([cb, path = ev.devpath] { cb(path); });
  }
}

void SystemHandler::RegisterOwnCallbacks() {
  {
    std::lock_guard l(mu_);
    // A repeated Init must not register twice, or each event would be handled twice. The lock ends
    // before UdevRegister, which takes the same mutex.
    if (own_registered_) return;
    own_registered_ = true;
  }
  UdevRegister("sata", "add", [this](const std::string& p) { SataEvent("add", p); });
  UdevRegister("usb", "add", [this](const std::string& p) { UsbEvent("add", p); });
  UdevRegister("sata", "remove", [this](const std::string& p) { SataEvent("remove", p); });
  UdevRegister("usb", "remove", [this](const std::string& p) { UsbEvent("remove", p); });
  UdevRegister("drm", "change", [this](const std::string&) { RecheckDisplays(); });
}

namespace {
osentity::CommonNotify DevEventNotice(const std::string& type, const std::string& action, const std::string& path) {
  osentity::CommonNotify n;
  n.EventName = std::string(osentity::kEventServerDevEvent);
  // Clients get only the last part of the path, such as "sda".
  n.Payload = nlohmann::json{{"type", type}, {"eventType", action}, {"devPath", BaseName(path)}};
  n.Persist = false;
  return n;
}
}  // namespace

void SystemHandler::SataEvent(const std::string& action, const std::string& devpath) {
  if (d_.notify) (void)d_.notify->PublishToAll(DevEventNotice("sata", action, devpath));
  const std::string hctl = ParseHCTLByDevPath(devpath);
  // Without an address there is no disk slot to light; the notice has gone out by then.
  if (hctl.empty()) return;
  d_.led(std::string(led::kBlockHctl), hctl, {led::kBlue}, action == "add" ? led::kStateBlinkSlow : led::kStateOff);
}

void SystemHandler::UsbEvent(const std::string& action, const std::string& devpath) {
  // USB events go only to users with the storage permission, so without the permission service
  // nobody is told.
  if (!d_.notify || !d_.permission) return;
  const auto n = DevEventNotice("usb", action, devpath);
  for (const auto& user : d_.permission->GetUsersWithPermission("ext_storage", "usb")) {
    (void)d_.notify->PublishToUser(user, n);
  }
}

// Keeps one udevadm monitor running until a stop is requested: start it, dispatch its lines until
// the output ends, reap it, wait, start again. child_ holds its id in the meantime so that Destroy
// can kill it.
void SystemHandler::Follow(std::stop_token stop) {
  std::chrono::milliseconds backoff = d_.udev_backoff;
  while (!stop.stop_requested()) {
    const auto started = std::chrono::steady_clock::now();
    // Prepared before the fork: the child only calls exec. The environment carries
    // this process's root (see sutils::ChildEnvironment).
    const std::vector<std::string> env_s = sutils::ChildEnvironment();
    std::vector<char*> envp;
    for (const auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("udevadm"), const_cast<char*>("monitor"), const_cast<char*>("--kernel"),
                          const_cast<char*>("--subsystem-match=block/disk"),
                          const_cast<char*>("--subsystem-match=drm"), nullptr};
    int fds[2];
    pid_t pid = -1;
    if (pipe2(fds, O_CLOEXEC) != 0) {
      TVL_LOGE("udevadm monitor: pipe: {}", std::strerror(errno));
    } else {
      pid = fork();
      if (pid == 0) {
        // The follower never outlives the service, however the service ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The copy made by dup2 does not inherit close-on-exec, so standard output stays open in
        // the monitor while the pipe's own ends close.
        dup2(fds[1], STDOUT_FILENO);
        // Nothing but its streams: the service's sockets stay the service's.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // A group of its own lets kill(-pid) reach whatever the monitor starts as well.
        setpgid(0, 0);
        execvpe("udevadm", argv, envp.data());
        // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied
        // from the service.
        _exit(127);
      }
      // The service must give up its write end, or the read would not see the end of the output
      // when the monitor dies.
      close(fds[1]);
      if (pid < 0) {
        TVL_LOGE("udevadm monitor: start: {}", std::strerror(errno));
        close(fds[0]);
      }
    }
    if (pid > 0) {
      {
        std::lock_guard l(mu_);
        child_ = pid;
      }
      // A stop may have come before child_ was set, when Destroy found no process to kill; this
      // check covers that gap.
      if (stop.stop_requested()) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      }
      // Read with read(2), not through stdio: a FILE blocked in a read holds its lock,
      // and the process's exit flushes every FILE (fflush(nullptr)) under that lock,
      // so an idle monitor would hold the service's exit for ever.
      sutils::ReadLines(fds[0], [this](std::string_view line) {
        if (auto ev = ParseUdevLine(line)) Dispatch(*ev);
      });
      close(fds[0]);
      // Collects the exit status, so that restarts leave no zombies behind.
      waitpid(pid, nullptr, 0);
      {
        std::lock_guard l(mu_);
        child_ = -1;
      }
    }
    if (stop.stop_requested()) return;
    // A monitor that ran for a while starts again quickly; one that keeps failing waits
    // longer each time.
    if (std::chrono::steady_clock::now() - started > kMaxUdevBackoff) backoff = d_.udev_backoff;
    TVL_LOGE("udevadm monitor ended; starting it again in {} ms", backoff.count());
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // Ends after the delay or at once on a stop request; the constant predicate ignores other
    // wake-ups.
    cv.wait_for(l, stop, backoff, [] { return false; });
    // From a first delay of 1 second the waits would be 1, 2, 4, 8, 16, 30 and then 30 seconds
    // each time.
    backoff = std::min(backoff * 2, kMaxUdevBackoff);
  }
}

// ---------------------------------------------------------------- desktop

std::set<std::string> SystemHandler::ConnectedMonitors() {
  std::lock_guard l(monitors_mu_);
  return connected_monitors_;
}

void SystemHandler::RecheckDisplays() {
  // Gives up instead of waiting while the set is in use, so a burst of change events does not pile
  // up scans.
  std::unique_lock l(monitors_mu_, std::try_to_lock);
  if (!l.owns_lock()) return;
  auto now = ConnectedDisplays(sutils::RootPath(kDrmDir));
  bool added = false;
  // Only a display that was not there before leads to a restart; an unplugged one just leaves the
  // set.
  for (const auto& c : now) added = added || !connected_monitors_.contains(c);
  connected_monitors_ = std::move(now);
  // Released before the restart, which redraws the picture and would keep ConnectedMonitors
  // waiting.
  l.unlock();
  if (added) RestartWeston(true);
}

std::string SystemHandler::JoinedAddresses() { return Join(d_.addresses(), ","); }

// Picks the picture, the caller's first, then the OEM one, then the system one, and returns the
// path to show: the annotated copy, or the plain source when drawing fails.
std::string SystemHandler::ParseAnnotates(const std::vector<std::string>& custom) {
  std::string source;
  if (!custom.empty() && !custom.front().empty()) {
    source = custom.front();
  } else if (std::error_code ec; fs::exists(sutils::RootPath(kOemBackground), ec)) {
    TVL_LOGD("[Weston]识别到OEM桌面");
    source = sutils::RootPath(kOemBackground);
  } else {
    TVL_LOGD("[Weston]使用Tarvelle桌面");
    source = sutils::RootPath(kSystemBackground);
  }
  const std::string ips = JoinedAddresses();
  {
    // The addresses are remembered even if the drawing fails later; RestartWeston compares against
    // them.
    std::lock_guard l(desktop_mu_);
    ip_infos_ = ips;
  }
  std::vector<std::pair<std::string, std::string>> annotations;
  if (!ips.empty()) annotations.emplace_back("IP", ips);
  if (const std::string v = d_.version ? d_.version() : std::string(); !v.empty()) annotations.emplace_back("Ver", v);
  // One drawing at a time: two writers would race for the same file.
  std::lock_guard l(annotate_mu_);
  const std::string out = sutils::RootPath(kAnnotatedBackground);
  if (auto st = AnnotateImage(source, annotations, out); !st) {
    TVL_LOGW("desktop background {} left without its annotations: {}", source, st.error().msg);
    return source;
  }
  return out;
}

void SystemHandler::InitWestonDaemon(const std::vector<std::string>& custom_background) {
  const std::string background = ParseAnnotates(custom_background);
  {
    std::lock_guard l(desktop_mu_);
    background_ = background;
    custom_background_ = custom_background;
    weston_registered_ = true;
  }
  daemon::Supervisor& sup = d_.supervisor ? *d_.supervisor : daemon::Default();
  // Builds the command together with a fresh configuration file, so the output sections match the
  // displays of that moment, and records them in shown_displays_. The background path is fixed at
  // set-up.
  auto supplier = [this, background]() -> Result<daemon::Command> {
    const auto displays = ConnectedDisplays(sutils::RootPath(kDrmDir));
    {
      std::lock_guard l(desktop_mu_);
      shown_displays_ = displays;
    }
    const std::string ini = sutils::RootPath(kWestonIni);
    (void)WriteFileAtomic(ini, WestonIni(background, displays), 0644);
    return daemon::Command{.program = "weston", .args = WestonArgs(ini)};
  };
  // An earlier compositor is stopped first, so that the new supplier with its new background takes
  // over.
  if (sup.Exist("weston")) (void)sup.Stop("weston");
  (void)sup.Start("weston", supplier);
}

void SystemHandler::RestartWeston(bool force) {
  {
    std::lock_guard l(weston_mu_);
    // force overrides only a hijacked compositor; the check for unchanged addresses and displays
    // below applies either way.
    if (!force && weston_in_use_) return;
  }
  const std::string ips = JoinedAddresses();
  const auto displays = ConnectedDisplays(sutils::RootPath(kDrmDir));
  {
    std::lock_guard l(desktop_mu_);
    // Unchanged addresses and the same displays as the running compositor shows: no
    // restart. A newly connected display needs one to get its output section.
    if (ips == ip_infos_ && displays == shown_displays_) return;
    // The desktop was not set up, or Destroy has already ended it.
    if (!weston_registered_) return;
  }
  // Redrawn from the picture the desktop was set up with: the factory screen's custom
  // picture stays on the screen after an address change.
  std::vector<std::string> custom;
  {
    std::lock_guard l(desktop_mu_);
    custom = custom_background_;
  }
  (void)ParseAnnotates(custom);
  daemon::Supervisor& sup = d_.supervisor ? *d_.supervisor : daemon::Default();
  // No new path is passed on: the redraw replaced the annotated file under its fixed name, and the
  // supplier still holds the path from set-up.
  sup.Restart("weston");
}

void SystemHandler::HijackWeston() {
  // While the flag is set, unforced restarts do nothing; a newly connected display still restarts
  // the compositor.
  std::lock_guard l(weston_mu_);
  weston_in_use_ = true;
}

// Scans anew instead of asking connected_monitors_, so it does not depend on an event having
// arrived.
bool SystemHandler::DisplayConnected() { return !ConnectedDisplays(sutils::RootPath(kDrmDir)).empty(); }

void SystemHandler::ReleaseWeston() {
  std::lock_guard l(weston_mu_);
  weston_in_use_ = false;
}

// ---------------------------------------------------------------- time zone

std::vector<std::string> SystemHandler::ListTimezones() {
  auto c = sutils::Cmd("timedatectl", {"list-timezones"});
  // PAGER=cat keeps the long list from being handed to an interactive pager.
  std::vector<std::string> env{"PAGER=cat"};
  if (const auto root = sutils::RootPrefix(); !root.empty()) env.push_back("TARVELLE_ROOT=" + root);
  if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
  c.env = env;
  auto r = sutils::RunCmdWithRes(c);
  if (!r.ok()) return {};
  std::vector<std::string> out;
  std::istringstream in(std::string(sutils::TrimSpace(r.out)));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string SystemHandler::GetTimezone() {
  auto r = sutils::RunCmdWithRes(sutils::Cmd("timedatectl", {"show", "--property=Timezone", "--value"}));
  // Zone reads the empty answer as unknown and stays with the process's local zone.
  if (!r.ok()) return "";
  return std::string(sutils::TrimSpace(r.out));
}

Status SystemHandler::SetTimezone(const std::string& zone) {
  // Only a name of the zone list reaches the tool, so nothing is read as an option.
  if (zone.empty() || zone.starts_with("-")) return Err("Failed to set time zone: Invalid or unknown time zone");
  if (auto st = sutils::RunCmd(sutils::Cmd("timedatectl", {"set-timezone", zone})); !st) {
    return Err(std::string(sutils::TrimSpace(st.error().msg)));
  }
  absl::TimeZone tz = absl::UTCTimeZone();
  // The tool may accept a name that this process cannot load; the times are then reckoned in UTC.
  if (!absl::LoadTimeZone(zone, &tz)) tz = absl::UTCTimeZone();
  // The cached zone changes only after the tool has succeeded, so a refused name leaves the former
  // one in use.
  std::lock_guard l(zone_mu_);
  zone_ = tz;
  zone_set_ = true;
  return Ok();
}

// Settled once and then cached: the injected zone comes first, then the one timedatectl names,
// then the process's local zone.
absl::TimeZone SystemHandler::Zone() {
  {
    std::lock_guard l(zone_mu_);
    if (zone_set_) return zone_;
  }
  absl::TimeZone tz = absl::LocalTimeZone();
  if (d_.zone) {
    tz = *d_.zone;
  } else if (const std::string name = GetTimezone(); !name.empty()) {
    absl::TimeZone loaded;
    if (absl::LoadTimeZone(name, &loaded)) tz = loaded;
  }
  std::lock_guard l(zone_mu_);
  // The mutex was free while the tool ran. If SetTimezone stored a zone in that time, that zone
  // wins over the one looked up here.
  if (!zone_set_) {
    zone_ = tz;
    zone_set_ = true;
  }
  return zone_;
}

// ---------------------------------------------------------------- power plans

std::string SystemHandler::FormatTime(Clock::time_point t) { return FormatLocal(ToAbsl(t), Zone()); }

void SystemHandler::Notice(std::string_view title_key, std::string_view content_key,
                           const std::vector<std::string>& args) {
  if (!d_.notify) return;
  osentity::NotifyData data;
  data.Source = std::string(osentity::kNoticeSourceSystem);
  data.Type = std::string(osentity::kNoticeTypeNormal);
  data.Title = d_.translate(title_key, {});
  data.Content = d_.translate(content_key, args);
  data.Init();
  osentity::CommonNotify n;
  n.EventName = std::string(osentity::kEventServerNotice);
  n.Payload = data;
  n.Persist = false;
  (void)d_.notify->PublishToAll(n);
}

Result<osentity::PowerSchedule> SystemHandler::GetPowerSchedule() {
  if (!d_.setting) return Err(std::string(kErrReadPlan));
  auto v = d_.setting->GetSetting(std::string(kGroupPowerSchedule), std::string(kKeyPowerSchedule));
  if (!v) return Err(std::string(kErrReadPlan));
  osentity::PowerSchedule plan{};
  // A plan that was never stored is not an error; the caller gets a default one.
  if (!v->has_value()) return plan;
  try {
    const nlohmann::json& j = **v;
    // The setting may hold the plan as a JSON value or as a string with JSON text in it; both are
    // read.
    if (j.is_string()) {
      plan = nlohmann::json::parse(j.get<std::string>()).get<osentity::PowerSchedule>();
    } else {
      plan = j.get<osentity::PowerSchedule>();
    }
  } catch (const std::exception&) {
    return Err(std::string(kErrReadPlan));
  }
  return plan;
}

Status SystemHandler::SetPowerSchedule(const osentity::PowerSchedule& in) {
  // Worked on as a copy because validation sorts the rules; the sorted form is what gets stored.
  osentity::PowerSchedule plan = in;
  std::error_code ec;
  const bool has_alarm = fs::exists(sutils::RootPath(kWakeAlarmFile), ec);
  if (auto st = ValidatePowerSchedule(plan, has_alarm); !st) return st;
  std::lock_guard l(power_rule_mu_);
  if (!d_.setting) return Err(std::string(kErrSavePlan));
  if (auto st = d_.setting->SetSetting(std::string(kGroupPowerSchedule), std::string(kKeyPowerSchedule),
                                       nlohmann::json(plan));
      !st) {
    return Err(std::string(kErrSavePlan));
  }
  {
    std::lock_guard t(tasks_mu_);
    // Counted before the task is handed over, so that WaitPowerTasks called right after this
    // method cannot see zero too early.
    ++tasks_;
  }
  Go([this] {
    (void)LoadPowerDaySchedule(0);
    std::lock_guard t(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  });
  return Ok();
}

void SystemHandler::WaitPowerTasks() {
  // Returns once no counted work is left: reloads after a save, and a user's cancellation with the
  // planning that follows it.
  std::unique_lock l(tasks_mu_);
  tasks_cv_.wait(l, [this] { return tasks_ == 0; });
}

void SystemHandler::CancelPending(bool by_user) {
  std::shared_ptr<PendingPlan> p;
  {
    std::lock_guard l(pending_mu_);
    // The plan is taken out under the lock, so of two cancellations at once only one gets it and
    // stops it.
    p = std::move(pending_);
    pending_.reset();
  }
  if (p) {
    if (by_user) {
      // The watcher's announcement and re-plan count as pending power work.
      std::lock_guard t(tasks_mu_);
      // The watcher takes this count back when it has finished.
      ++tasks_;
    }
    // Set before the stop request, since the watcher reads it as soon as it wakes.
    p->by_user = by_user;
    p->stop.request_stop();
  }
}

Status SystemHandler::CancelShutdownSchedule() {
  (void)sutils::RunCmd(sutils::Cmd("shutdown", {"-c"}));
  // Marked as the user's, so the watcher announces it and plans the next shutdown after the
  // cancelled one.
  CancelPending(true);
  return Ok();
}

Status SystemHandler::LoadPowerDaySchedule(int64_t reference_ms) {
  // Held over the whole reload: cancelling, reading and scheduling of two loads must not mix, or
  // one could cancel what the other has just scheduled.
  std::lock_guard l(load_mu_);
  return LoadLocked(reference_ms);
}

Status SystemHandler::LoadLocked(int64_t reference_ms) {
  // A reload's own cancellation is quiet: no notice, no second load.
  (void)sutils::RunCmd(sutils::Cmd("shutdown", {"-c"}));
  CancelPending(false);
  auto plan = GetPowerSchedule();
  if (!plan) return std::unexpected(plan.error());
  const absl::TimeZone zone = Zone();
  // A reference other than 0 stands in for the present moment, which lets a reload look past a
  // shutdown that was just cancelled.
  const Clock::time_point now_tp =
      reference_ms != 0 ? Clock::time_point(std::chrono::milliseconds(reference_ms)) : d_.clock.now();
  auto next = NextEvents(*plan, ToAbsl(now_tp), zone);
  if (!next) return std::unexpected(next.error());
  if (next->shutdown) DoShutdownPlan(FromAbsl(*next->shutdown));
  // A reload from a reference moment concerns the shutdown only and leaves the wake alarm as it
  // was set.
  if (reference_ms == 0) {
    if (next->power_on) {
      DoStartupPlan(FromAbsl(*next->power_on));
    } else {
      // An alarm left by an earlier plan would otherwise still start the machine.
      ClearWakeAlarm();
    }
  }
  return Ok();
}

// Hands the shutdown to the system and announces it, then leaves up to two tasks on one stop
// token: a watcher that reacts to a cancellation, and a countdown that gives notice a minute
// ahead.
void SystemHandler::DoShutdownPlan(Clock::time_point t) {
  const Clock::time_point now = d_.clock.now();
  // Reckoned from the real clock even in a reload with a reference, because the command counts
  // from the actual present.
  const std::string arg = ShutdownTimeArg(ToAbsl(t), ToAbsl(now), Zone());
  if (auto st = sutils::RunCmd(sutils::Cmd("shutdown", {"-h", arg})); !st) {
    TVL_LOGE("执行关机命令失败: {}", st.error().msg);
    return;
  }
  const std::string when = FormatTime(t);
  TVL_LOGI("已计划在[{}]关机", when);
  Notice("message.notify.power_plan_shutdown_title", "message.notify.power_plan_shutdown_content", {when});
  auto plan = std::make_shared<PendingPlan>();
  plan->t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  {
    std::lock_guard l(pending_mu_);
    // A plan replaced without a cancel would keep its tasks: end them quietly.
    if (pending_) pending_->stop.request_stop();
    pending_ = plan;
  }
  std::stop_token token = plan->stop.get_token();
  // The watcher has no time limit and sleeps until the plan is stopped. After a quiet stop it
  // returns without touching the handler.
  Go([this, plan, token, closing = closing_] {
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait(l, token, [] { return false; });
    }
    if (!plan->by_user) return;
    if (!*closing) {
      Notice("message.notify.power_plan_cancel_title", "message.notify.power_plan_cancel_content", {});
      {
        std::lock_guard t(tasks_mu_);
        // The new planning is counted before the watcher gives its own count back, so the total
        // does not drop to zero between them.
        ++tasks_;
      }
      // One millisecond past the cancelled moment puts that shutdown in the past: a daily rule for
      // 22:00, cancelled at 21:00, is planned for 22:00 tomorrow.
      Go([this, next_ms = plan->t_ms + 1] {
        (void)LoadPowerDaySchedule(next_ms);
        std::lock_guard t(tasks_mu_);
        --tasks_;
        tasks_cv_.notify_all();
      });
    }
    std::lock_guard t(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  });
  // With 40 seconds left, the moment for the one-minute notice has already passed, so the notice
  // goes out now and no countdown starts.
  if (now + std::chrono::seconds(60) > t) {
    Notice("message.notify.power_plan_shutdown_title", "message.notify.power_plan_shutdown_within1_content", {});
    return;
  }
  Go([this, t, token, clock = d_.clock, closing = closing_] {
    // A cancelled or replaced plan ends the wait early, and no warning is sent for it.
    if (!clock.wait_until(t - std::chrono::seconds(60), token) || *closing) {
      TVL_LOGD("停止关机倒计时推送");
      return;
    }
    Notice("message.notify.power_plan_shutdown_title", "message.notify.power_plan_shutdown_after1_content", {});
  });
}

void SystemHandler::DoStartupPlan(Clock::time_point t) {
  const std::string path = sutils::RootPath(kWakeAlarmFile);
  {
    // The clock driver refuses a new alarm while another is set, so it is cleared first. The inner
    // block closes the stream, which makes the zero reach the file before the new time.
    std::ofstream z(path);
    z << "0";
  }
  std::ofstream out(path);
  out << std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The text is buffered until the close, so a refused alarm shows only in the check after it.
  out.close();
  if (!out) {
    TVL_LOGE("设置自动开机失败: {}", std::strerror(errno));
    return;
  }
  const std::string when = FormatTime(t);
  TVL_LOGI("已计划在[{}]开机", when);
  Notice("message.notify.power_plan_startup_title", "message.notify.power_plan_startup_content", {when});
}

void SystemHandler::ClearWakeAlarm() {
  const std::string path = sutils::RootPath(kWakeAlarmFile);
  std::error_code ec;
  // A device without an alarm file has nothing to clear.
  if (!fs::exists(path, ec)) return;
  std::ofstream z(path);
  z << "0";
}

Result<int64_t> SystemHandler::GetShutdownSchedule() {
  auto r = sutils::RunCmdWithRes(sutils::Cmd("shutdown", {"--show"}));
  TVL_LOGD("shutdown --show: {}", r.err);
  // The answer is read from standard error, and the exit status is not consulted: a text without
  // the expected phrase gives 0.
  return ParseShutdownShow(r.err, Zone());
}

}  // namespace tvl::osservice
