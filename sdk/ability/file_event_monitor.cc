/*
 * Registers an app's file event preferences with the OS service, subscribes to the app's NATS
 * subject and runs the matching handler for each valid delivery. NewFileEventMonitor builds a map
 * from event code to preference, and Listen registers and subscribes. The subscription's callback
 * decodes a message and starts a task, in which Handle looks up the code and publishes the result
 * to the reply subject. The map is read without a lock, so it must be complete before Listen.
 */
#include "sdk/ability/file_event_monitor.h"

#include <exception>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/sutils/json_depth.h"
#include "common/tvlerrors/codes.h"
#include "sdk/log/log.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"
#include "sdk/utils/tasks.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk::ability {

// Only the app code and the two types enter the hash, so preferences that differ just in
// directories, extensions or priority share one code. The code in a message's header must equal
// this value to find its handler.
std::string PreferOptions::ParseToEventCode(std::string_view app_code) const {
  return utils::MD5Hex(fmt::format("{}{}{}", app_code, FileEventType, MediaType));
}

// The handler is left out, as it exists only in this process.
void to_json(nlohmann::json& j, const PreferOptions& p) {
  j = {{"mediaType", p.MediaType},     {"fileEventType", p.FileEventType}, {"followDirs", p.FollowDirs},
       {"excludeExts", p.ExcludeExts}, {"description", p.Description},     {"priority", p.Priority}};
}

std::string EventSubject(std::string_view app_code) { return std::string(app_code) + std::string(kEventSubjectSuffix); }

Status registerAppEvent(std::string_view app_code, const std::vector<PreferOptions>& prefs) {
  auto r = restclient::PostRequest<nlohmann::json>(std::nullopt, restclient::GetOSServiceURL() + std::string(kRegisterPath),
                                                   {{"appCode", std::string(app_code)}}, nlohmann::json(prefs));
  if (r.Code != codes::kSuccess) return Err(r.Msg);
  return Ok();
}

// What a handler task needs, kept alive by every task still running.
struct FileEventMonitor::Shared {
  // Held here as well as in the monitor, so a task can still reply after the monitor is gone.
  natsasync::Connection nc;
  std::map<std::string, PreferOptions> prefs;  // written before the subscription, read-only after

  void Handle(const dto::FileEvent& ev, const std::string& code, const std::string& reply) const {
    try {
      ConsumeResult r;
      if (auto it = prefs.find(code); it != prefs.end()) {
        r = it->second.Handler(ev);
      } else {
        // An unknown code is answered with a failure, so the sender need not wait for its timeout.
        // A handler that throws gets no reply.
        r = ConsumeResult{kConsumeFail, std::string(kNoHandler)};
      }
      // A reply that cannot be sent (no reply subject, the connection gone) is dropped.
      if (!reply.empty()) (void)nc.Publish(reply, r.text, {{std::string(kHeaderStatus), std::to_string(r.status)}});
    } catch (...) {
      log::Errorf("FileEventMonitor handleEvent panic: {}\nStack trace:\n{}",
                  concurrent::CrashValue(std::current_exception()), concurrent::LastThrowTrace());
    }
  }
};

std::shared_ptr<FileEventMonitor> FileEventMonitor::NewFileEventMonitor(std::string app_code, natsasync::Connection nc,
                                                                        std::vector<PreferOptions>& prefs) {
  std::shared_ptr<FileEventMonitor> m(new FileEventMonitor());
  m->app_code_ = std::move(app_code);
  m->nc_ = nc;
  m->shared_ = std::make_shared<Shared>();
  m->shared_->nc = std::move(nc);
  for (auto& p : prefs) {
    // Changes the caller's own list too, since prefs is taken by reference.
    if (p.Priority == 0) p.Priority = kPriorityLow;
    // For two preferences with the same code the later one wins.
    m->shared_->prefs[p.ParseToEventCode(m->app_code_)] = p;
  }
  m->Listen();
  return m;
}

void FileEventMonitor::Listen() {
  // Without preferences or a connection the monitor is still returned, but it is neither
  // registered nor subscribed.
  if (shared_->prefs.empty() || !nc_) return;
  std::vector<PreferOptions> list;
  // Built from the map, so the service gets one entry for each code, with the default priority
  // filled in.
  for (const auto& [code, p] : shared_->prefs) list.push_back(p);
  // Registration comes first, and its failure throws out of NewFileEventMonitor; a failed
  // subscription below is only logged.
  if (auto st = registerAppEvent(app_code_, list); !st) throw utils::StartupError(st.error().msg);
  // The callback does not keep Shared alive: a delivery arriving after the monitor and its tasks
  // are gone fails to lock and is dropped.
  std::weak_ptr<const Shared> weak = shared_;
  auto sub = nc_.Subscribe(EventSubject(app_code_), [weak](natsasync::Msg m) {
    auto shared = weak.lock();
    if (!shared) return;
    std::string_view body = m.Data();
    if (!sutils::JSONDepthWithin(body)) return;
    // The false turns parse exceptions off; bad JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return;
    dto::FileEvent ev;
    try {
      ev = j.get<dto::FileEvent>();
    } catch (const std::exception&) {
      return;  // not a file event: no reply, the OS service's request times out
    }
    // A missing header gives an empty code, which matches no MD5 key, so the sender gets the
    // no-handler failure.
    std::string code = m.Header(kHeaderEventCode).value_or("");
    std::string reply = m.Reply();
    // A task of its own, so that a slow handler holds up no later delivery.
    utils::Tasks::Default().Go([shared = std::move(shared), ev = std::move(ev), code = std::move(code),
                                reply = std::move(reply)] { shared->Handle(ev, code, reply); });
  });
  if (!sub) {
    log::Errorf("FileEventMonitor subscribe err: {}", sub.error().msg);
    return;
  }
  sub_ = std::move(*sub);
}

FileEventMonitor::~FileEventMonitor() { Destroy(); }

// Ends the subscription only. Tasks already started hold Shared themselves and run on to their
// reply.
void FileEventMonitor::Destroy() { sub_.Unsubscribe(); }

bool FileEventMonitor::Subscribed() const { return sub_.Active(); }

const std::map<std::string, PreferOptions>& FileEventMonitor::Preferences() const { return shared_->prefs; }

}  // namespace tvl::sdk::ability
