/*
 * Installs module updates and root-file-system images on the appliance, running shell scripts and
 * system programs as child processes. DiffInstall fetches a package and passes it to
 * DoInstallWithRequires, which takes the process-wide install lock and hands over to
 * InstallLocked. That method orders the modules, unpacks the package, runs the scripts, records
 * versions and picks the restart. A failure up to the end of unpacking leaves the installed
 * modules as they were; after that, modules already done stay done. Scope guards reset the LED and
 * remove temporary files on the return paths. DoInstallRootfs is a separate route that shares the
 * hooks and helpers.
 */
#include "tarveapt/install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/led/led.h"
#include "common/osentity/version.h"
#include "common/random/random.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/install/archive.h"
#include "tarveapt/notify/notify.h"
#include "tarveapt/tarvelle/registry.h"
#include "tarveapt/utils/log.h"
#include "tarveapt/utils/units.h"

namespace tvl::kup::install {

namespace fs = std::filesystem;
using tarvelle::DiffCheck;
using tarvelle::ModuleVersionBuild;
using utils::Logf;

namespace {

constexpr std::chrono::seconds kUnitWait{30};

// Guards g_hooks only for the moment of a copy or a swap, while g_install_mu is held for a whole
// install; being separate, they let hooks be read while an install runs.
std::mutex g_hooks_mu;
Hooks g_hooks;
std::mutex g_install_mu;  // one install at a time in the process

// Fills the empty members in a copy and leaves g_hooks as set. The caller uses the copy without
// the lock, so a later SetHooksForTesting does not reach an install already under way.
Hooks CurrentHooks() {
  std::lock_guard lock(g_hooks_mu);
  Hooks h = g_hooks;
  if (!h.led_updating) h.led_updating = [] { led::GetHandler().StatusUpdating(); };
  if (!h.led_normal) h.led_normal = [] { led::GetHandler().StatusNormal(); };
  if (!h.notify) h.notify = [](const osentity::NotifyData& n) { notify::PublishNotifyToAll(n, true); };
  return h;
}

std::string Root(const std::string& appliance_path) { return sutils::RootPath(appliance_path); }

// Best effort: the error code is dropped, and a path that does not exist counts as removed. This
// makes it fit for guards, which may run before the path was ever created.
void RemoveAll(const std::string& host_path) {
  std::error_code ec;
  fs::remove_all(host_path, ec);
}

osentity::NotifyData Notice(const std::string& title_key, std::vector<std::string> title_args,
                            const std::string& content_key, std::vector<std::string> content_args) {
  return notify::NewNotice(i18n::TrDefault(title_key, title_args), i18n::TrDefault(content_key, content_args));
}

// Reloads the unit files first, since the scripts of an install may have replaced them. Starting a
// unit that is already active changes nothing, so failure paths can call this whether or not the
// service was stopped. Results are ignored and each command is given at most kUnitWait.
void ensureTarvelleStart() {
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"daemon-reload"}), kUnitWait));
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"enable", utils::kTarvelleUnit}), kUnitWait));
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"start", utils::kTarvelleUnit}), kUnitWait));
}

void syncFile() {
  ::sync();
  (void)sutils::RunCmd(sutils::Cmd("sync"));
}

void LogOutput(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) Logf("│{}", line);
}

// Runs one script as `sh <path>`; a missing script is skipped.
Status tryRunShellScript(const std::string& label, const std::string& path) {
  // A path that is missing or not a regular file returns success, which is what makes every script
  // of a module optional.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Logf("│⏩{}脚本未找到,跳过执行", label);
    return {};
  }
  if (::chmod(path.c_str(), 0755) != 0) return Err(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  auto out = sutils::RunCmdWithRes(sutils::Cmd("sh", {path}));
  if (!out.ok()) {
    Logf("│❌{}执行异常:", label);
    LogOutput(out.out);
    LogOutput(out.err);
    // Standard error is preferred as the reason, with the runner's own error text when the script
    // wrote none. Trailing line ends are cut so the text can be embedded: a failing install script
    // that prints "broken disk" gives "[install] install.sh: broken disk".
    std::string detail = out.err.empty() ? out.status.error().Text() : out.err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Err(fmt::format("{} {}: {}", label, fs::path(path).filename().string(), detail));
  }
  Logf("│✅{}执行成功", label);
  return {};
}

