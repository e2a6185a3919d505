#include "os/internal/application/application.h"

#include "os/internal/application/images/images.h"

#include "common/concurrent/safe_go.h"
#include "common/osentity/system_mode.h"
#include "os/internal/application/cron/cron_jobs.h"
#include "os/internal/application/gstreamer-hdmi/hdmi_player.h"
#include "os/internal/application/gstreamer-rtsp/rtsp_holder.h"
#include "os/internal/application/metamigrate.h"
#include "os/internal/application/taskstore_init.h"
#include "os/internal/application/ws/docker.h"
#include "os/internal/osservice/codec/codec_handler.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/disk/smart_task.h"
#include "os/internal/osservice/fsevent/fsevent_handler.h"
#include "os/internal/osservice/fsevent/restore.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::application {

void RunStep(const Step& step) {
  if (!step.run) {
    TVL_LOGI("application step \"{}\" is not built yet; {} provides it", step.name, step.provided_by);
    return;
  }
  step.run();
}

ApplicationSteps DefaultSteps(const osservice::TvlService& svc) {
  const osservice::TvlService* s = &svc;
  ApplicationSteps steps;
  auto& fg = steps.foreground;
  auto& bg = steps.background;

  // The storage handler connects the database when it imports the system pool; until
  // it exists, the application start does it.
  if (!svc.storage && svc.rdb) {
    fg.push_back({"database connection", [s] {
                    if (s->rdb->CheckServerReady()) return;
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
  fg.push_back({"thumbnail service", [s] {
                  images::Options o;
                  // A file still being written gets its thumbnail once the writing ends.
                  if (auto fs = s->tvlfs)
                    o.write_finished = [fs](uint32_t dev, uint64_t ino) { return fs->WaitFileWriteFinish(dev, ino); };
                  if (auto st = images::InitImages(std::move(o)); !st) TVL_LOGE("InitImages: {}", st.error().msg);
                },
                ""});
  fg.push_back({"task store", [s] {
                  // Task types whose processors this process runs.
                  auto register_types = [s](taskcenter::TaskCenter& center) {
                    if (auto disk = std::dynamic_pointer_cast<osservice::disk::DiskHandler>(s->disk)) {
                      osservice::disk::RegisterSelfTestTask(center, disk);
                    }
                    if (auto codec = std::dynamic_pointer_cast<osservice::codec::CodecHandler>(s->codec)) {
                      osservice::codec::RegisterTranscodingTask(center, codec);
                    }
                  };
                  if (auto st = InitTaskStore(s->rdb, s->notification, s->message, register_types); !st) {
                    TVL_LOGE("task store start: {}", st.error().Text());
                  }
                },
                ""});

  if (svc.docker) {
    bg.push_back({"container websocket handlers", [s] { ws::Register(s->docker); }, ""});
  } else {
    bg.push_back({"container websocket handlers", {}, "the container handler"});
  }
  bg.push_back({"HDMI player", [s] { hdmi::HDMIToolHolder::Init(hdmi::DefaultDeps(*s)); }, ""});
  bg.push_back({"RTSP server", [s] { rtsp::RTSPHolder::Init(rtsp::DefaultDeps(*s)); }, ""});
  bg.push_back({"scheduled jobs", [s] { cron::InitCronJobs(*s); }, ""});
  if (svc.fs_event) {
    bg.push_back({"file event reload", [s] { s->fs_event->ReloadEvent(); }, ""});
  } else {
    bg.push_back({"file event reload", {}, "the file-event handler"});
  }
  bg.push_back({"metadata check", [] {
                  if (auto h = fsevent::GlobalRestoreHolder()) h->CheckAndRefreshAllMeta();
                },
                ""});
  bg.push_back({"reset button watcher", {}, "the board work (reset button)"});
  return steps;
}

bool Application::Init(int mode, const ApplicationSteps& steps) {
  if (mode != osconst::kModeNormal) return false;
  std::lock_guard l(mu_);
  if (started_.load()) return false;
  started_.store(true);
  TVL_LOGI("Init OS Application...");
  for (const auto& step : steps.foreground) RunStep(step);
  for (const auto& step : steps.background) {
    concurrent::SafeGo([step] { RunStep(step); });
  }
  return true;
}

Application& ProcessApplication() {
  static Application* app = new Application();  // lives as long as its background tasks
  return *app;
}

void InitApplication(const osservice::TvlService& svc, int mode) { ProcessApplication().Init(mode, DefaultSteps(svc)); }

}  // namespace tvl::application
