/*
 * Serves the HTTP routes that look for an update, download its package, install it and restart the
 * service. A check yields a DiffCheck whose HashMD5 names the package path; a finished download is
 * that path plus "ok", an install in progress is marked by the path plus "install", and these
 * suffixes carry state from one request to the next. Long work runs in tasks_, while atomic flags
 * keep one download, one build wait and one install of a kind running at a time. A normal run is
 * updateCheck, preDownload until it reports ready, then execUpdate; ensureKUPUpgraded does all
 * steps for the kup module in one request.
 */
#include "tarveapt/server/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/concurrent/sleep.h"
#include "common/osentity/version.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "tarveapt/handler/version_check.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/install/install.h"
#include "tarveapt/notify/notify.h"
#include "tarveapt/tarvelle/registry.h"
#include "tarveapt/utils/log.h"

namespace tvl::kup::server {

namespace fs = std::filesystem;
using tarvelle::DiffCheck;
using utils::Logf;

namespace {

constexpr auto kBuildTick = std::chrono::seconds(5);
// The divisor 5 repeats kBuildTick by hand, so change both together: 1800 s / 5 s = 360 waits.
constexpr int kBuildTicks = 30 * 60 / 5;  // 30 min
constexpr auto kKupTick = std::chrono::seconds(2);
// Tied to kKupTick in the same way: 300 s / 2 s = 150 waits.
constexpr int kKupTicks = 300 / 2;  // 300 s

// The HTTP status is 200 even for failures; clients tell the outcome from the code field. Without
// a data argument the field is sent as JSON null.
void Reply(web::Context& c, std::string_view code, std::string_view msg, nlohmann::json data = nullptr) {
  c.JSON(200, {{"code", code}, {"data", std::move(data)}, {"msg", msg}});
}
// A catalogue key answered in the request's language.
void ReplyKey(web::Context& c, std::string_view code, const char* key) {
  c.JSON(200, nlohmann::json(restjson::ErrorResJsonWithError(c, I18nError(code, key))));
}

// The error_code overload keeps a filesystem error from throwing; such an error reads as "does not
// exist".
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
// A path that is already gone is no error, and other failures are dropped, so callers can use this
// for cleanup without checking first.
void RemoveAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}
// Gives the directory that holds the package and its suffixed siblings: "/d/m/abc" becomes "/d/m".
// Removing it discards the partial file, the "ok" file and the "install" marker together.
std::string Folder(const std::string& package) { return fs::path(package).parent_path().string(); }
bool PlainName(const std::string& s) { return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos; }

// Writes `text` as the whole file with exactly `mode`.
bool WriteWithMode(const std::string& path, const std::string& text, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last path element is a symlink, and O_TRUNC drops
  // earlier content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // The umask can narrow the mode given to open, and an existing file keeps its old mode, so
  // fchmod sets it explicitly. A short write counts as failure.
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the expression so that the descriptor is released even when ok is already
  // false.
  return ::close(fd) == 0 && ok;
}

int Level(const DiffCheck& d) { return install::InstallLevel(d.Requires); }
bool IncludesKup(const DiffCheck& d) {
  return std::any_of(d.Requires.begin(), d.Requires.end(), [](const auto& m) { return m.Name == tarvelle::kModuleKup; });
}

}  // namespace

// Binds the outside effects to their real implementations; the routes reach checks, fetch,
// install, systemctl, notices and sleep through this struct alone, so another set of functions can
// replace them.
UpdateDeps DefaultUpdateDeps(std::string instance_token) {
  UpdateDeps d;
  d.check_rootfs = handler::CheckRootfsVersion;
  d.check_tarvelle = handler::CheckTarvelleVersion;
  d.diff = [](const std::string& m, const std::string& s) { return tarvelle::Diff(m, s); };
  d.fetch = [](std::stop_token t, const std::string& m, const std::string& s, const std::string& p) {
    return tarvelle::GetDiffZipFile(std::move(t), m, s, p);
  };
  d.install = [](const DiffCheck& diff, const std::string& pkg) {
    return install::DoInstallWithRequires(diff, pkg, "");
  };
  // The result is dropped, so a failed or timed-out systemctl call does not stop the caller's next
  // step.
  d.systemctl = [](const std::vector<std::string>& args) {
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", args), std::chrono::seconds(30)));
  };
  d.notify = [](const osentity::NotifyData& n) { notify::PublishNotifyToAll(n, true); };
  d.sleep = concurrent::SleepFor;
  d.instance_token = std::move(instance_token);
  return d;
}

