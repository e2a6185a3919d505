// The application layer of the OS service: the background services that start once
// the system is in normal mode (3), after the service container exists.
//
//   tvl::application::InitApplication(*tvl::osservice::GetTvlService(), current_mode);
//
// The layer is a list of steps: some run on the caller's task in order (database
// connection, metadata migration, thumbnails, task store), seven run on background
// tasks of their own. A step whose handler is not built yet says at info level which
// later work provides it and is skipped. The layer starts at most once per process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {

// One step: its name, what it runs (empty while the work that provides it is not
// built) and which later work provides it (said in the skip line).
struct Step {
  std::string name;
  std::function<void()> run;
  std::string provided_by;
};

struct ApplicationSteps {
  std::vector<Step> foreground;  // in order, on the caller's task
  std::vector<Step> background;  // each on a SafeGo task, started in order
};

// The steps of the OS service on the handlers of svc. svc must outlive the tasks
// (the process-wide container does).
ApplicationSteps DefaultSteps(const osservice::TvlService& svc);

// Runs a step, or logs at info level that it is not there yet and who provides it.
void RunStep(const Step& step);

// The once-guarded layer. Thread-safe: concurrent calls start it once.
class Application {
 public:
  // Starts the steps when mode is 3 and the layer has not started before; returns
  // true when this call started it. Returns after starting the background tasks.
  bool Init(int mode, const ApplicationSteps& steps);
  bool Started() const { return started_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> started_{false};
};

// The process's layer.
Application& ProcessApplication();

// ProcessApplication().Init(mode, DefaultSteps(svc)).
void InitApplication(const osservice::TvlService& svc, int mode);

}  // namespace tvl::application
