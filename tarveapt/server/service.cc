/*
 * Binds the local service's routes and, after each start, watches over the OS service and repairs
 * it. StartServeHttp builds one Service, restores support mode, binds the routes, starts the
 * checks and then blocks in the web server. The checks run on a task group: a waiting image is
 * scheduled for hand-over, then CheckOSHealthy polls and ends either in the notice or in the
 * repair chain. What must survive a reboot lies in files (repair count, notice marker, package
 * files), while effects such as installs and reboots go through deps_. Tasks hold a pointer to the
 * Service, so its destructor stops and awaits them before any member goes away.
 */
#include "tarveapt/server/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/concurrent/sleep.h"
#include "common/localize/localize.h"
#include "common/log-export/log_export.h"
#include "common/daemon/daemon.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "common/random/random.h"
#include "common/reset-button/reset_button.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/web/start.h"
#include "tarveapt/handler/sysops.h"
#include "tarveapt/handler/system.h"
#include "tarveapt/handler/version_check.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/install/install.h"
#include "tarveapt/notify/notify.h"
#include "tarveapt/secret/secret.h"
#include "tarveapt/server/apps.h"
#include "tarveapt/server/update.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvelle/registry.h"
#include "tarveapt/utils/log.h"
#include "tarveapt/utils/settings.h"
#include "tarveapt/utils/units.h"
#include "tarveapt/ws/ws.h"