UpdateRoutes::UpdateRoutes(UpdateDeps deps) : deps_(std::move(deps)) {}

// Tasks capture this, so they have to end before the members go away. Stop is requested first to
// wake sleeping waits and end the fetch, and Wait comes last, outside download_mu_, because
// DownloadTask takes that mutex in forget and would otherwise block.
UpdateRoutes::~UpdateRoutes() {
  tasks_.RequestStop();
  {
    std::lock_guard lock(download_mu_);
    if (download_cancel_) download_cancel_->request_stop();
  }
  tasks_.Wait();
}

bool UpdateRoutes::Busy() const { return tasks_.Busy(); }

// The handlers capture this, so the object must outlive the group's use of them.
void UpdateRoutes::Register(web::RouteGroup& g) {
  g.POST("/tarvelle/update/check", [this](web::Context& c) { updateCheck(c); });
  g.POST("/tarvelle/pre/download", [this](web::Context& c) { preDownload(c); });
  g.POST("/tarvelle/pre/download/pause", [this](web::Context& c) { preDownloadPause(c); });
  g.POST("/tarvelle/pre/download/cancel", [this](web::Context& c) { preDownloadCancel(c); });
  g.POST("/tarvelle/exec/update", [this](web::Context& c) { execUpdate(c); });
  g.GET("/tarvelle/installing", [this](web::Context& c) { isInstalling(c); });
  g.POST("/upgrade", [this](web::Context& c) { ensureKUPUpgraded(c); });
}

// Turns an update type into module, local version, package path and diff. An empty out.diff is the
// failure signal, with code and msg then filled in; callers test diff before using the other
// fields. "major" and "minor" need a pending update to succeed, while a plain module name succeeds
// without one and leaves NeedUpdate to the caller.
PreCheck UpdateRoutes::doPreDownloadCheck(const std::string& type) {
  PreCheck out;
  auto finish = [&](Result<DiffCheck> r, const std::string& folder, bool need_update_required) {
    if (!r) {
      out.code = codes::kFail;
      out.msg = r.error().Text();
      return;
    }
    if (need_update_required && !r->NeedUpdate) {
      out.code = codes::kFail;
      out.msg = i18n::TrDefault("error.no_upgrade_required");
      return;
    }
    // Built before the move on the next statement, which empties r's strings.
    out.package = sutils::RootPath(folder) + "/" + r->HashMD5;
    out.diff = std::move(*r);
  };
  if (type == "major") {
    out.module = std::string(tarvelle::kModuleRootfs);
    out.src_version = osentity::GetTarvelleVersion().Device;
    finish(deps_.check_rootfs(), kRootfsPreDownloadDir, true);
  } else if (type == "minor") {
    auto v = osentity::GetTarvelleVersion();
    out.module = std::string(tarvelle::kModuleTarvelle);
    out.src_version = v.Tarvelle + "." + v.MinorVersionBuild;
    finish(deps_.check_tarvelle(), std::string(kModulePreDownloadDir) + "/" + out.module, true);
  } else if (!PlainName(type)) {
    // The module name names its package folder: only a single path element.
    out.code = codes::kFail;
    out.msg = kMsgUpdateTypeError;
  } else {
    out.module = type;
    auto v = osentity::ReadVersion(type);
    // A version that can't be read, or is empty, is replaced so that the diff still gets a source
    // version.
    out.src_version = v && !v->empty() ? *v : kUnknownVersion;
    finish(deps_.diff(out.module, out.src_version), std::string(kModulePreDownloadDir) + "/" + out.module, false);
  }
  return out;
}