std::string ModuleDir(const std::string& module) { return Root(std::string(kKupModuleDir) + "/" + module); }

// Module names become folder names: only single path elements.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Runs a script kept by an earlier install. The result is dropped on purpose of the flow: a
// failing uninstall script is logged but does not stop the update.
void doKeptScript(const std::string& label, const std::string& module, const char* script) {
  if (!PlainName(module)) {
    Logf("│⏩{}脚本未找到,跳过执行", label);
    return;
  }
  (void)tryRunShellScript(label, ModuleDir(module) + "/" + script);
}

void doUninstall(const std::string& label, const std::string& module) { doKeptScript(label, module, "uninstall.sh"); }
void doUpgradeUninstall(const std::string& label, const std::string& module) {
  doKeptScript(label, module, "upgrade-uninstall.sh");
}

// Keeps the new archive's uninstall scripts in the module's folder (and nothing else).
void parseUninstallScript(const std::string& unit_dir, const std::string& module) {
  if (!PlainName(module)) return;
  std::string dir = ModuleDir(module);
  // Deletes the whole folder, including the upgrade-uninstall script of the previous version and
  // the module's version file. So doUpgradeUninstall has to run before this, and
  // WriteModuleVersion after it.
  RemoveAll(dir);
  for (const char* script : {"uninstall.sh", "upgrade-uninstall.sh"}) {
    std::string from = unit_dir + "/" + script;
    struct stat st{};
    if (::stat(from.c_str(), &st) != 0) continue;
    std::error_code ec;
    // Made only once a script is found, so a module without uninstall scripts gets no folder here.
    // The move goes through mv because it also works between file systems, where a plain rename
    // fails.
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
    (void)sutils::RunCmd(sutils::Cmd("mv", {from, dir + "/" + script}));
  }
}

// The root file system records its version alone, and the main system splits version and build
// over two files, taking the build from the release and not from the module. Other modules get one
// joined string: version "2.0.0" with build "0001" is written as "2.0.0.0001".
void WriteModuleVersion(const DiffCheck& diff, const ModuleVersionBuild& m) {
  if (m.Name == tarvelle::kModuleRootfs) {
    (void)osentity::WriteVersionByPath(kRootfsVersionPath, m.Version);
  } else if (m.Name == tarvelle::kModuleTarvelle) {
    (void)osentity::WriteVersionByPath(kTarvelleVersionPath, m.Version);
    (void)osentity::WriteVersionByPath(kTarvelleVersionBuildPath, diff.ModuleLatestBuild);
  } else if (PlainName(m.Name)) {
    (void)osentity::WriteVersion(m.Name, m.Version + "." + m.LatestVersionBuild);
  }
}

// Runs f when the scope ends, on whichever return. It must not be copied, or f would run twice,
// and f must not throw, since it is called from a destructor.
struct Guard {
  std::function<void()> f;
  ~Guard() {
    if (f) f();
  }
};

