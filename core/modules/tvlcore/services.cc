// The core's process-wide services, started by the core module's provisioning and
// stopped by its last clean-up (tvlcore.h).
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/kuputils/kuputils.h"
#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "common/osentity/notify.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "core/internal/application/application.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/rdb.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/cmd/device/power.h"
#include "core/modules/tvlcore/cmd/disk/disk.h"
#include "core/modules/tvlcore/cmd/stratafs/group_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/hash_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/sfsbench.h"
#include "core/modules/tvlcore/internal/application/aria2/aria2.h"
#include "core/modules/tvlcore/internal/application/nvr/nvr.h"
#include "core/modules/tvlcore/internal/application/fs-share/start.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"
#include "core/modules/tvlcore/pkg/coreevent/coreevent.h"
#include "common/task-center/client.h"
#include "core/modules/tvlcore/pkg/coretask/coretask.h"
#include "core/modules/tvlcore/pkg/dailyjobs/dailyjobs.h"
#include "core/modules/tvlcore/pkg/messageapp/messageapp.h"
#include "core/modules/tvlcore/pkg/scanner/scanner.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/tvlcore.h"
#include "core/modules/tvlwebdav/shares.h"

namespace tvl::core::tvlcore {
namespace {

// The message bus of the appliance: "NATS_PORT" on loopback when set, else the default.
std::string NatsURL() {
  const char* port = std::getenv("NATS_PORT");
  if (port == nullptr || *port == '\0') return natsasync::kDefaultNatsURL;
  return std::string("nats://127.0.0.1:") + port;
}

// The bus connection and what runs on it. The first try is made on the provisioning
// thread (one "getNats err: ..." line when it fails); a background task then keeps
// trying with a growing pause until the bus answers, and starts the task center and
// the async consumer on it (the consumer again until its subscription holds).
class Bus {
 public:
  explicit Bus(BusSettings s) : s_(std::move(s)) {}
  ~Bus() { Stop(); }

  void Start() {
    auto c = natsasync::Dial(s_.url, std::chrono::milliseconds(0));
    natsasync::Connection conn;
    if (c) {
      conn = std::move(*c);
    } else {
      log::Errorf("getNats err: {}", c.error().msg);
    }
    worker_ = std::jthread([this, conn](std::stop_token st) mutable {
      try {
        Run(st, std::move(conn));
      } catch (...) {
        concurrent::ReportCrash(std::current_exception());
      }
    });
  }

  // Ends the background task (a wait under way ends at once), then lets the
  // connection go.
  void Stop() {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
    std::lock_guard lk(mu_);
    conn_ = {};
  }

  natsasync::Connection Conn() {
    std::lock_guard lk(mu_);
    return conn_;
  }

 private:
  // Waits `d` unless stopped first; false when stopped.
  bool Pause(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, st, d, [] { return false; });
    return !st.stop_requested();
  }
  std::chrono::milliseconds Next(std::chrono::milliseconds d) const { return std::min(d * 2, s_.retry_max); }

  void Run(std::stop_token st, natsasync::Connection conn) {
    auto pause = s_.retry_first;
    for (int tries = 1; !conn; ++tries) {
      if (!Pause(st, pause)) return;
      pause = Next(pause);
      if (auto c = natsasync::Dial(s_.url, std::chrono::milliseconds(0)); c) {
        conn = std::move(*c);
        log::Infof("message bus connected after {} tries", tries + 1);
      }
    }
    {
      std::lock_guard lk(mu_);
      conn_ = conn;
    }
    // The task center runs the core's own tasks (copies and moves) on the connection.
    if (auto st2 = coretask::Init(conn, {std::string(scanner::kTaskTypeScanEvent)}); !st2) {
      log::Errorf("task center: {}", st2.error().msg);
    } else if (auto tc = taskcenter::Client()) {
      tc->RegisterTaskType(std::make_shared<scanner::ScanEventTaskProcessor>());
    }
    pause = s_.retry_first;
    while (!st.stop_requested() && !coreasync::Init(conn, s_.bus)) {
      if (!Pause(st, pause)) return;
      pause = Next(pause);
    }
    if (st.stop_requested()) return;
    // The core's app identity needs the bus: made now if the layer has started.
    application::BusUp();
  }

  BusSettings s_;
  std::mutex mu_;
  natsasync::Connection conn_;
  std::jthread worker_;
};

std::mutex bus_mu;
std::unique_ptr<Bus> bus;
// The start notice, sent apart from the provisioning; a shutdown waits for it (one
// call to the OS service, bounded by its deadline).
std::jthread notice;

// Tells everybody that the system service has started, in the default language,
// with the local time of the start.
void AnnounceStart() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  auto st = gateway::SystemNotify(std::string(osentity::kNoticeTypeNormal),
                                  i18n::TrDefault("message.notify.system_service_start_title"),
                                  i18n::TrDefault("message.notify.system_service_start_content", {when}), "", "");
  if (!st) log::Errorf("start notice: {}", st.error().msg);
}

}  // namespace

BusSettings BusSettings::Default() {
  BusSettings s;
  s.url = NatsURL();
  return s;
}

natsasync::Connection BusConn() {
  std::lock_guard lk(bus_mu);
  return bus ? bus->Conn() : natsasync::Connection();
}