// Answers with a code and message and starts at most one background download. A complete file of
// the right size gives kUpgradeReady, the state execUpdate needs; a fresh start gives kSuccess.
std::pair<std::string, std::string> UpdateRoutes::doPreDownload(const std::string& package, const DiffCheck& diff,
                                                                const std::string& module, const std::string& src) {
  const std::string complete = package + "ok";
  if (downloading_.load()) return {std::string(codes::kFail), i18n::TrDefault("error.upgrade_pkg_downloading")};
  if (Exists(complete)) {
    std::error_code ec;
    auto size = fs::file_size(complete, ec);
    // With diff.Size 1000, an "ok" file of 1000 bytes is ready. One of 900 bytes, or one whose
    // size can't be read, has its folder deleted, so a later request begins a new download.
    if (!ec && static_cast<int64_t>(size) == diff.Size) {
      return {std::string(codes::kUpgradeReady), i18n::TrDefault("error.upgrade_pkg_ready")};
    }
    RemoveAll(Folder(package));
    return {std::string(codes::kUpgradeBusy), i18n::TrDefault("error.upgrade_pkg_err")};
  }
  bool expected = false;
  // The load above is just an early answer. This exchange decides between requests that both saw
  // false: one wins and the other is told a download is running.
  if (!downloading_.compare_exchange_strong(expected, true)) {
    return {std::string(codes::kFail), i18n::TrDefault("error.upgrade_pkg_downloading")};
  }
  // The cancel handle exists before the answer, so a pause right after it finds it.
  std::stop_source cancel;
  {
    std::lock_guard lock(download_mu_);
    download_cancel_ = cancel;
    download_folder_ = Folder(package);
  }
  // The strings are copied because the task outlives the request. Copies of cancel share one stop
  // state, so a stop through download_cancel_ reaches the task's token.
  tasks_.Go([this, package, module, src, cancel](std::stop_token) { DownloadTask(package, module, src, cancel); });
  return {std::string(codes::kSuccess), kMsgStartDownloading};
}

void UpdateRoutes::DownloadTask(std::string package, std::string module, std::string src,
                                std::stop_source cancel) {
  // Releases downloading_ on each return path; without it a failed download would block later
  // ones.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{downloading_};
  // The routes' end cancels the download too.
  std::stop_callback on_end(tasks_.Token(), [cancel]() mutable { cancel.request_stop(); });
  auto forget = [&] {
    std::lock_guard lock(download_mu_);
    // The comparison checks for the same shared stop state, so the task drops its own handle and
    // not one stored by a different download.
    if (download_cancel_ && *download_cancel_ == cancel) download_cancel_.reset();
  };
  std::error_code ec;
  fs::create_directories(Folder(package), ec);
  // Creating the empty file up front also tests that the folder is usable, since the error from
  // create_directories is not looked at. While the file exists, execUpdate can answer
  // "downloading" instead of "not ready".
  if (!WriteWithMode(package, "", 0664)) {
    Logf("下载文件失败,请稍后再试:{}: {}", package, std::strerror(errno));
    RemoveAll(Folder(package));
    forget();
    return;
  }
  auto st = deps_.fetch(cancel.get_token(), module, src, package);
  // Dropped before the result is handled, so a pause arriving from here on finds no handle and
  // sends no notice.
  forget();
  if (!st) {
    if (cancel.stop_requested()) return;  // paused or cancelled: the files stay
    Logf("下载文件失败,请稍后再试:{}", st.error().Text());
    RemoveAll(Folder(package));
    return;
  }
  // The "ok" name appears only after a successful fetch, which lets other requests take its
  // presence as the sign of a finished transfer. Source and target share a directory, so this is a
  // plain rename without copying.
  fs::rename(package, package + "ok", ec);
  if (ec) {
    Logf("下载文件失败,请稍后再试:{}", ec.message());
    RemoveAll(Folder(package));
  }
}

