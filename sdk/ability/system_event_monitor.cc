/*
 * Connects an app's handlers for system events to the async bus. NewSystemEventMonitor fills the
 * monitor, runs the options, which register handlers by event name, and then calls Start, which
 * copies them to the bus and subscribes under the app's code. A handler added after that point is
 * not passed on. Setup failures are logged, not thrown, so the caller gets a monitor either way
 * and can ask Consuming.
 */
#include "sdk/ability/system_event_monitor.h"

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/bounded_group.h"
#include "sdk/log/log.h"

namespace tvl::sdk::ability {
namespace {

// The payload as a space; its decoding error as the handler's error.
Result<dto::UserGroupNamespace> Space(std::string_view payload) {
  // A payload that does not decode becomes an ordinary handler error, so it is retried like one.
  try {
    return nlohmann::json::parse(payload).get<dto::UserGroupNamespace>();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

}  // namespace

// With these values an event whose handler fails at once every time is tried 10 times, with nine
// pauses of 5 s, about 45 s in all.
natsasync::Options SystemEventMonitor::AppOptions() {
  natsasync::Options o;
  o.ack_wait = std::chrono::seconds(60);
  o.nak_delay = std::chrono::seconds(5);
  o.max_deliver = 10;
  o.max_ack_pending = 20;
  o.subscribe_timeout = std::chrono::seconds(10);
  return o;
}

std::shared_ptr<SystemEventMonitor> SystemEventMonitor::NewSystemEventMonitor(std::shared_ptr<FS> fs,
                                                                              dto::AppRegisterInfo info,
                                                                              natsasync::Connection nc,
                                                                              std::vector<SystemEventOption> options,
                                                                              natsasync::Options bus) {
  auto m = std::shared_ptr<SystemEventMonitor>(new SystemEventMonitor());
  m->fs_ = std::move(fs);
  m->app_info_ = std::move(info);
  m->nc_ = std::move(nc);
  // The fields above must be set first, since an option may read them through AppInfo. Empty
  // options are skipped because calling one would throw.
  for (auto& opt : options) {
    if (opt) opt(*m);
  }
  m->Start(std::move(bus));
  return m;
}

void SystemEventMonitor::Handle(const std::string& event_name, SystemEventHandler handler) {
  // A second handler for the same name replaces the first.
  handlers_[event_name] = std::move(handler);
}

void SystemEventMonitor::Start(natsasync::Options o) {
  o.rules = natsasync::DispatchRules::kApp;
  o.on_unhandled = [](const std::string& name) { log::Errorf("SystemEventMonitor event no handler: {}", name); };
  o.on_crash = [](const std::exception_ptr& e) {
    log::Errorf("SystemEventMonitor handleEvent panic: {}\nStack trace:\n{}", concurrent::CrashValue(e),
                concurrent::LastThrowTrace());
  };
  auto bus = natsasync::AsyncHandler::Create(nc_.Native(), o);
  if (!bus) {
    log::Errorf("Migrator listen err: {}", bus.error().msg);
    return;
  }
  // Handlers go in before the subscription, because an event that finds none is acknowledged and
  // lost. Each wrapper holds its own copy and returns the status unchanged, which lets the bus
  // decide on redelivery.
  for (auto& [name, handler] : handlers_) {
    (*bus)->RegisterHandler(name, [h = handler](std::string_view payload) -> Status {
      auto st = h(payload);
      if (!st) log::Errorf("SystemEventMonitor handle err: {}", st.error().msg);
      return st;
    });
  }
  if (auto st = (*bus)->SubscribeAsyncConsumer(natsasync::kAppConsumer, {app_info_.AppCode}); !st) {
    log::Errorf("Migrator listen err: {}", st.error().msg);
    return;
  }
  // Set last, so Consuming is true only once the subscription has succeeded.
  bus_ = std::move(*bus);
}

SystemEventOption WithMigrationOption(std::shared_ptr<IMigrator> migrator) {
  return [migrator](SystemEventMonitor& m) {
    m.Handle(natsasync::kEventAppMigration, [migrator](std::string_view payload) -> Status {
      auto ugn = Space(payload);
      if (!ugn) return Err(ugn.error());
      return migrator->Migrate(std::move(*ugn));
    });
    // With 10 spaces, four migrations run and the others wait for a free slot. Migrate must
    // therefore bear concurrent calls, and repeated ones for a space, since this runs at each
    // start.
    concurrent::BoundedGroup group(kFirstMigrationLimit);
    for (const auto& ugn : m.AppInfo().UGNList) {
      group.Go([migrator, ugn] { return migrator->Migrate(ugn); });
    }
    // Waiting here delays consumption until the first migrations end; a failure does not prevent
    // it.
    if (auto st = group.Wait(); !st) log::Errorf("WithMigrationHandler first migration err: {}", st.error().msg);
  };
}

SystemEventOption WithCleanupOption(std::shared_ptr<ICleanup> cleaner) {
  // Only registers the handler. Redelivery can call Cleanup again for a space already cleared.
  return [cleaner](SystemEventMonitor& m) {
    m.Handle(natsasync::kEventAppCleanup, [cleaner](std::string_view payload) -> Status {
      auto ugn = Space(payload);
      if (!ugn) return Err(ugn.error());
      return cleaner->Cleanup(std::move(*ugn));
    });
  };
}

}  // namespace tvl::sdk::ability
