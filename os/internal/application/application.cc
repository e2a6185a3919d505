/*
 * The start sequence is a list of closures that one Application object runs at most once.
 * DefaultSteps looks at which handlers the container has and picks a closure or an empty
 * placeholder; Init runs the foreground steps in order and hands the rest to background tasks. The
 * closures call back into the Start methods, which publish the thumbnails and players under mu_,
 * and the getters copy the pointer out under the same lock. Started() turns true before the first
 * step runs, so it does not say that the services are up. StartNetCounter is not among the steps
 * and keeps its own flag.
 */
#include "os/internal/application/application.h"

#include "common/concurrent/safe_go.h"
#include "common/osentity/system_mode.h"
#include "os/internal/application/counter/net_counter.h"
#include "os/internal/application/cron/cron_jobs.h"
#include "os/internal/application/gstreamer-hdmi/hdmi_player.h"
#include "os/internal/application/gstreamer-rtsp/rtsp_holder.h"
#include "os/internal/application/images/avatar.h"
#include "os/internal/application/images/images.h"
#include "os/internal/application/metamigrate.h"
#include "os/internal/application/ws/docker.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::application {

void RunStep(const Step& step) {
  if (!step.run) {
    TVL_LOGI("application step \"{}\" is not built yet; {} provides it", step.name, step.provided_by);
    return;
  }
  step.run();
}

namespace {

// svc_ is a reference, so the empty container needs static storage; a temporary would be gone once
// the constructor returned.
const osservice::TvlService& NoContainer() {
  static const osservice::TvlService kEmpty;
  return kEmpty;
}

}  // namespace

Application::Application(const osservice::TvlService& svc)
    : svc_(svc), previews_(std::make_shared<images::AvatarControl>()) {}

Application::Application() : Application(NoContainer()) {}

std::shared_ptr<images::Images> Application::Thumbnails() const {
  std::lock_guard l(mu_);
  return thumbnails_;
}

std::shared_ptr<hdmi::HDMIToolHolder> Application::HDMIPlayer() const {
  std::lock_guard l(mu_);
  return hdmi_;
}

std::shared_ptr<rtsp::RTSPHolder> Application::RTSPServer() const {
  std::lock_guard l(mu_);
  return rtsp_;
}

void Application::StartThumbnails() {
  // The service is built without holding mu_, so getters do not wait for it. Two concurrent calls
  // may both pass this check and build one each; the test under the lock below keeps the first and
  // drops the other.
  if (Thumbnails()) return;
  images::Options o;
  // A file still being written gets its thumbnail once the writing ends.
  if (auto fs = svc_.tvlfs) {
    o.write_finished = [fs](uint32_t dev, uint64_t ino) { return fs->WaitFileWriteFinish(dev, ino); };
  }
  o.previews = previews_;
  auto img = images::StartImages(std::move(o));
  if (!img) {
    // A failed start leaves thumbnails_ null, so a later call tries again.
    TVL_LOGE("InitImages: {}", img.error().msg);
    return;
  }
  std::lock_guard l(mu_);
  if (!thumbnails_) thumbnails_ = std::move(*img);
}

void Application::StartTaskStore() {
  const osservice::TvlService* s = &svc_;
  // Task types whose processors this process runs, slot by slot.
  auto register_types = [s](taskcenter::TaskCenter& center) {
    for (const auto& h : s->All()) {
      // A container slot may be null when its handler does not exist.
      if (h) h->RegisterTaskTypes(center);
    }
  };
  if (auto st = task_store_.Init(s->rdb, s->notification, s->message, register_types); !st) {
    TVL_LOGE("task store start: {}", st.error().Text());
  }
}

void Application::StartHDMIPlayer() {
  // Unlike the thumbnails, the player is built with mu_ held: a second caller cannot build
  // another, but the getters wait until Start returns.
  std::lock_guard l(mu_);
  if (!hdmi_) hdmi_ = hdmi::HDMIToolHolder::Start(hdmi::DefaultDeps(svc_));
}

void Application::StartRTSPServer() {
  std::lock_guard l(mu_);
  if (!rtsp_) rtsp_ = rtsp::RTSPHolder::Start(rtsp::DefaultDeps(svc_));
}