void UpdateRoutes::updateCheck(web::Context& c) {
  const std::string type = c.Query("type");
  // A placeholder, as both accepted types overwrite it and other types return early.
  Result<DiffCheck> r = Err("");
  std::string folder;
  if (type == "major") {
    r = deps_.check_rootfs();
    folder = kRootfsPreDownloadDir;
  } else if (type == "minor") {
    r = deps_.check_tarvelle();
    folder = std::string(kModulePreDownloadDir) + "/" + std::string(tarvelle::kModuleTarvelle);
  } else {
    Reply(c, codes::kFail, kMsgUpdateTypeError);
    return;
  }
  if (!r) {
    Reply(c, codes::kFail, r.error().Text());
    return;
  }
  auto v = osentity::GetTarvelleVersion();
  UpdateCheck out;
  out.UpdateFlag = r->NeedUpdate;
  out.UpdateSize = r->Size;
  out.LocalVersion = v.Tarvelle;
  out.LocalBuild = v.MinorVersionBuild;
  // Without a pending update the local version is reported as the latest, so clients can show both
  // fields without a special case.
  out.LatestVersion = r->NeedUpdate ? r->ModuleLatestVersion : v.Tarvelle;
  out.LatestBuild = r->NeedUpdate ? r->ModuleLatestBuild : v.MinorVersionBuild;
  out.UpdateMsg = r->NeedUpdate ? r->UpdateInfo : "";
  // One flag covers all modules, so a download of another module shows up here too. It is tested
  // before the file, and Status keeps its default if neither applies.
  if (downloading_.load()) {
    out.Status = kDownloading;
  } else if (Exists(sutils::RootPath(folder) + "/" + r->HashMD5 + "ok")) {
    out.Status = kPackageComplete;
  }
  auto kup = doPreDownloadCheck(std::string(tarvelle::kModuleKup));
  // A failed kup check reads as "no update" and does not spoil the answer for the requested type.
  out.KupNeedUpdate = kup.diff && kup.diff->NeedUpdate;
  Reply(c, codes::kSuccess, "ok", nlohmann::json(out));
}

// Starts the download at once if the package is Ready. Otherwise it answers busy, and with
// autoDownload set to "true" or "1" leaves a task behind that polls until the package is built.
void UpdateRoutes::preDownload(web::Context& c) {
  if (waiting_build_.load()) {
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_downloading");
    return;
  }
  const std::string type = c.Query("type");
  const std::string auto_text = c.Query("autoDownload", "false");
  const bool auto_download = auto_text == "true" || auto_text == "1";
  auto pre = doPreDownloadCheck(type);
  if (!pre.diff) {
    Reply(c, pre.code, pre.msg);
    return;
  }
  if (pre.diff->Ready) {
    auto [code, msg] = doPreDownload(pre.package, *pre.diff, pre.module, pre.src_version);
    Reply(c, code, msg);
    return;
  }
  if (!auto_download) {
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_building");
    return;
  }
  bool expected = false;
  if (!waiting_build_.compare_exchange_strong(expected, true)) {
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_downloading");
    return;
  }
  // waiting_build_ stays set until this task ends, so preDownload answers busy for other types as
  // well during the wait. type is copied since the request is gone by then.
  tasks_.Go([this, type](std::stop_token stop) {
    struct Clear {
      std::atomic<bool>& f;
      ~Clear() { f.store(false); }
    } clear{waiting_build_};
    for (int tick = 0; tick < kBuildTicks; ++tick) {
      // A false return means the wait was broken off, as on shutdown. Sleeping comes first because
      // the check just above has already found the package not ready.
      if (!deps_.sleep(kBuildTick, stop)) return;
      auto again = doPreDownloadCheck(type);
      if (!again.diff) return;
      if (again.diff->Ready) {
        (void)doPreDownload(again.package, *again.diff, again.module, again.src_version);
        return;
      }
    }
  });
  ReplyKey(c, codes::kUpgradeBusy, "error.auto_upgrade_pkg_building");
}

// Returns true only if a running download was told to stop. The handle is reset here, so a second
// pause or cancel does nothing and sends no second notice. The folder is copied under the lock, as
// the next download overwrites download_folder_.
bool UpdateRoutes::StopDownload(const char* title, const char* content, std::string* folder) {
  if (!downloading_.load()) return false;
  std::lock_guard lock(download_mu_);
  if (!download_cancel_) return false;
  download_cancel_->request_stop();
  download_cancel_.reset();
  if (folder) *folder = download_folder_;
  deps_.notify(notify::NewNotice(i18n::TrDefault(title), i18n::TrDefault(content)));
  return true;
}

