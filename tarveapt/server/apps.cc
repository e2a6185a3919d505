#include "tarveapt/server/apps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/concurrent/sleep.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "tarveapt/install/install.h"
#include "tarveapt/server/update.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvelle/registry.h"
#include "tarveapt/utils/log.h"

namespace tvl::kup::server {

namespace fs = std::filesystem;
using tarvelle::DiffCheck;
using utils::Logf;

namespace {

constexpr const char* kMsgAppNameError = "app name error";

void Reply(web::Context& c, std::string_view code, std::string_view msg, nlohmann::json data = nullptr) {
  c.JSON(200, {{"code", code}, {"data", std::move(data)}, {"msg", msg}});
}
void ReplyKey(web::Context& c, const char* key) {
  c.JSON(200, nlohmann::json(restjson::ErrorResJsonWithError(c, I18nError(codes::kFail, key))));
}
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
// An app names its version file and its package folder: one path element only.
bool PlainName(const std::string& s) { return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos; }

std::string InstalledVersion(const std::string& app) {
  auto v = osentity::ReadVersion(app);
  return v && !v->empty() ? *v : std::string(kUnknownVersion);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

AppDeps DefaultAppDeps(std::function<std::optional<DiffCheck>()> kup_check) {
  AppDeps d;
  d.diff = [](const std::string& m, const std::string& s) { return tarvelle::Diff(m, s); };
  d.kup_check = std::move(kup_check);
  d.install = [](const DiffCheck& diff, const std::string& app, const std::string& src) {
    return install::DiffInstall(diff, app, src, app);
  };
  d.fetch = [](const std::string& url, int fd, std::stop_token stop) -> Status {
    tarvehttp::StreamSink sink;
    sink.on_head = [](int status, const tarvehttp::HeaderMap&) -> Status {
      if (status < 200 || status > 299) return Err(fmt::format("fetch answered status {}", status));
      return Ok();
    };
    sink.on_body = [fd](std::string_view chunk) -> Status {
      if (!WriteAll(fd, chunk)) return Err(fmt::format("write package: {}", std::strerror(errno)));
      return Ok();
    };
    auto r = tarvehttp::DownloadClient().DoStream({.method = "GET", .url = url}, sink, stop);
    if (!r) return std::unexpected(r.error());
    return Ok();
  };
  d.install_rootfs = install::DoInstallRootfs;
  d.sleep = concurrent::SleepFor;
  return d;
}

AppRoutes::AppRoutes(AppDeps deps) : deps_(std::move(deps)) {}

AppRoutes::~AppRoutes() {
  tasks_.RequestStop();
  tasks_.Wait();
}

void AppRoutes::Settle() { tasks_.Wait(); }

void AppRoutes::Register(web::RouteGroup& g) {
  g.POST("/app/update/check", [this](web::Context& c) { checkApp(c); });
  g.POST("/app/exec/update", [this](web::Context& c) { updateApp(c); });
  g.POST("/tarvelle/manual/pre/download", [this](web::Context& c) { manualDownloadRootFS(c); });
  g.POST("/tarvelle/manual/exec/update", [this](web::Context& c) { manualExecUpgradeRootFS(c); });
}

void AppRoutes::checkApp(web::Context& c) {
  std::string app = c.Query("appName");
  if (!PlainName(app)) return Reply(c, codes::kFail, kMsgAppNameError);
  std::string version = InstalledVersion(app);
  auto r = deps_.diff(app, version);
  if (!r) return Reply(c, codes::kFail, r.error().Text());
  UpdateCheck out;
  out.UpdateFlag = r->NeedUpdate;
  out.UpdateSize = r->Size;
  out.LocalVersion = version;
  out.Status = 0;
  if (auto kup = deps_.kup_check()) out.KupNeedUpdate = kup->NeedUpdate;
  for (const auto& m : r->Requires) {
    if (m.Name != app) continue;
    out.LatestVersion = m.Version;
    out.UpdateMsg = m.UpdateInfo;
  }
  Reply(c, codes::kSuccess, "ok", out);
}

void AppRoutes::updateApp(web::Context& c) {
  std::string app = c.Query("appName");
  if (!PlainName(app)) return Reply(c, codes::kFail, kMsgAppNameError);
  std::string version = InstalledVersion(app);
  auto r = deps_.diff(app, version);
  if (!r) return Reply(c, codes::kFail, r.error().Text());
  DiffCheck diff = std::move(*r);
  if (!diff.Ready) {
    bool ready = false;
    for (auto waited = std::chrono::seconds(0); waited < kAppBuildLimit; waited += kAppBuildTick) {
      if (!deps_.sleep(kAppBuildTick, tasks_.Token())) break;
      auto again = deps_.diff(app, version);
      if (!again) return Reply(c, codes::kFail, again.error().Text());
      if (!again->NeedUpdate) return Reply(c, codes::kSuccess, "ok");
      if (again->Ready) {
        diff = std::move(*again);
        ready = true;
        break;
      }
    }
    if (!ready) return ReplyKey(c, "error.upgrade_program_check_fail");
  }
  // Only what the registry says is needed is installed.
  if (!diff.NeedUpdate) return Reply(c, codes::kSuccess, "ok");
  if (auto st = deps_.install(diff, app, version); !st) return Reply(c, codes::kFail, st.error().Text());
  Reply(c, codes::kSuccess, "ok");
}

void AppRoutes::manualDownloadRootFS(web::Context& c) {
  const std::string p = sutils::RootPath(kManualRootfsPackage);
  std::string url = c.Query("url");
  std::string renew = c.Query("renew");
  if (renew == "true" || renew == "1") {
    std::error_code ec;
    fs::remove(p, ec);
    fs::remove(p + "ok", ec);
  }
  std::lock_guard lock(mu_);  // a check and the creation of P in one step
  if (Exists(p + "ok")) return Reply(c, codes::kSuccess, "ok");
  if (Exists(p)) return ReplyKey(c, "error.upgrade_pkg_downloading");
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::printf("%s\n", std::strerror(errno));
    std::fflush(stdout);
    return Reply(c, codes::kSuccess, "ok");
  }
  tasks_.Go([this, fd, url, p](std::stop_token stop) {
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    if (auto st = deps_.fetch(url, fd, stop); !st) {
      // P stays: the route answers "being downloaded" until it is called with renew.
      Logf("manual fetch of the root file system failed: {}", st.error().Text());
      return;
    }
    if (::fsync(fd) != 0 || ::rename(p.c_str(), (p + "ok").c_str()) != 0) {
      Logf("下载文件失败,请稍后再试:{}", std::strerror(errno));
    }
  });
  Reply(c, codes::kSuccess, "ok");
}

void AppRoutes::manualExecUpgradeRootFS(web::Context& c) {
  const std::string p = sutils::RootPath(kManualRootfsPackage);
  std::lock_guard lock(mu_);
  if (Exists(p)) return ReplyKey(c, "error.upgrade_pkg_downloading");
  if (!Exists(p + "ok")) return ReplyKey(c, "error.upgrade_pkg_not_ready");
  if (Exists(p + "install")) return Reply(c, codes::kSuccess, "ok");
  int fd = ::open((p + "install").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ReplyKey(c, "error.install_fail");
  ::close(fd);
  tasks_.Go([this, p](std::stop_token) {
    // The marker lasts as long as the unpacking, whatever its end.
    struct Unmark {
      std::string marker;
      ~Unmark() {
        std::error_code ec;
        fs::remove(marker, ec);
      }
    } unmark{p + "install"};
    std::error_code ec;
    fs::create_directories(fs::path(sutils::RootPath(kModeFileCopy)).parent_path(), ec);
    (void)sutils::RunCmd(sutils::Cmd(
        "cp", {"-f", sutils::RootPath(osentity::kModeFile), sutils::RootPath(kModeFileCopy)}));
    if (auto st = deps_.install_rootfs(p + "ok"); !st) {
      std::printf("[%s]升级安装失败:%s\n", (p + "ok").c_str(), st.error().Text().c_str());
      std::fflush(stdout);
    }
  });
  Reply(c, codes::kSuccess, "ok");
}

}  // namespace tvl::kup::server
