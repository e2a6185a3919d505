// SystemHandler: the system service of the OS service.
//
// - Device events: one `udevadm monitor` follower for the whole process. Whole-disk
//   "add"/"remove" lines become ("sata"|"usb"|"nvme", action, device path) events,
//   display "change" lines ("drm", "change", ""); each is handed to every callback
//   registered for its kind and action, each callback on a task of its own. When the
//   monitor ends it is started again after a back-off (1 s doubling up to 30 s).
// - The handler's own device callbacks: SATA hot-plug notices to all users and the
//   bay LED, USB notices to the users allowed external storage, the display re-check.
// - The local desktop: the compositor as the supervised child "weston" (desktop.h).
// - The time zone through `timedatectl`.
// - Power plans (power_plan.h): the next shutdown through `shutdown -h`, the next
//   power-on through the RTC wake alarm, with notices to all users.
//
// Time (power plans, countdowns) comes from SystemDeps, so tests run on their own
// clock and zone.
#pragma once

#include <absl/time/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/permission_service.h"
#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/system/power_plan.h"
#include "os/internal/osservice/system_service.h"

namespace tvl::daemon {
class Supervisor;
}

namespace tvl::osservice {

struct UdevEvent {
  std::string action;   // "add", "remove", "change"
  std::string devpath;  // "/devices/.../block/sdb"; "" for displays
  std::string kind;     // "usb", "sata", "nvme", "drm"
};

// One line of `udevadm monitor --kernel`: "KERNEL[12.5] add /devices/... (block)".
// Whole-disk add/remove lines of subsystem "block" whose path names an ATA port
// ("sata"), a USB bus ("usb") or an NVMe controller ("nvme"), and "change" lines of
// subsystem "drm"; nothing for every other line.
std::optional<UdevEvent> ParseUdevLine(std::string_view line);

// The SCSI address host:channel:target:lun of a SATA disk path: the third element
// from the end; "" for paths of fewer than four elements.
std::string ParseHCTLByDevPath(std::string_view devpath);

// The clock and time zone of power plans, and a wait that a stop request ends early.
struct PowerClock {
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits until `t` on this clock; false when `stop` was requested first.
  std::function<bool(std::chrono::system_clock::time_point t, std::stop_token stop)> wait_until;
};
PowerClock SystemPowerClock();

struct SystemDeps {
  std::shared_ptr<SettingService> setting;
  std::shared_ptr<NotificationService> notify;
  std::shared_ptr<PermissionService> permission;
  // Starts a background task (default: SafeGo).
  std::function<void(std::function<void()>)> go;
  // The bay LED labelled "<type>:<id>" (default: the process's LED handler).
  std::function<void(const std::string& type, const std::string& id, const std::vector<int>& colors, int state)> led;
  // `key` translated into the system's default language with `args`.
  std::function<std::string(std::string_view key, const std::vector<std::string>& args)> translate;
  PowerClock clock;
  // The zone of power plans at start (default: the zone `timedatectl` reports, else
  // the process's local zone).
  std::optional<absl::TimeZone> zone;
  // The IPv4 addresses of the wired interfaces, in kernel order.
  std::function<std::vector<std::string>()> addresses;
  // The system mode (factory 1 and assembly 12 leave the desktop to the network
  // handler).
  std::function<int64_t()> system_mode;
  // The version drawn on the desktop ("" when unknown).
  std::function<std::string()> version;
  // The supervisor of the compositor (null: the process's).
  daemon::Supervisor* supervisor = nullptr;
  // Whether Init sets up the desktop and loads the power plan (tests switch them off).
  bool start_desktop = true;
  bool load_power_plan = true;
  // First wait before the udev monitor is started again; doubles up to 30 s.
  std::chrono::milliseconds udev_backoff{1000};
};

class SystemHandler : public SystemService {
 public:
  explicit SystemHandler(SystemDeps deps);
  // Only a task starter (tests of the device events).
  explicit SystemHandler(std::function<void(std::function<void()>)> go = {});
  ~SystemHandler() override;

