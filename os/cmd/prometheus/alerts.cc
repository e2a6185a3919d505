/*
 * Takes posted alert batches, decodes them, drops repeats and turns the rest into a LED change, a
 * notice to users, or both. AlertWebHook decodes the whole batch first and then passes the alerts
 * one by one to Handle, which checks the repeat limit, the end time and the repeat flag before it
 * picks the action by BizKey. The map of repeat flags is the state shared between requests and the
 * sweep thread, and it is guarded by a mutex. The sweep thread removes old flags until the holder
 * is destroyed.
 */
#include "os/cmd/prometheus/alerts.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <regex>

#include "common/led/led.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "common/sutils/json_depth.h"
#include "common/web/context.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/pkg/promrules/rules.h"

namespace tvl::prometheusroutes {
namespace {

namespace mon = promrules;

// Reads exactly n characters at pos and fails if the text ends earlier or if the conversion stops
// early: "1x" with n = 2 is refused because only the "1" is used up.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return ec == std::errc() && p == s.data() + pos + n;
}

// A text member of an object; missing or null is empty, another type an error.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a text");
  return it->get<std::string>();
}

// Missing and null members yield one shared empty object, so callers can go on reading fields and
// find them empty. Otherwise the reference points into obj and must not outlive it.
const nlohmann::json& Object(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + " is not an object");
  return *it;
}

// Missing text means no time, but text that cannot be read throws, which DecodeAlerts turns into
// an error for the batch.
std::optional<SysClock::time_point> Time(const nlohmann::json& obj, const char* key) {
  std::string t = Text(obj, key);
  if (t.empty()) return std::nullopt;
  auto tp = ParseRFC3339(t);
  if (!tp) throw std::invalid_argument(std::string(key) + " is not a time");
  // Go's zero time (year 1) means "not set": it lies before what the clock holds.
  if (*tp == SysClock::time_point::min()) return std::nullopt;
  return tp;
}

// A kernel disk name as the relabelled series carry it ("sda", "nvme0n1").
bool DiskName(std::string_view s) {
  static const std::regex re("^[a-z0-9]{1,32}$");
  return std::regex_match(s.begin(), s.end(), re);
}

}  // namespace

std::optional<SysClock::time_point> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length check comes first and covers every fixed index below: 19 characters of date and
  // time plus at least one for the zone.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits after the ninth are read past but dropped, without rounding.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" gives 5 after one digit, and eight more
    // multiplications by ten make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The bounds test must stand before s[i + 3] is read; Digits checks its own range.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om)) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: "+01:00" gives
    // 3600, and 01:00:00 becomes 00:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, so trailing text makes the whole value invalid.
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  // Computed in whole seconds, because a date such as year 1 would overflow if it were converted
  // to clock ticks before the range check.
  const seconds secs = (days + hours(h) + minutes(mi) + seconds(se) - seconds(offset)).time_since_epoch();
  // The clock counts nanoseconds in 64 bits (about 1678 to 2261): a time outside that
  // span reads as the span's nearer end.
  constexpr seconds kLow = duration_cast<seconds>(SysClock::duration::min()) + seconds(1);
  // Both limits stay one second inside the range, so adding the fraction at the end cannot
  // overflow.
  constexpr seconds kHigh = duration_cast<seconds>(SysClock::duration::max()) - seconds(1);
  if (secs < kLow) return SysClock::time_point::min();
  if (secs > kHigh) return SysClock::time_point::max();
  return SysClock::time_point(duration_cast<SysClock::duration>(secs) + nanoseconds(nanos));
}

Result<std::vector<Alert>> DecodeAlerts(std::string_view body) {
  // Checked on the raw text, so a body that is too deep is refused before a tree is built from it.
  if (!sutils::JSONDepthWithin(body)) return Err(fmt::format("the body is nested deeper than {} levels", sutils::kMaxJSONDepth));
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Err("the body is not JSON");
  if (!j.is_array()) return Err("the body is not a list of alerts");
  std::vector<Alert> out;
  // The batch is all or nothing: if the third alert has a label of the wrong type, the first two
  // are not returned either. The exceptions thrown by Text, Object and Time end up here as one
  // error.
  try {
    for (const auto& e : j) {
      if (!e.is_object()) return Err("an alert is not an object");
      Alert a;
      a.StartsAt = Time(e, "startsAt");
      a.EndsAt = Time(e, "endsAt");
      a.GeneratorURL = Text(e, "generatorURL");
      const auto& labels = Object(e, "labels");
      a.Alertname = Text(labels, "alertname");
      a.Severity = Text(labels, "severity");
      const auto& ann = Object(e, "annotations");
      a.BizKey = Text(ann, "bizKey");
      a.BizArgs = Text(ann, "bizArgs");
      a.Description = Text(ann, "description");
      a.Summary = Text(ann, "summary");
      a.RepeatLimit = Text(ann, "repeatlimit");
      a.RepeatFlag = Text(ann, "repeatflag");
      out.push_back(std::move(a));
    }
  } catch (const std::exception& ex) {
    return Err(ex.what());
  }
  return out;
}