// Answers success even when nothing was running, so repeating the call is harmless to the client.
void UpdateRoutes::preDownloadPause(web::Context& c) {
  StopDownload("message.upgrade_pkg_download_pause_title", "message.upgrade_pkg_download_pause_content", nullptr);
  Reply(c, codes::kSuccess, "ok");
}

void UpdateRoutes::preDownloadCancel(web::Context& c) {
  std::string folder;
  if (StopDownload("message.upgrade_pkg_download_cancel_title", "message.upgrade_pkg_download_cancel_content",
                   &folder)) {
    // The cancelled download's own folder; another module's package stays.
    RemoveAll(folder);
  }
  Reply(c, codes::kSuccess, "ok");
}

// Checks the finished package again, claims installing_, writes the marker and leaves the
// installation to InstallTask. The reply "ok" therefore means started, not installed; clients
// follow progress through isInstalling.
void UpdateRoutes::execUpdate(web::Context& c) {
  if (kup_installing_.load()) {
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_downloading");
    return;
  }
  const std::string type = c.Query("type");
  Result<DiffCheck> r = Err("");
  std::string folder;
  if (type == "major") {
    r = deps_.check_rootfs();
    // With nothing to do, "major" answers success while "minor" below answers kFail, so clients
    // see different codes for the same state.
    if (r && !r->NeedUpdate) {
      Reply(c, codes::kSuccess, "ok");
      return;
    }
    folder = kRootfsPreDownloadDir;
  } else if (type == "minor") {
    r = deps_.check_tarvelle();
    if (r && !r->NeedUpdate) {
      ReplyKey(c, codes::kFail, "error.no_upgrade_required");
      return;
    }
    folder = std::string(kModulePreDownloadDir) + "/" + std::string(tarvelle::kModuleTarvelle);
  } else {
    Reply(c, codes::kFail, kMsgUpdateTypeError);
    return;
  }
  if (!r) {
    Reply(c, codes::kFail, r.error().Text());
    return;
  }
  const std::string package = sutils::RootPath(folder) + "/" + r->HashMD5;
  const std::string complete = package + "ok";
  const std::string marker = package + "install";
  if (downloading_.load()) {
    // A live download keeps its flag; only its own task clears it.
    ReplyKey(c, codes::kFail, Exists(package) ? "error.upgrade_pkg_downloading" : "error.upgrade_pkg_not_ready");
    return;
  }
  if (!Exists(complete)) {
    ReplyKey(c, codes::kFail, "error.upgrade_pkg_not_ready");
    return;
  }
  std::error_code ec;
  auto size = fs::file_size(complete, ec);
  // The size is compared with a fresh check, so a damaged file never reaches the installer; its
  // whole folder goes and the client must download again.
  if (ec || static_cast<int64_t>(size) != r->Size) {
    RemoveAll(sutils::RootPath(folder));
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_err");
    return;
  }
  // A marker blocks only if it holds this object's instance_token. One with other text, such as a
  // leftover from a run with a different token, is ignored and overwritten below.
  if (auto m = sutils::ReadFile(marker); m && sutils::TrimSpace(*m) == deps_.instance_token) {
    ReplyKey(c, codes::kFail, "error.upgrade_pkg_installing");
    return;
  }
  bool expected = false;
  if (!installing_.compare_exchange_strong(expected, true)) {
    ReplyKey(c, codes::kFail, "error.upgrade_pkg_installing");
    return;
  }
  if (!WriteWithMode(marker, deps_.instance_token, 0600)) {
    // The task that normally clears the flag has not started, so it must be reset by hand here or
    // later installs would be refused.
    installing_.store(false);
    RemoveAll(sutils::RootPath(folder));
    ReplyKey(c, codes::kFail, "error.install_fail");
    return;
  }
  tasks_.Go([this, diff = *r, package](std::stop_token) { InstallTask(diff, package, false); });
  Reply(c, codes::kSuccess, "ok");
}

