// The alert hook: the metrics server posts its alerts to POST "/api/v2/alerts" as if
// the OS service were its alert manager. The holder drops repeats of an alert's
// repeat flag within its repeat limit, turns a failing disk's bay LED red, and sends
// disk-health and NVMe-temperature alerts to every user as stored notices.
//
//   auto holder = NewAlertsHolder(600s, 3600s, AlertDepsOf(svc));
//   app.Root().POST("/api/v2/alerts", [holder](web::Context& c) { holder->AlertWebHook(c); });
//
// Alerts that the metrics server sends after recovery (an end time already past) act
// on nothing. A disk that cannot be looked up skips its own alert only. The reply is
// always an empty 200. Thread-safe: hook requests may overlap; the repeat map is
// guarded, lookups, LEDs and notices run outside the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::web {
class Context;
}

namespace tvl::prometheusroutes {

inline constexpr std::string_view kRouteAlerts = "/api/v2/alerts";
inline constexpr std::string_view kNoticeSourceSystem = "system";
inline constexpr std::string_view kNoticeTypeAlert = "alert";
inline constexpr std::string_view kLEDBlockHctl = "hctl";
inline constexpr std::string_view kLEDBlockNvme = "nvme";
inline constexpr int kLEDColourRed = 2;
inline constexpr int kLEDStateOn = 0;
// Bit of the NVMe critical-warning field that reports the temperature.
inline constexpr int64_t kNvmeTemperatureWarning = 2;
// Largest alert batch read into memory.
inline constexpr size_t kMaxAlertBody = 4u << 20;

using SysClock = std::chrono::system_clock;

// One posted alert (other keys are ignored).
struct Alert {
  std::optional<SysClock::time_point> StartsAt;
  std::optional<SysClock::time_point> EndsAt;  // unset when missing or the zero time
  std::string GeneratorURL;
  std::string Alertname;
  std::string Severity;
  std::string BizKey, BizArgs, Description, Summary, RepeatLimit, RepeatFlag;
};

// Decodes a posted batch: a JSON list of alert objects. Anything else, and a body
// nested deeper than sutils::kMaxJSONDepth, is an error.
Result<std::vector<Alert>> DecodeAlerts(std::string_view body);
// RFC 3339 time ("2026-12-18T00:01:02.5Z", "...+01:00").
std::optional<SysClock::time_point> ParseRFC3339(std::string_view s);

// What the hook works with; every member has the service's own default.
struct AlertDeps {
  std::function<std::shared_ptr<osservice::DiskService>()> disk;
  std::function<std::shared_ptr<osservice::NotificationService>()> notify;
  // BlockSetLED(block type, id, colours, state).
  std::function<void(const std::string&, const std::string&, const std::vector<int>&, int)> set_led;
  std::function<SysClock::time_point()> now = [] { return SysClock::now(); };
  // The severity as users read it (default: the catalogue's default language).
  std::function<std::string(std::string_view)> severity_text;
};
// The disk and notification handlers of the container it is given, the process-wide
// LED handler.
AlertDeps AlertDepsOf(const osservice::TvlService& svc);

class AlertsHolder {
 public:
  // Starts the sweep task (every `cleanup_interval` of real time).
  AlertsHolder(std::chrono::seconds cleanup_interval, std::chrono::seconds entry_ttl, AlertDeps deps);
  // Stops the sweep task.
  ~AlertsHolder();
  AlertsHolder(const AlertsHolder&) = delete;
  AlertsHolder& operator=(const AlertsHolder&) = delete;

  // The handler of POST "/api/v2/alerts".
  void AlertWebHook(web::Context& ctx);
  // Handles one decoded batch in order.
  void HandleAlerts(const std::vector<Alert>& alerts);
  // One sweep now: drops entries older than the lifetime.
  void Sweep();
  // The repeat flags held now (tests).
  std::vector<std::string> Flags() const;

 private:
  void Handle(const Alert& a);
  // True when the alert's flag may act now (and records it).
  bool Admit(const std::string& flag, int64_t limit_seconds);
  void DiskAlert(const Alert& a);
  void NvmeTemperatureAlert(const Alert& a);
  void SendNotice(const Alert& a);

  const std::chrono::seconds cleanup_interval_;
  const std::chrono::seconds entry_ttl_;
  AlertDeps deps_;
  mutable std::mutex repeat_mu_;  // repeatFlagMutex
  std::map<std::string, SysClock::time_point> repeat_flags_;  // repeatFlagCache
  std::jthread sweeper_;  // last: it uses the members above
};

std::shared_ptr<AlertsHolder> NewAlertsHolder(std::chrono::seconds cleanup_interval, std::chrono::seconds entry_ttl,
                                              AlertDeps deps);

}  // namespace tvl::prometheusroutes
