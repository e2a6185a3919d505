// The application layer of the OS service: the services that start once the system is
// in normal mode (3), after the service container exists, and then live as long as
// the process: the task store, the thumbnails and photo previews, the HDMI player, the
// RTSP server and the network counter.
//
//   auto& app = tvl::application::InitApplication(container, current_mode);
//   addRouter(web_app, container, app);         // the routes reach its services
//
// The layer is a list of steps: some run on the caller's task in order (database
// connection, metadata migration, thumbnails, task store), seven run on background
// tasks of their own. A step whose handler is not built yet says at info level which
// later work provides it and is skipped. The layer starts at most once per process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/internal/application/taskstore_init.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::images {
class AvatarControl;
class Images;
}  // namespace tvl::images
namespace tvl::application::hdmi {
class HDMIToolHolder;
}
namespace tvl::application::rtsp {
class RTSPHolder;
}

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

// Runs a step, or logs at info level that it is not there yet and who provides it.
void RunStep(const Step& step);

class Application {
 public:
  // The layer on the handlers of svc, which must outlive it (the process-wide
  // container does). Without a container: every step finds no handler.
  explicit Application(const osservice::TvlService& svc);
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts the steps (DefaultSteps of this layer, or the given ones) when mode is 3
  // and the layer has not started before; returns true when this call started it.
  // Returns after starting the background tasks. Thread-safe: concurrent calls start
  // it once.
  bool Init(int mode);
  bool Init(int mode, const ApplicationSteps& steps);
  bool Started() const { return started_.load(); }

  const osservice::TvlService& Services() const { return svc_; }

  // The services the steps start; null until their step has run (for good when the
  // step had nothing to run on). Any thread.
  std::shared_ptr<taskstore::TaskCenterApp> TaskStore() const { return task_store_.Store(); }
  std::shared_ptr<images::Images> Thumbnails() const;
  std::shared_ptr<hdmi::HDMIToolHolder> HDMIPlayer() const;
  std::shared_ptr<rtsp::RTSPHolder> RTSPServer() const;
  // The photo previews; there from the start (the preview route needs no thumbnails).
  images::AvatarControl& Previews() const { return *previews_; }

  // The steps' work, each once (a later call does nothing).
  // The thumbnail service: libvips started, the pools built; waits for a file still
  // being written through the pool file system.
  void StartThumbnails();
  // The task store on the database, notification and message services, with the task
  // types of every handler of the container.
  void StartTaskStore();
  void StartHDMIPlayer();
  void StartRTSPServer();
  // The network counter's once-a-second loop, pushing through the container's
  // notification service (started on the normal road in every mode).
  void StartNetCounter();

 private:
  const osservice::TvlService& svc_;
  std::shared_ptr<images::AvatarControl> previews_;
  TaskStoreHolder task_store_;
  mutable std::mutex mu_;  // the members below
  std::shared_ptr<images::Images> thumbnails_;
  std::shared_ptr<hdmi::HDMIToolHolder> hdmi_;
  std::shared_ptr<rtsp::RTSPHolder> rtsp_;
  bool counter_started_ = false;
  std::mutex init_mu_;
  std::atomic<bool> started_{false};
};

// The steps of the OS service on the layer's handlers.
ApplicationSteps DefaultSteps(Application& app);

// The process's layer on svc, built on the first call (main thread, before the OS API
// serves; svc is the published container) and kept until the process ends: its
// background tasks and the routes hold it. Later calls return the same layer, on the
// container of the first.
Application& ProcessApplication(const osservice::TvlService& svc);
// ProcessApplication(svc), started when mode is 3 and not started yet (Init).
Application& InitApplication(const osservice::TvlService& svc, int mode);

}  // namespace tvl::application