Status InstallLocked(const DiffCheck& diff, const std::string& zip_path, const std::string& app_name) {
  // True only when the update consists of this one module. It then sends no notices and leaves the
  // update marker file in place.
  const bool self_update = diff.Requires.size() == 1 && diff.Requires[0].Name == tarvelle::kModuleKup;
  Hooks hooks = CurrentHooks();

  if (!app_name.empty()) {
    auto n = Notice("message.app_installing", {app_name}, "message.app_installing_content",
                    {app_name, diff.ModuleLatestVersion, diff.ModuleLatestBuild});
    // Sent on a background task so that a slow notice does not delay the install. Hooks and notice
    // are captured by value because the task may outlive this call.
    concurrent::SafeGo([hooks, n] { hooks.notify(n); });
  } else if (!self_update) {
    auto n = Notice("message.upgrading_title", {}, "message.upgrading_content",
                    {diff.ModuleLatestVersion, diff.ModuleLatestBuild});
    concurrent::SafeGo([hooks, n] { hooks.notify(n); });
  }

  hooks.led_updating();
  // Guards run in reverse order of declaration: the work folder is removed first, then the LED
  // goes back to normal.
  Guard led{[&] { hooks.led_normal(); }};

  const int level = InstallLevel(diff.Requires);
  // At level 1 the service keeps running throughout. Above it, the service is stopped here, so
  // each later return path has to account for it.
  if (level > 1) {
    Logf("关闭tarvelle服务");
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"stop", utils::kTarvelleUnit}), kUnitWait));
  }
  auto restart_on_failure = [&] {
    if (level > 1) ensureTarvelleStart();
  };

  // Sorted before anything is unpacked, so a cycle of requirements ends the install without
  // touching the disk.
  auto order = SortRequireInstallOrder(diff.Requires);
  if (!order) {
    Logf("安装顺序错误:{}", order.error().Text());
    restart_on_failure();
    return Err(order.error());
  }

  Logf("开始解压差分包");
  std::string temp = Root(kKupTempDir);
  std::error_code ec;
  fs::create_directories(temp, ec);
  const std::string work = temp + "/" + random::NewUUID() + kInstallSuffix;
  Guard cleanup{[&] { RemoveAll(work); }};

  Checksums sums;
  // Keys must equal the archive names inside the package: module 12 is looked up as "12.tar.gz".
  for (const auto& m : diff.Requires) {
    // A module without a checksum stays in the table with an empty one: its archive
    // is then refused rather than unpacked unverified.
    sums[std::to_string(m.ModuleID) + ".tar.gz"] = m.Hash;
  }
  // Comes before the first uninstall script, so a refused package leaves the present modules in
  // place.
  if (auto st = unzipTarGz(sums, zip_path, work); !st) {
    Logf("解压失败:{}", st.error().Text());
    ensureTarvelleStart();
    return st;
  }
  Logf("解压完成,开始安装");

  for (const auto& m : diff.RemovedRequires) {
    Logf("┌───────开始执行[uninstall]脚本,[{}]──────────────", m.Name);
    doUninstall("[uninstall]", m.Name);
    Logf("└───────完成执行[uninstall]脚本,[{}]──────────────", m.Name);
  }

  std::map<int64_t, const ModuleVersionBuild*> by_id;
  for (const auto& m : diff.Requires) by_id.emplace(m.ModuleID, &m);
  std::set<int64_t> installed;
  // Writes versions only for modules whose scripts were run through. It serves both the failure
  // path and the normal end, so modules finished before a failure keep their new version on
  // record.
  auto write_installed_versions = [&] {
    for (const auto& m : diff.Requires) {
      if (installed.contains(m.ModuleID)) WriteModuleVersion(diff, m);
    }
  };

  for (const auto& u : *order) {
    const std::string unit_dir = work + "/" + u.FileName;
    Logf("┌───────开始安装[{}]-[{}]──────────────", u.ModuleName, u.FileName);
    Logf("│开始执行[upgrade-uninstall]脚本,[{}]", u.ModuleName);
    doUpgradeUninstall("[upgrade-uninstall]", u.ModuleName);
    Logf("│完成执行[upgrade-uninstall]脚本,[{}]", u.ModuleName);
    Logf("│开始预存[uninstall]相关脚本,[{}]", u.ModuleName);
    parseUninstallScript(unit_dir, u.ModuleName);
    Logf("│完成预存[uninstall]相关脚本,[{}]", u.ModuleName);
    for (const char* step : {"pre-install", "install", "post-install"}) {
      const std::string label = fmt::format("[{}]", step);
      Logf("│开始执行{}脚本,[{}]-[{}]", label, u.ModuleName, u.FileName);
      auto st = tryRunShellScript(label, unit_dir + "/" + step + ".sh");
      Logf("│完成执行{}脚本,[{}]-[{}]", label, u.ModuleName, u.FileName);
      // A failing post-install script is only logged, and the module still counts as installed.
      // The other two steps end the install, before the module is added to `installed`.
      if (!st && std::string_view(step) != "post-install") {
        Logf("└────────安装失败[{}]-[{}]:{}", u.ModuleName, u.FileName, st.error().Text());
        write_installed_versions();
        syncFile();
        ensureTarvelleStart();
        return Err(Error(fmt::format("module {}: {}", u.ModuleName, st.error().Text())));
      }
    }
    syncFile();
    installed.insert(u.ModuleId);
    Logf("└────────完成安装[{}]-[{}]──────────────", u.ModuleName, u.FileName);
  }

  write_installed_versions();

  if (!app_name.empty()) {
    hooks.notify(Notice("message.app_upgrade_completed_title", {app_name}, "message.app_upgrade_completed_content",
                        {app_name, diff.ModuleLatestVersion, diff.ModuleLatestBuild}));
  } else if (!self_update) {
    RemoveAll(Root(kUpdateNotifyPath));
  }
  // Flushes the version files and the marker's removal before the steps below, which may replace
  // the system or reboot it.
  syncFile();

  const std::string image = Root(kUpdateImagePath);
  // Checked before the level, so an image left by a script wins over the restart or reboot the
  // modules asked for.
  if (fs::exists(image, ec)) {
    hooks.notify(Notice("message.upgrading_title", {}, "message.upgrading_ota_content", {}));
    (void)sutils::RunCmd(sutils::Cmd("update", {"ota", image}));
    return {};
  }
  if (level == 2) {
    std::fputs("重启tarvelle服务\n", stdout);
    std::fflush(stdout);
    ensureTarvelleStart();
  } else if (level == 3) {
    utils::Reboot();
  } else if (level > 3) {
    // No restart of its own is defined above a reboot: the main service, stopped for
    // the install, is started again.
    ensureTarvelleStart();
  }
  return {};
}

}  // namespace