AlertDeps AlertDepsOf(const osservice::TvlService& svc) {
  AlertDeps d;
  // The service pointers are copied now, so the callbacks keep these services alive and do not
  // notice if the container is given others later.
  d.disk = [disk = svc.disk] { return disk; };
  d.notify = [n = svc.notification] { return n; };
  d.set_led = [](const std::string& type, const std::string& id, const std::vector<int>& colours, int state) {
    led::GetHandler().BlockSetLED(type, id, colours, state);
  };
  return d;
}

AlertsHolder::AlertsHolder(std::chrono::seconds cleanup_interval, std::chrono::seconds entry_ttl, AlertDeps deps)
    : cleanup_interval_(cleanup_interval), entry_ttl_(entry_ttl), deps_(std::move(deps)) {
  // Callers may pass empty functions for these two. They are filled in before the thread starts,
  // because Sweep calls now without testing it.
  if (!deps_.now) deps_.now = [] { return SysClock::now(); };
  if (!deps_.severity_text) deps_.severity_text = [](std::string_view s) { return mon::SeverityString(s); };
  sweeper_ = std::jthread([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    while (!st.stop_requested()) {
      // The predicate is always false and nothing notifies the variable, so this is a sleep that
      // ends after the interval or at once when a stop is requested. Stop is tested again so that
      // shutdown does not run one more sweep.
      if (cv.wait_for(l, st, cleanup_interval_, [] { return false; }), st.stop_requested()) return;
      // An exception that left the thread function would end the process, so it is logged and the
      // loop continues.
      try {
        Sweep();
      } catch (const std::exception& e) {
        TVL_LOGE("alert sweep: {}", e.what());
      }
    }
  });
}

AlertsHolder::~AlertsHolder() {
  // The stop request wakes the sleeping thread, so destruction does not wait out the interval. The
  // join must finish before the mutex and the map are destroyed.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

std::shared_ptr<AlertsHolder> NewAlertsHolder(std::chrono::seconds cleanup_interval, std::chrono::seconds entry_ttl,
                                              AlertDeps deps) {
  return std::make_shared<AlertsHolder>(cleanup_interval, entry_ttl, std::move(deps));
}

void AlertsHolder::Sweep() {
  auto now = deps_.now();
  std::lock_guard l(repeat_mu_);
  // Once a flag is dropped here, Admit treats it as new. A repeat limit therefore holds in full
  // only if the entry lifetime is at least as long.
  std::erase_if(repeat_flags_, [&](const auto& e) { return now - e.second > entry_ttl_; });
}

// Returns a copy taken under the lock, in the sorted order of the map.
std::vector<std::string> AlertsHolder::Flags() const {
  std::lock_guard l(repeat_mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : repeat_flags_) out.push_back(k);
  return out;
}

void AlertsHolder::AlertWebHook(web::Context& ctx) {
  auto body = ctx.Body(kMaxAlertBody);
  Result<std::vector<Alert>> alerts = body ? DecodeAlerts(*body) : Result<std::vector<Alert>>(Err(body.error()));
  if (!alerts) {
    TVL_LOGE("读取回调失败: {}", alerts.error().Text());
    ctx.Empty(200);
    return;
  }
  // The batch is handled before the reply is sent, so slow disk lookups delay the answer to the
  // sender.
  HandleAlerts(*alerts);
  ctx.Empty(200);
}

void AlertsHolder::HandleAlerts(const std::vector<Alert>& alerts) {
  for (const auto& a : alerts) {
    // One alert's crash must not cost the rest of the batch.
    try {
      Handle(a);
    } catch (const std::exception& e) {
      TVL_LOGE("alert {}: {}", a.Alertname, e.what());
    }
  }
}

// Test and record happen under one lock, so two overlapping requests with the same flag cannot
// both pass. With a limit of 60, a flag recorded at second 0 is refused at second 59 and admitted
// at second 60. A refusal leaves the recorded time alone, so steady repeats do not extend the
// silence. A limit of 0 suppresses nothing as long as the clock does not run backwards.
bool AlertsHolder::Admit(const std::string& flag, int64_t limit_seconds) {
  auto now = deps_.now();
  std::lock_guard l(repeat_mu_);
  auto it = repeat_flags_.find(flag);
  if (it != repeat_flags_.end() && now - it->second < std::chrono::seconds(limit_seconds)) return false;
  repeat_flags_[flag] = now;
  return true;
}

void AlertsHolder::Handle(const Alert& a) {
  int64_t limit = 0;
  {
    const std::string& t = a.RepeatLimit;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), limit);
    // The whole text has to be a number: empty text, "60s" and values beyond 64 bits are logged
    // and the alert is dropped before its flag is recorded.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      TVL_LOGE("RepeatLimit解析失败: {}", fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", t));
      return;
    }
  }
  // Sent after recovery: nothing to light or tell.
  if (a.EndsAt && *a.EndsAt <= deps_.now()) return;
  // This comes after the end-time check, so an alert that has already ended does not use up the
  // flag. The flag is recorded before the action, so it counts even if the disk lookup then fails.
  if (!Admit(a.RepeatFlag, limit)) return;
  if (a.BizKey == mon::kBizKeyDisk) {
    DiskAlert(a);
  } else if (a.BizKey == mon::kBizKeyNvmeHighTemp) {
    NvmeTemperatureAlert(a);
  }
}