namespace tvl::kup::server {

namespace fs = std::filesystem;
using tarvelle::DiffCheck;
using utils::Logf;

namespace {

// The error_code overload keeps file-system errors from throwing; a path that cannot be examined
// counts as absent.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
// Best effort: a missing path is no error, and a failed removal is dropped without a trace.
void RemoveAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A missing, empty or non-numeric file counts as 0 repairs; the catch also covers a number too
// large for int.
int ReadRepairCount() {
  auto r = sutils::ReadFile(sutils::RootPath(kRepairCountFile));
  if (!r) return 0;
  try {
    return std::stoi(std::string(sutils::TrimSpace(*r)));
  } catch (...) {
    return 0;
  }
}
void WriteRepairCount(int n) {
  (void)sutils::MkdirAll(fs::path(sutils::RootPath(kRepairCountFile)).parent_path().string(), 0755);
  (void)sutils::WriteFileAtomic(sutils::RootPath(kRepairCountFile), std::to_string(n), 0600);
}

}  // namespace

// Any status other than 200, and a request that fails altogether, both count as not ready.
bool doCheckOSHealthy() {
  auto os = utils::OsServiceAddress();
  auto r = tarvehttp::ApiClient().Do({.method = "HEAD", .url = os.BaseURL() + std::string(handler::kReadyPath)});
  return r && r->status == 200;
}

ServiceDeps DefaultServiceDeps() {
  ServiceDeps d;
  // `systemctl is-enabled` exits non-zero for a disabled or unknown unit, and a hang is cut off
  // after 10 s; either way the health check is skipped.
  d.tarvelle_enabled = [] {
    return static_cast<bool>(sutils::RunCmd(sutils::WithTimeout(
        sutils::Cmd("systemctl", {"is-enabled", utils::kTarvelleUnit}), std::chrono::seconds(10))));
  };
  d.os_ready = doCheckOSHealthy;
  // A mode that cannot be read becomes kModeAbnormal, so the caller still gets a value to compare.
  d.system_mode = [] { return osentity::GetSystemMode().value_or(osconst::kModeAbnormal); };
  d.check_tarvelle = handler::CheckTarvelleVersion;
  d.diff = [](const std::string& m, const std::string& s) { return tarvelle::Diff(m, s); };
  d.install = [](const DiffCheck& diff, const std::string& pkg) { return install::DoInstallWithRequires(diff, pkg, ""); };
  d.diff_install = [](const DiffCheck& diff, const std::string& m, const std::string& s) {
    return install::DiffInstall(diff, m, s, "");
  };
  d.reboot = utils::Reboot;
  // Buffers are flushed before the update program starts, so that the image and its new name are
  // on disk. The results are dropped; nothing is reported back to the caller.
  d.run_ota = [](const std::string& image) {
    ::sync();
    (void)sutils::RunCmd(sutils::Cmd("sync"));
    (void)sutils::RunCmd(sutils::Cmd("update", {"ota", image}));
  };
  d.publish_upgrade_notice = [] {
    auto v = osentity::GetTarvelleVersion();
    notify::PublishNotifyToAll(
        notify::NewNotice(i18n::TrDefault("message.upgrade_completed_title"),
                          i18n::TrDefault("message.upgrade_completed_content", {v.Tarvelle, v.MinorVersionBuild})),
        true);
  };
  d.sleep = concurrent::SleepFor;
  d.now = [] { return std::chrono::steady_clock::now(); };
  return d;
}

// Members are built in this order and destroyed in reverse: the callback given to `apps` reads
// `update` through `this`, so `update` has to come first.
struct Service::Impl {
  explicit Impl(const std::string& token)
      : update(DefaultUpdateDeps(token)),
        apps(DefaultAppDeps([this]() -> std::optional<DiffCheck> { return update.doPreDownloadCheck("kup").diff; })),
        ops(handler::DefaultSysOpsDeps()) {}
  UpdateRoutes update;
  AppRoutes apps;
  handler::SystemOps ops;
  concurrent::TaskGroup tasks;  // last: its tasks use the members above
};

// The fresh UUID is the token UpdateRoutes writes into its install marker. A marker left by an
// earlier process holds another token and therefore does not pass for an install in progress.
Service::Service(ServiceDeps deps) : deps_(std::move(deps)), impl_(std::make_unique<Impl>(random::NewUUID())) {}

// Stop is requested before waiting, so that sleeping tasks leave early instead of running out
// their 60 s waits. Both happen in the body, while deps_ and impl_ still exist.
Service::~Service() {
  impl_->tasks.RequestStop();
  Settle();
}

void Service::Settle() { impl_->tasks.Wait(); }

void Service::addRouter(web::App& app) {
  ws::StartWS(app);
  auto& root = app.Root();
  impl_->ops.Register(root);
  impl_->update.Register(root);
  impl_->apps.Register(root);
  auto& kup = app.Group("/kup");
  handler::RegisterSystemRoutes(kup);
  auto& logs = kup.Group("/system");
  logs.POST("/export/log", [](web::Context& c) { logexport::ExportLog("kup", c); });
  logs.POST("/cat/log", logexport::CatJournalctl);
}

void Service::RestoreSupportMode() {
  std::string id = handler::SystemOps::SupportID();
  if (id.empty()) return;
  if (auto st = impl_->ops.doEnableSupportMode(id, false, false); !st) {
    Logf("重载支援模式失败");
    return;
  }
  Logf("重载支援模式成功: {}", id);
}

// A missing image makes file_size set `ec`, and an empty one gives 0; neither starts a task.
void Service::CheckIfNeedUpdate() {
  const std::string image = sutils::RootPath(kUpdateImage);
  std::error_code ec;
  auto size = fs::file_size(image, ec);
  if (ec || size == 0) return;
  impl_->tasks.Go([this, image](std::stop_token stop) {
    if (!deps_.sleep(std::chrono::seconds(1), stop)) return;
    // Handed over once: renamed first, so that it does not run again at every start.
    const std::string handed = sutils::RootPath(kUpdateImageHanded);
    // rename replaces an image handed over earlier. If it fails, the update program is not run,
    // because the image would still be waiting under its old name at the next start.
    if (::rename(image.c_str(), handed.c_str()) != 0) {
      Logf("over-the-air image not handed over: {}", std::strerror(errno));
      return;
    }
    deps_.run_ota(handed);
  });
}

// The bare hash is a download still in progress and hash + "ok" a finished one. Just "ok" alone
// gives true: with neither file, or with the bare one present (even beside an "ok"), the whole
// folder is removed and the caller falls back to the full reinstall.
bool Service::CheckIfHavePreDiffDownload(const DiffCheck& diff) {
  const std::string folder = sutils::RootPath(kPreDownloadTarvelle);
  if (!Exists(folder)) return false;
  const std::string package = folder + "/" + diff.HashMD5;
  bool partial = Exists(package);
  if (!partial && !Exists(package + "ok")) {
    RemoveAll(folder);
    Logf("未下载完成");
    return false;
  }
  if (partial) {
    RemoveAll(folder);
    Logf("正在下载,清理目录");
    return false;
  }
  return true;
}

// Polls until ready or past the limit, then repairs in order of cost: the pre-downloaded package
// first, the full reinstall after it. A stop request during the polling returns kNotRepaired and
// touches no file.
Health Service::CheckOSHealthy(std::stop_token stop) {
  bool ready = false;
  const auto deadline = deps_.now() + kHealthLimit;
  while (!ready) {
    if (!deps_.sleep(kHealthTick, stop)) return Health::kNotRepaired;
    // Tested after the sleep and with a strict comparison, so the tick at exactly 60 s still
    // probes and the one at 65 s ends the loop.
    if (deps_.now() > deadline) break;
    Logf("检测tarvelle启动...");
    ready = deps_.os_ready();
  }
  if (ready) {
    Logf("tarvelle启动完成,不做恢复操作");
    std::error_code ec;
    fs::remove(sutils::RootPath(kRepairCountFile), ec);
    // The notice waits 60 s, so it gets a task of its own and the result returns at once.
    impl_->tasks.Go([this](std::stop_token st) { checkPublishUpdate(st); });
    return Health::kReady;
  }
  Logf("tarvelle未启动,开始恢复");
  long mode = deps_.system_mode();
  if (mode == osconst::kModeFactory || mode == osconst::kModeAssembly) {
    Logf("工厂或组装模式, 不做恢复操作 (mode {})", mode);
    return Health::kNotRepaired;
  }
  int repairs = ReadRepairCount();
  // With kMaxRepairs at 2, counts 0 and 1 allow a repair and a count of 2 refuses it.
  if (repairs >= kMaxRepairs) {
    Logf("已恢复{}次仍未启动, 不再恢复", repairs);
    return Health::kNotRepaired;
  }
  const std::string folder = sutils::RootPath(kPreDownloadTarvelle);
  auto check = deps_.check_tarvelle();
  // Returns before the count is raised, so a failed version check does not use up one of the
  // repairs.
  if (!check) {
    RemoveAll(folder);
    Logf("恢复失败,检测版本失败:{}", check.error().Text());
    return Health::kRepairFailed;
  }
  // Written before anything is installed, so that an attempt cut short by a crash or reboot is
  // counted too.
  WriteRepairCount(repairs + 1);
  // Even when no newer version exists the OS service is still down, so this branch drops the
  // packages and goes on to the full reinstall below.
  if (!check->NeedUpdate) {
    Logf("无需升级,无视历史更新包");
    RemoveAll(folder);
  } else if (CheckIfHavePreDiffDownload(*check)) {
    const std::string package = folder + "/" + check->HashMD5;
    std::error_code ec;
    auto size = fs::file_size(package + "ok", ec);
    if (ec) {
      RemoveAll(folder);
      Logf("升级包信息获取失败,请重新下载");
    } else if (static_cast<int64_t>(size) == check->Size) {
      // The marker of an interrupted install is cleared, since this install starts over from the
      // complete package.
      if (Exists(package + "install")) {
        fs::remove(package + "install", ec);
        Logf("清理正在安装的内容,重新安装");
      }
      // A failed install does not return: control falls through to the full reinstall, and the
      // package folder stays.
      if (auto st = deps_.install(*check, package + "ok"); st) {
        deps_.reboot();
        return Health::kRepairedByPackage;
      } else {
        Logf("升级安装失败:{}", st.error().Text());
      }
    } else {
      RemoveAll(folder);
      Logf("升级包大小异常,请重新下载");
    }
  }
  // The diff is asked from version "0.1.0" rather than the installed one, which makes it a full
  // reinstall. From here a failure returns without a reboot, with the count already raised.
  auto full = deps_.diff(std::string(tarvelle::kModuleTarvelle), "0.1.0");
  if (!full) {
    Logf("registry链接检测失败:{}", full.error().Text());
    return Health::kRepairFailed;
  }
  if (auto st = deps_.diff_install(*full, std::string(tarvelle::kModuleTarvelle), "0.1.0"); !st) {
    Logf("registry下载更新包失败:{}", st.error().Text());
    return Health::kRepairFailed;
  }
  deps_.reboot();
  return Health::kReinstalled;
}

// The marker is created before the wait, so another check that begins within those 60 s finds it
// and sends no second notice. If it cannot be created, the notice still goes out.
void Service::checkPublishUpdate(std::stop_token stop) {
  const std::string marker = sutils::RootPath(kUpdateNotifyMarker);
  if (Exists(marker)) return;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  if (!deps_.sleep(kNoticeDelay, stop)) return;
  deps_.publish_upgrade_notice();
}

// CheckIfNeedUpdate merely queues its own task, so the health check is not held up by it. The
// systemctl query can take up to 10 s and therefore runs here, off the caller's thread.
void Service::StartChecks() {
  impl_->tasks.Go([this](std::stop_token stop) {
    CheckIfNeedUpdate();
    if (deps_.tarvelle_enabled()) CheckOSHealthy(stop);
  });
}

// Builds a full Service for its routes but does not call StartChecks, so no task is queued.
std::vector<web::RouteInfo> RouteTable() {
  Service svc(DefaultServiceDeps());
  auto app = std::make_shared<web::App>();
  svc.addRouter(*app);
  return app->Routes();
}

Status StartServeHttp() {
  // The device uuid names exported log files.
  daemon::Default().RegisterLogger(secret::GetUUID(), nullptr);
  auto listen = utils::ListenAddress();
  // Has to outlive the web server call below, since the bound routes and the background tasks work
  // on its members; leaving the function runs its destructor, which ends the tasks.
  Service svc(DefaultServiceDeps());
  svc.RestoreSupportMode();
  resetbutton::RegisterRSTBtnChecker([] { Logf("执行网络重置"); });

  auto app = std::make_shared<web::App>();
  app->SetLanguageFunc([](web::Context& c) { return localize::RequestLanguageOf(c); });
  svc.addRouter(*app);
  svc.StartChecks();
  // A listener that cannot open ends the service with an error.
  return web::StartWebServerWithGracefulShutdown(app, listen.port, std::chrono::seconds(5), nullptr, false,
                                                 listen.host);
}

}  // namespace tvl::kup::server
