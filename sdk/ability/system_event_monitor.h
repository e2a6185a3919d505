// The system-event monitor: an app's consumer of the async event bus, on which the
// core server tells the app about its data: "app_migration" (prepare the app's tables
// in a new space) and "app_cleanup" (a user asks the app to clear its data in a
// space), each with the space as its payload.
//
//   auto sem = SystemEventMonitor::NewSystemEventMonitor(fs, info, nc,
//       {WithMigrationOption(migrator), WithCleanupOption(cleaner)});
//
// The options run first, in order (the migration option migrates every space of the
// registration, at most four at once, before it returns); then the durable consumer
// "appConsumer_<app code>" on "async.app.<app code>" of "TVL_ASYNC_STREAM" is created
// or updated (ack wait 60 s, max deliver 10, max ack pending 20, deliver all, explicit
// acks), or deleted and made anew when that fails, within 10 s, and consumption runs
// until the process ends. Events are handled one after another: a handler error logs
// "SystemEventMonitor handle err: ..." and is redelivered after 5 s, at most 10
// deliveries in all; an event without a handler (or a body that does not decode) logs
// "SystemEventMonitor event no handler: <name>" and is acknowledged; a crash logs
// "SystemEventMonitor handleEvent panic: ..." with its stack and is redelivered after
// 5 s. A consumer that cannot be made logs "Migrator listen err: ..." and the app gets
// no system events until its next start.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "common/tvlerrors/error.h"
#include "sdk/ability/fs.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::ability {

inline constexpr size_t kFirstMigrationLimit = 4;

// Prepares the app's tables in a space.
class IMigrator {
 public:
  virtual ~IMigrator() = default;
  virtual Status Migrate(dto::UserGroupNamespace ugn) = 0;
};

// Clears the app's data of a space.
class ICleanup {
 public:
  virtual ~ICleanup() = default;
  virtual Status Cleanup(dto::UserGroupNamespace ugn) = 0;
};

class SystemEventMonitor;
// Runs on the monitor before it consumes: registers handlers, may work at once.
using SystemEventOption = std::function<void(SystemEventMonitor&)>;
// Takes an event's payload (the JSON of its value).
using SystemEventHandler = std::function<Status(std::string_view payload)>;

class SystemEventMonitor {
 public:
  // The bus's settings for apps: the defaults of the table above, the app dispatch
  // rules with the monitor's log lines, 10 s for setting the consumer up.
  static natsasync::Options AppOptions();

  // Applies the options, then starts consuming. `bus` for tests (shorter waits); its
  // rules and reports are always the app's.
  static std::shared_ptr<SystemEventMonitor> NewSystemEventMonitor(std::shared_ptr<FS> fs,
                                                                   dto::AppRegisterInfo info,
                                                                   natsasync::Connection nc,
                                                                   std::vector<SystemEventOption> options,
                                                                   natsasync::Options bus = AppOptions());

  // Called by options before consumption starts.
  void Handle(const std::string& event_name, SystemEventHandler handler);
  const dto::AppRegisterInfo& AppInfo() const { return app_info_; }
  const std::shared_ptr<FS>& Fs() const { return fs_; }
  // Whether the consumer runs.
  bool Consuming() const { return bus_ != nullptr; }

 private:
  void Start(natsasync::Options bus);

  std::shared_ptr<FS> fs_;
  dto::AppRegisterInfo app_info_;
  natsasync::Connection nc_;
  std::map<std::string, SystemEventHandler> handlers_;
  std::shared_ptr<natsasync::AsyncHandler> bus_;
};

// "app_migration": Migrate of the payload's space; and, at once, the first migration
// of every space of the registration (at most four at a time; the first failure is
// logged as "WithMigrationHandler first migration err: ...").
SystemEventOption WithMigrationOption(std::shared_ptr<IMigrator> migrator);
// "app_cleanup": Cleanup of the payload's space.
SystemEventOption WithCleanupOption(std::shared_ptr<ICleanup> cleaner);

}  // namespace tvl::sdk::ability