// Without BizArgs no disk is looked up and only the notice goes out. With BizArgs, a failed step
// returns early, so neither the LED nor the notice follows.
void AlertsHolder::DiskAlert(const Alert& a) {
  if (!a.BizArgs.empty()) {
    auto disk = deps_.disk ? deps_.disk() : nullptr;
    if (!disk) {
      TVL_LOGE("disk alert {}: no disk service", a.RepeatFlag);
      return;
    }
    // Alert text is checked before it reaches the disk lookup: "sda" passes, while "SDA" and
    // "sd/a" do not.
    if (!DiskName(a.BizArgs)) {
      TVL_LOGE("disk alert {}: not a disk name", a.RepeatFlag);
      return;
    }
    auto bd = disk->GetDiskInfoByName(a.BizArgs);
    if (!bd) {
      TVL_LOGE("disk alert {}: {}", a.RepeatFlag, bd.error().Text());
      return;
    }
    // Only the "nvme" transport selects the NVMe block; every other transport uses the "hctl" one.
    const std::string type(bd->Tran == kLEDBlockNvme ? kLEDBlockNvme : kLEDBlockHctl);
    if (deps_.set_led) deps_.set_led(type, bd->Hctl, {kLEDColourRed}, kLEDStateOn);
  }
  SendNotice(a);
}

// The alert's own arguments are not used: the disks are asked directly, and the notice goes out
// only if one confirms the warning.
void AlertsHolder::NvmeTemperatureAlert(const Alert& a) {
  auto disk = deps_.disk ? deps_.disk() : nullptr;
  if (!disk) return;
  auto all = disk->GetAllDiskInfos(true, false);
  if (!all) return;
  for (const auto& bd : all->BlockDevices) {
    auto smart = disk->GetDiskSMARTInfo(bd);
    // Tests a single bit of the field: values 2 and 3 match, 1 and 4 do not. A disk whose SMART
    // data cannot be read is passed over.
    if (smart && (smart->NvmeSmartHealthInformationLog.CriticalWarning & kNvmeTemperatureWarning)) {
      SendNotice(a);
      // Stops at the first match, so several hot disks still make one notice per alert.
      return;
    }
  }
}

void AlertsHolder::SendNotice(const Alert& a) {
  auto notify = deps_.notify ? deps_.notify() : nullptr;
  if (!notify) return;
  osentity::NotifyData d;
  d.Source = std::string(kNoticeSourceSystem);
  d.Type = std::string(kNoticeTypeAlert);
  // The title shows the readable severity, while BizArgs below keeps the raw value. If
  // severity_text returns "Critical" and the summary is "Disk failed", the title is
  // "[Critical]Disk failed".
  d.Title = fmt::format("[{}]{}", deps_.severity_text(a.Severity), a.Summary);
  d.Content = a.Description;
  d.BizArgs = a.Severity;
  // Init runs before the data is turned into JSON, so whatever it sets is part of the payload.
  d.Init();
  osentity::CommonNotify n;
  n.EventName = std::string(osentity::kEventServerNotice);
  n.Payload = nlohmann::json(d);
  n.Persist = true;
  (void)notify->PublishToAll(n);
}

}  // namespace tvl::prometheusroutes