void SetHooksForTesting(Hooks h) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(h);
}

int InstallLevel(const std::vector<ModuleVersionBuild>& mods) {
  // Starting at 1 lifts an empty list or a level of 0 to 1; levels 2, 3 and 1 give 3.
  int level = 1;
  for (const auto& m : mods) level = std::max(level, m.RestartLevel);
  return level;
}

Result<std::vector<InstallUnit>> SortRequireInstallOrder(const std::vector<ModuleVersionBuild>& mods) {
  // The insertion order: each module just before the first placed module it requires.
  std::vector<size_t> l;
  for (size_t i = 0; i < mods.size(); ++i) {
    // Taken anew in each round, because inserting into the vector invalidates older iterators. A
    // module without a placed requirement goes to the end.
    auto pos = l.end();
    if (!mods[i].Requires.empty()) {
      pos = std::find_if(l.begin(), l.end(), [&](size_t j) {
        return std::any_of(mods[i].Requires.begin(), mods[i].Requires.end(),
                           [&](const auto& r) { return r.RequireModuleID == mods[j].ModuleID; });
      });
    }
    l.insert(pos, i);
  }
  // The list so far has requirers ahead of what they require, so it is turned round. With 10, 11
  // (needs 12) and 12 (needs 10) it grows to 12, 10, 11 and becomes 11, 10, 12. The loop below
  // then yields 10, 12, 11.
  std::reverse(l.begin(), l.end());

  // Place modules in that order of preference, each once all it requires is placed.
  std::set<int64_t> in_update;
  for (const auto& m : mods) in_update.insert(m.ModuleID);
  std::vector<InstallUnit> out;
  std::set<int64_t> placed;
  std::vector<bool> done(mods.size(), false);
  while (out.size() < mods.size()) {
    bool progress = false;
    for (size_t i : l) {
      if (done[i]) continue;
      bool ready = std::all_of(mods[i].Requires.begin(), mods[i].Requires.end(), [&](const auto& r) {
        return !in_update.contains(r.RequireModuleID) || placed.contains(r.RequireModuleID);
      });
      if (!ready) continue;
      done[i] = true;
      placed.insert(mods[i].ModuleID);
      out.push_back({mods[i].ModuleID, mods[i].Name, std::to_string(mods[i].ModuleID) + ".tar.gz" + kInstallSuffix});
      progress = true;
      // Starts again from the front after each placement, so a module that was skipped earlier
      // goes in as soon as its requirements are met.
      break;
    }
    // A full pass without a placement means each remaining module waits for another remaining one.
    // The names listed can include modules that only depend on the cycle.
    if (!progress) {
      std::string names;
      for (size_t i = 0; i < mods.size(); ++i) {
        if (!done[i]) names += (names.empty() ? "" : ", ") + mods[i].Name;
      }
      return Err(fmt::format("module requirements form a cycle: {}", names));
    }
  }
  return out;
}