void Application::StartNetCounter() {
  {
    std::lock_guard l(mu_);
    if (counter_started_) return;
    // Set before InitCounter runs, so a concurrent second call returns at once, possibly before
    // the loop is running.
    counter_started_ = true;
  }
  std::shared_ptr<osservice::NotificationService> notification = svc_.notification;
  InitCounter([notification] { return notification; });
}

// The closures capture pointers to the container and the layer, not the local references, and
// background tasks may use them long after this returns; both must outlive the steps. The order of
// the foreground pushes matters: the database connection comes ahead of the migration and the task
// store, which use it.
ApplicationSteps DefaultSteps(Application& app) {
  const osservice::TvlService& svc = app.Services();
  const osservice::TvlService* s = &svc;
  Application* a = &app;
  ApplicationSteps steps;
  auto& fg = steps.foreground;
  auto& bg = steps.background;

  // The storage handler connects the database when it imports the system pool; until
  // it exists, the application start does it.
  if (!svc.storage && svc.rdb) {
    fg.push_back({"database connection", [s] {
                    if (s->rdb->CheckServerReady()) return;
                    // A failed connection is only logged; the remaining steps still run.
                    if (auto st = s->rdb->CheckServerStateAndConnect(); !st) {
                      TVL_LOGE("RDB服务启动失败: {}", st.error().Text());
                    }
                  },
                  ""});
  }
  if (svc.user && svc.rdb) {
    fg.push_back({"metadata migration", [s] { MigrateUserDB(*s->user, {}, *s->rdb); }, ""});
  } else {
    fg.push_back({"metadata migration", {}, "the accounts handler (the user list)"});
  }
  fg.push_back({"thumbnail service", [a] { a->StartThumbnails(); }, ""});
  fg.push_back({"task store", [a] { a->StartTaskStore(); }, ""});

  if (svc.docker) {
    bg.push_back({"container websocket handlers", [s] {
                    if (s->websocket) {
                      ws::Register(s->docker, *s->websocket);
                    } else {
                      TVL_LOGI("container websocket handlers: no websocket hub to register with");
                    }
                  },
                  ""});
  } else {
    bg.push_back({"container websocket handlers", {}, "the container handler"});
  }
  bg.push_back({"HDMI player", [a] { a->StartHDMIPlayer(); }, ""});
  bg.push_back({"RTSP server", [a] { a->StartRTSPServer(); }, ""});
  // The jobs get a getter instead of the pointer, so they see the thumbnail service as it is when
  // they ask, null included.
  bg.push_back({"scheduled jobs", [s, a] { cron::InitCronJobs(*s, [a] { return a->Thumbnails(); }); }, ""});
  if (svc.fs_event) {
    bg.push_back({"file event reload", [s] { s->fs_event->ReloadEvent(); }, ""});
  } else {
    bg.push_back({"file event reload", {}, "the file-event handler"});
  }
  bg.push_back({"metadata check", [s] {
                  if (s->fs_event) s->fs_event->CheckAndRefreshAllMeta();
                },
                ""});
  bg.push_back({"reset button watcher", {}, "the board work (reset button)"});
  return steps;
}

bool Application::Init(int mode) { return Init(mode, DefaultSteps(*this)); }

// init_mu_ stays locked through the foreground steps, so a concurrent call waits for them and then
// returns false. A foreground step must therefore not call Init in normal mode on the same layer;
// it would block on its own lock.
bool Application::Init(int mode, const ApplicationSteps& steps) {
  if (mode != osconst::kModeNormal) return false;
  std::lock_guard l(init_mu_);
  if (started_.load()) return false;
  started_.store(true);
  TVL_LOGI("Init OS Application...");
  for (const auto& step : steps.foreground) RunStep(step);
  for (const auto& step : steps.background) {
    // The step is copied because the list may be a temporary that dies when Init returns.
    concurrent::SafeGo([step] { RunStep(step); });
  }
  return true;
}

Application& ProcessApplication(const osservice::TvlService& svc) {
  // The process's one layer: its background tasks and the routes refer to it until the
  // process ends, so it is never destroyed (see the process-wide values of the house
  // conventions: built once on the main thread before the OS API serves).
  static Application* app = new Application(svc);
  return *app;
}

Application& InitApplication(const osservice::TvlService& svc, int mode) {
  Application& app = ProcessApplication(svc);
  app.Init(mode);
  return app;
}

}  // namespace tvl::application