  void Check() override {}
  // Records the displays, registers the own device callbacks, starts the udev
  // follower, and on tasks of their own the desktop and the power plan. Never fails.
  Status Init() override;
  // Stops the follower and the pending plan's tasks (without notices).
  Status Destroy() override;

  void UdevRegister(const std::string& kind, const std::string& action,
                    std::function<void(const std::string&)> callback) override;
  // Hands one event to its callbacks (the follower does; tests may too).
  void Dispatch(const UdevEvent& ev);

  // Desktop.
  void InitWestonDaemon(const std::vector<std::string>& custom_background = {}) override;
  void RestartWeston(bool force) override;
  void HijackWeston() override;
  void ReleaseWeston() override;
  bool DisplayConnected() override;
  // The display re-check of a "drm" "change" event; restarts the compositor (forced)
  // when a display was connected. Dropped when another re-check runs.
  void RecheckDisplays();
  std::set<std::string> ConnectedMonitors();
  // The desktop picture: the first non-empty `custom` path, else the OEM picture when
  // there is one, else the system's own; drawn with the "IP" (joined addresses) and
  // "Ver" lines into the annotated picture, whose path is returned. When drawing fails
  // the source path is returned and the compositor shows it plain.
  std::string ParseAnnotates(const std::vector<std::string>& custom);

  // Time zone.
  std::vector<std::string> ListTimezones() override;
  std::string GetTimezone() override;
  Status SetTimezone(const std::string& zone) override;
  absl::TimeZone Zone();

  // Power plans.
  Status CancelShutdownSchedule() override;
  Result<osentity::PowerSchedule> GetPowerSchedule() override;
  Result<int64_t> GetShutdownSchedule() override;
  Status LoadPowerDaySchedule(int64_t reference_ms) override;
  Status SetPowerSchedule(const osentity::PowerSchedule& plan) override;
  // Waits until every task that the power plan started (loads, watchers, countdowns
  // that already ended) is done; for tests.
  void WaitPowerTasks();

 private:
  struct PendingPlan {
    std::stop_source stop;
    std::atomic<bool> by_user{false};
    int64_t t_ms = 0;
  };

  void Follow(std::stop_token stop);
  void RegisterOwnCallbacks();
  void SataEvent(const std::string& action, const std::string& devpath);
  void UsbEvent(const std::string& action, const std::string& devpath);
  void Notice(std::string_view title_key, std::string_view content_key, const std::vector<std::string>& args);
  void Go(std::function<void()> fn);

  Status LoadLocked(int64_t reference_ms);
  void CancelPending(bool by_user);
  void DoShutdownPlan(std::chrono::system_clock::time_point t);
  void DoStartupPlan(std::chrono::system_clock::time_point t);
  void ClearWakeAlarm();
  std::string FormatTime(std::chrono::system_clock::time_point t);

  std::string JoinedAddresses();

  SystemDeps d_;

  std::mutex mu_;  // callbacks_, child_
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> callbacks_;
  int child_ = -1;
  std::jthread follower_;
  bool own_registered_ = false;

  std::mutex weston_mu_;
  bool weston_in_use_ = false;
  std::mutex monitors_mu_;
  std::set<std::string> connected_monitors_;
  std::mutex desktop_mu_;  // ip_infos_, shown_displays_, background_
  std::string ip_infos_;
  std::set<std::string> shown_displays_;  // displays of the last weston.ini
  std::string background_;
  std::vector<std::string> custom_background_;  // of the last InitWestonDaemon
  bool weston_registered_ = false;
  std::mutex annotate_mu_;  // one drawing of the annotated picture at a time

  std::mutex zone_mu_;
  absl::TimeZone zone_;
  bool zone_set_ = false;

  std::mutex power_rule_mu_;  // storing a plan
  std::mutex load_mu_;        // one load at a time
  std::mutex pending_mu_;
  std::shared_ptr<PendingPlan> pending_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace tvl::osservice