Services DefaultServices(BusSettings bs) {
  Services s;
  s.init = [bs] {
    // The system mode, kept in step with the mode file for the rest of the process.
    if (osentity::ModeListener == nullptr) {
      osentity::ModeListener = osentity::SystemModeListener::NewSystemModeListener().release();
    }
    // The first pool may be made straight through the OS service: the core follows the
    // mode to normal and starts its layer then, without a restart.
    disk::WatchModeForFirstPool(*osentity::ModeListener);
    // The update tool's client on the core's shared HTTP client (never freed).
    kuputils::InitKupUtils(std::shared_ptr<web::Client>(&tarvehttp::SharedClient(), [](web::Client*) {}));
    {
      std::lock_guard lk(bus_mu);
      bus = std::make_unique<Bus>(bs);
      bus->Start();
    }
    // The folder scanners' trigger handlers (their task type joins the task center).
    scanner::Init();
    // New group spaces are announced to the core's own consumer on the bus, once it is up.
    stratafs::sfsapi::GroupSpaceEnv groups;
    groups.publish_space_add = [](const std::string& ns) -> Status {
      auto nc = BusConn();
      if (!nc) return Err("message bus not connected");
      auto h = natsasync::AsyncHandler::Create(nc.Native());
      if (!h) return std::unexpected(h.error());
      (*h)->CreateOrUpdateStream();
      return (*h)->PublishAsyncEvent(natsasync::kCoreConsumer, natsasync::kEventGroupSpaceAdd, ns);
    };
    stratafs::sfsapi::SetGroupSpaceEnv(std::move(groups));
    // Chat messages for app robots leave on the core's bus connection.
    messageapp::UsePublisher([](std::string_view subject, std::string_view data) -> Status {
      auto nc = BusConn();
      if (!nc) return Err("message bus not connected");
      return nc.Publish(subject, data);
    });
    osentity::LoadLinuxDistro();
    // The object-hash route stores the hashes it computes.
    stratafs::sfsapi::SetHashUpdater(coreevent::UpdateHash);
    application::Env env;
    // The core as an app of its own: it hears about files leaving its spaces.
    env.core_app = [] { coreevent::InitCoreApp(BusConn()); };
    env.destroy.push_back(coreevent::DestroyCoreApp);
    // The background tasks, one slot each (application::BackgroundSlot gives their
    // order); an empty slot is skipped.
    env.background.resize(application::kBackgroundSlots);
    // The storages the spaces had mounted, once their tables exist.
    env.background[application::kSlotMounts] = [](const std::vector<application::UGN>& spaces) {
      stratafs::vfs::Init(spaces);
    };
    // The download daemon's connection; its hooks for account closing and the reset.
    aria2::InstallHooks();
    env.background[application::kSlotDownloads] = [](const std::vector<application::UGN>&) {
      aria2::InitAria2Client();
    };
    // The cameras never start here; their hook for the reset.
    nvr::InstallHooks();
    // The LAN share services; their hooks for account closing, reset and power save.
    fsshare::InstallHooks();
    env.background[application::kSlotShares] = fsshare::StartInBackground;
    // The WebDAV shares' table, with the shares the spaces had.
    env.background[application::kSlotWebDav] = tvlwebdav::InitWebDavApp;
    // The nightly jobs on the process scheduler.
    env.background[application::kSlotCron] = [](const std::vector<application::UGN>&) {
      if (auto st = dailyjobs::StartCron(); !st) log::Errorf("cron: {}", st.error().msg);
    };
    // The automatic power save from the stored idle time; it ends with the layer.
    env.background[application::kSlotPowerSave] = [](const std::vector<application::UGN>&) {
      device::InitAutoPowerSave();
    };
    env.destroy.push_back(device::StopAutoPowerSave);
    application::InitApplication(std::move(env));
    {
      std::lock_guard lk(bus_mu);
      notice = std::jthread([] {
        try {
          AnnounceStart();
        } catch (...) {
          concurrent::ReportCrash(std::current_exception());
        }
      });
    }
  };
  s.destroy = [] {
    stratafs::sfsapi::SetGroupSpaceEnv({});
    messageapp::UsePublisher({});
    // No bus start goes on from here: the consumer and the task center stay down.
    std::unique_ptr<Bus> b;
    std::jthread n;
    {
      std::lock_guard lk(bus_mu);
      b = std::move(bus);
      n = std::move(notice);
    }
    if (b) b->Stop();
    if (n.joinable()) n.join();
    log::Debugf("[TvlCore]停止任务中心...");
    coretask::Shutdown();
    coreasync::Shutdown();
    // A start still waiting for the user list ends first, so the pool closed below
    // cannot open after it.
    application::DestroyApplication();
    aria2::CloseAria2Client();
    application::BusUp(false);
    stratafs::sfsapi::SetHashUpdater({});
    dailyjobs::Stop();
    // A self-test run under way stops at its next step.
    stratafs::sfsbench::WaitRuns(true);
    log::Debugf("[TvlCore]关闭数据库服务...");
    rdb::Close();
    log::Debugf("[TvlCore]关闭nats服务...");
    b.reset();
    log::Debugf("[TvlCore]销毁应用服务...");
  };
  return s;
}

}  // namespace tvl::core::tvlcore
