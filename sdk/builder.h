// The app identity of a program that is not an app process itself (the core server,
// which takes the app code "tarvellecore" to hear about the files of its spaces).
//
//   // On a background task started through SafeGo, which catches a StartupError:
//   tvl::sdk::NewAppBuilder("tarvellecore").WithNC(bus_conn).Build();
//   tvl::sdk::GetApp()->WithFileEventMonitor(prefs);
//   ...
//   if (auto app = tvl::sdk::GetApp()) app->Destroy();      // at the host's shutdown
//
// The builder leaves the host's logging alone (the SDK's entries go where the host's
// log::SetSink points them) and makes no web application, NATS connection or database.
#pragma once

#include <memory>
#include <string>

#include "common/natsasync/bus.h"
#include "sdk/app.h"

namespace tvl::sdk {

class AppBuilder {
 public:
  // Stores the NATS connection the app uses (the host's own).
  AppBuilder& WithNC(natsasync::Connection nc);
  // Makes the app the process-wide app.
  void Build();

  // The app under construction.
  const std::shared_ptr<AppStruct>& App() const { return app_; }

 private:
  friend AppBuilder NewAppBuilder(std::string app_code);
  std::shared_ptr<AppStruct> app_;
};

// Sets up the REST client; takes `app_code`, or "APPCODE" when it is empty; with both
// empty throws utils::StartupError("appCode empty") before any request. Reads the
// app's record from the OS service (a failure throws utils::StartupError with its
// text) and gives the app an empty Ability.
AppBuilder NewAppBuilder(std::string app_code);

}  // namespace tvl::sdk