Status DoInstallWithRequires(const DiffCheck& diff, const std::string& zip_path, const std::string& app_name) {
  // Does not wait: a second caller is refused at once. The lock is held until the install has
  // returned, including its restart step.
  std::unique_lock lock(g_install_mu, std::try_to_lock);
  if (!lock.owns_lock()) return Err(I18nError(codes::kFail, "error.upgrade_pkg_installing"));
  return InstallLocked(diff, zip_path, app_name);
}

Status DiffInstall(const DiffCheck& diff, const std::string& module, const std::string& src_version,
                   const std::string& app_name) {
  std::string temp = Root(kKupTempDir);
  std::error_code ec;
  fs::create_directories(temp, ec);
  const std::string pkg = temp + "/" + random::NewUUID() + ".zip";
  // Also removes a partly fetched file when the download below fails.
  Guard cleanup{[&] { RemoveAll(pkg); }};
  if (auto st = tarvelle::GetDiffZipFile({}, module, src_version, pkg); !st) return st;
  return DoInstallWithRequires(diff, pkg, app_name);
}

Status DoInstallRootfs(const std::string& path) {
  Hooks hooks = CurrentHooks();
  auto n = Notice("message.upgrading_title", {}, "message.upgrading_rootfs_content", {});
  concurrent::SafeGo([hooks, n] { hooks.notify(n); });

  // Unpacked into a fresh folder first; its entries move into "/userdata" only once
  // the whole archive is out.
  const std::string userdata = Root("/userdata");
  // Placed inside "/userdata", next to the final names, so the entries can be moved by rename
  // without copying the image.
  const std::string stage = userdata + "/." + random::NewUUID() + "-rootfs";
  std::error_code ec;
  fs::create_directories(stage, ec);
  Guard cleanup{[&] { RemoveAll(stage); }};
  if (auto st = extractTarGz(path, stage); !st) return st;
  for (const auto& e : fs::directory_iterator(stage, ec)) {
    fs::path to = fs::path(userdata) / e.path().filename();
    // Clears the old entry first, because a rename cannot replace a folder that is not empty. If a
    // later rename fails, entries moved before it stay.
    RemoveAll(to.string());
    fs::rename(e.path(), to, ec);
    if (ec) return Err(fmt::format("rename {}: {}", to.string(), ec.message()));
  }
  const std::string image = Root(kUpdateImagePath);
  if (!fs::exists(image, ec)) return Err(kMsgNoImage);
  // Captures the path by value, as the task runs on after this function has returned. The pause
  // lets the caller get its answer first; the program's own result is not reported.
  concurrent::SafeGo([image] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)sutils::RunCmd(sutils::Cmd("update", {"ota", image}));
  });
  return {};
}

}  // namespace tvl::kup::install