// Shared by both install routes; self selects which flag is released and where a failure is
// written. The caller has already set that flag, and it stays set until cleanup and restarts are
// done.
void UpdateRoutes::InstallTask(DiffCheck diff, std::string package, bool self) {
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{self ? kup_installing_ : installing_};
  const int level = Level(diff);
  const bool includes_kup = IncludesKup(diff);
  // A failure is reported but does not return: the marker and package are removed either way, so
  // another try needs a new download.
  if (auto st = deps_.install(diff, package + "ok"); !st) {
    if (self) {
      std::printf("升级安装失败:%s\n", st.error().Text().c_str());
      std::fflush(stdout);
    } else {
      Logf("升级安装失败:{}", st.error().Text());
    }
  }
  RemoveAll(package + "install");
  RemoveAll(Folder(package));
  if (level == 2) deps_.systemctl({"restart", "kup"});
  if (includes_kup) {
    // systemd has to reread its unit files before the restart, or it would start the service from
    // the definitions it loaded earlier.
    deps_.systemctl({"daemon-reload"});
    deps_.systemctl({"restart", "kup"});
  }
}

void UpdateRoutes::isInstalling(web::Context& c) {
  Reply(c, codes::kSuccess, "ok", installing_.load() || kup_installing_.load());
}

// Unlike preDownload, this waits for the build and fetches within the request, so the client may
// wait minutes for an answer; just the install runs in the background. kup_checking_ keeps a
// second request from working in the same folder meanwhile.
void UpdateRoutes::ensureKUPUpgraded(web::Context& c) {
  if (kup_installing_.load()) {
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_downloading");
    return;
  }
  bool expected = false;
  if (!kup_checking_.compare_exchange_strong(expected, true)) {
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_downloading");
    return;
  }
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{kup_checking_};
  if (installing_.load()) {
    ReplyKey(c, codes::kUpgradeBusy, "error.upgrade_pkg_installing");
    return;
  }
  auto pre = doPreDownloadCheck(std::string(tarvelle::kModuleKup));
  for (int tick = 0;; ++tick) {
    if (!pre.diff) {
      ReplyKey(c, codes::kFail, "error.upgrade_program_check_fail");
      return;
    }
    if (!pre.diff->NeedUpdate) {
      Reply(c, codes::kSuccess, "ok");
      return;
    }
    if (pre.diff->Ready) break;
    // The first check has tick 0, so a package that never gets ready costs 150 sleeps and 151
    // checks, about 300 s plus the time of the checks.
    if (tick >= kKupTicks || !deps_.sleep(kKupTick, tasks_.Token())) {
      ReplyKey(c, codes::kFail, "error.upgrade_program_check_fail");
      return;
    }
    pre = doPreDownloadCheck(std::string(tarvelle::kModuleKup));
  }
  const std::string folder = Folder(pre.package);
  // Starts from an empty folder, so no earlier partial or complete package is reused.
  RemoveAll(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto fail = [&](std::string_view code, const char* key) {
    RemoveAll(folder);
    ReplyKey(c, code, key);
  };
  // Uses the tasks' own token and leaves downloading_ alone, so shutdown can stop this fetch but
  // the pause and cancel routes can't.
  if (auto st = deps_.fetch(tasks_.Token(), pre.module, pre.src_version, pre.package); !st) {
    fail(codes::kUpgradeBusy, "error.download_fail");
    return;
  }
  fs::rename(pre.package, pre.package + "ok", ec);
  if (ec) {
    fail(codes::kUpgradeBusy, "error.download_fail");
    return;
  }
  auto size = fs::file_size(pre.package + "ok", ec);
  if (ec || static_cast<int64_t>(size) != pre.diff->Size) {
    fail(codes::kUpgradeBusy, "error.upgrade_pkg_err");
    return;
  }
  if (!WriteWithMode(pre.package + "install", "", 0600)) {
    fail(codes::kUpgradeBusy, "error.install_fail");
    return;
  }
  // Set before the task is queued so that isInstalling reports the install at once; InstallTask
  // clears it.
  kup_installing_.store(true);
  tasks_.Go([this, diff = *pre.diff, package = pre.package](std::stop_token) { InstallTask(diff, package, true); });
  // A successful start is answered with kUpgradeBusy; kSuccess from this route means that no
  // upgrade was needed.
  Reply(c, codes::kUpgradeBusy, kMsgUpgrading);
}

}  // namespace tvl::kup::server
