/*
 * Turns a command line into one action on TarveApt and returns that action's result as the exit
 * status. Run declares the subcommands, whose callbacks run during parsing and only store a
 * closure; once the whole line has parsed, `prepare` runs and then the stored closure. Install
 * works from a local package and a JSON information file, while ReInstall and Update both go
 * through InstallDiff, which asks the registry for a diff. Failures pass through Fail, which
 * writes one line to the error stream and yields 1.
 */
#include "tarveapt/kupcli/kupcli.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/daemon/daemon.h"
#include "common/osentity/version.h"
#include "common/random/random.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/web/app.h"
#include "tarveapt/handler/sysops.h"
#include "tarveapt/handler/version_check.h"
#include "tarveapt/install/install.h"
#include "tarveapt/server/service.h"
#include "tarveapt/tarvelle/records.h"
#include "tarveapt/tarvelle/registry.h"
#include "tarveapt/utils/units.h"

namespace tvl::kup::kupcli {

namespace fs = std::filesystem;
using tarvelle::DiffCheck;

namespace {

// Pause between two registry queries in InstallDiff; that loop ends when the diff is ready or a
// query fails.
constexpr auto kBuildWait = std::chrono::seconds(1);

// Takes the answer from the result of `systemctl is-enabled`, which exits non-zero for a disabled
// unit. A query that fails or exceeds 10 seconds counts as not enabled, so the restart after an
// install is skipped.
bool KupEnabled() {
  return static_cast<bool>(
      sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"is-enabled", "kup"}), std::chrono::seconds(10))));
}

}  // namespace

int TarveApt::Fail(const Error& e) {
  err_ << "error: " << e.Text() << "\n";
  err_.flush();
  return 1;
}

// The checks run in a fixed order so that each cause has its own message: package absent,
// information absent, unreadable, malformed. Run passes an empty `info` when only the package is
// given, which ends in kMsgNoInfo.
int TarveApt::Install(const std::string& package, const std::string& info) {
  std::error_code ec;
  if (!fs::exists(package, ec)) return Fail(Error(kMsgNoPackage));
  if (info.empty() || !fs::exists(info, ec)) return Fail(Error(kMsgNoInfo));
  std::ifstream in(info);
  std::stringstream text;
  // Opening a directory as a stream can succeed on Linux, hence the separate test. Copying from an
  // empty file inserts no characters and sets the fail bit, so an empty file is reported as
  // unreadable and never reaches the JSON parser.
  if (!in || !(text << in.rdbuf()) || fs::is_directory(info, ec)) return Fail(Error(kMsgInfoUnreadable));
  DiffCheck diff;
  try {
    auto j = nlohmann::json::parse(text.str());
    // Inside the try as well: valid JSON whose fields do not fit the record gets the same message
    // as broken JSON.
    tvl::jsonrec::from_json(j, diff);
  } catch (const std::exception&) {
    return Fail(Error(kMsgInfoMalformed));
  }
  if (auto st = install::DoInstallWithRequires(diff, package, ""); !st) return Fail(st.error());
  out_ << kMsgInstalled << "\n";
  return 0;
}

// Steps shared by reinstall (`force`: install whatever the registry says) and update:
// wait for the build when asked, install, restart the own unit when it is enabled.
int TarveApt::InstallDiff(const std::string& module, const std::string& src, bool force, bool wait) {
  auto r = tarvelle::Diff(module, src);
  if (!r) return Fail(r.error());
  // `force` skips only this test; a forced install still needs the diff to be ready.
  if (!force && !r->NeedUpdate) {
    out_ << kMsgNoUpdate << "\n";
    return 0;
  }
  while (!r->Ready) {
    // A diff still being built is not a failure: without `wait` the command ends here with status
    // 0 and nothing installed.
    if (!wait) {
      err_ << kMsgBuilding << "\n";
      return 0;
    }
    err_ << kMsgBuildingRetry << "\n";
    err_.flush();
    std::this_thread::sleep_for(kBuildWait);
    // Replaces the whole record, so DiffInstall below gets the latest answer. NeedUpdate is not
    // looked at again.
    r = tarvelle::Diff(module, src);
    if (!r) return Fail(r.error());
  }
  if (auto st = install::DiffInstall(*r, module, src, ""); !st) return Fail(st.error());
  out_ << kMsgInstalled << "\n";
  // Flushed before the restart, because systemd ends this process too if it runs inside the kup
  // unit, and buffered text would be lost.
  out_.flush();
  // The result is dropped on purpose: the module is already installed, so a failed restart leaves
  // the status at 0.
  if (KupEnabled()) (void)sutils::RunCmd(sutils::Cmd("systemctl", {"restart", "kup"}));
  return 0;
}

// Sends "0.0.0" in place of the installed version and never waits: if the diff is still being
// built, the user has to run the command again.
int TarveApt::ReInstall(const std::string& module) { return InstallDiff(module, "0.0.0", true, false); }

int TarveApt::Update(const std::string& module, bool wait) {
  std::string src;
  if (module == tarvelle::kModuleTarvelle) {
    auto v = osentity::GetTarvelleVersion();
    // The system's version is joined from two parts: "1.2.3" and "0004" would give "1.2.3.0004".
    src = v.Tarvelle + "." + v.MinorVersionBuild;
  } else {
    // A module without a readable version is sent with an empty source version instead of failing
    // here.
    src = osentity::ReadVersion(module).value_or("");
  }
  return InstallDiff(module, src, false, wait);
}

int TarveApt::Recovery(const std::string& given) {
  // An existing support id means nothing is left to do: the command ends with 0, prints nothing
  // and ignores a different `given` id.
  if (!handler::SystemOps::SupportID().empty()) return 0;
  std::string id = given.empty() ? random::NewUUID() : given;
  handler::SystemOps ops(handler::DefaultSysOpsDeps());
  if (auto st = ops.doEnableSupportMode(id, true); !st) {
    return Fail(Error(std::string("开启支援模式失败: ") + st.error().Text()));
  }
  // The relay client is started by the supervisor on a task of its own: let it run
  // before this process ends (it outlives the process under nohup).
  ops.Settle();
  daemon::Default().Settle();
  out_ << "开启支援模式: " << id << "\n";
  return 0;
}

int TarveApt::EditSources() { return Fail(Error("implement me")); }

int TarveApt::Restart() {
  if (auto st = utils::RestartTarvelle(); !st) return Fail(st.error());
  return 0;
}

int TarveApt::Server() {
  if (auto st = server::StartServeHttp(); !st) return Fail(st.error());
  return 0;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<void()>& prepare) {
  // Tested before the parser is built, since this option is not declared there. With a further
  // argument the line goes to the parser like any other.
  if (args.size() == 2 && args[1] == "--print-routes") {
    if (prepare) prepare();
    out << web::FormatRoutes(server::RouteTable());
    return 0;
  }
  CLI::App app(kUsage, "tarveapt");
  app.set_version_flag("-v,--version", std::string(kProgramName) + " version " + kVersion);
  app.require_subcommand(1, 1);
  TarveApt apt(out, err);
  int status = 0;
  // The command's action, run once the whole command line has parsed.
  std::function<void()> action;
  // For a command given without its argument: prints that command's help and sets status 1.
  // `action` stays empty, so `prepare` is not run either.
  auto help_of = [&](CLI::App* sub) {
    out << sub->help();
    status = 1;
  };

  auto* restart = app.add_subcommand("restart", "restart tarvelle")->alias("rst");
  // The closures hold references to locals of Run, which is sound because the action runs before
  // Run returns.
  restart->callback([&] { action = [&] { status = apt.Restart(); }; });

  std::vector<std::string> install_args;
  auto* install = app.add_subcommand("install", "Install packages")->alias("i");
  // Zero arguments are accepted by the parser so that the callback can show this command's own
  // help instead of the general one.
  install->add_option("args", install_args, "package file, install information file")->expected(0, 2);
  install->callback([&] {
    if (install_args.empty()) return help_of(install);
    action = [&] { status = apt.Install(install_args[0], install_args.size() > 1 ? install_args[1] : ""); };
  });

  std::string reinstall_module;
  auto* reinstall = app.add_subcommand("reinstall", "Reinstall packages")->alias("ri");
  reinstall->add_option("module", reinstall_module, "module name");
  reinstall->callback([&] {
    if (reinstall_module.empty()) return help_of(reinstall);
    action = [&] { status = apt.ReInstall(reinstall_module); };
  });

  std::string update_module;
  bool wait = false;
  auto* update = app.add_subcommand("update", "Update packages")->alias("u");
  update->add_flag("-w", wait, "wait diff patch ready");
  update->add_option("module", update_module, "module name");
  update->callback([&] {
    if (update_module.empty()) return help_of(update);
    action = [&] { status = apt.Update(update_module, wait); };
  });

  std::string support_id;
  auto* recovery = app.add_subcommand("recovery", "Run with recovery mode")->alias("rc");
  recovery->add_option("id", support_id, "support id");
  recovery->callback([&] { action = [&] { status = apt.Recovery(support_id); }; });

  auto* edit = app.add_subcommand("edit-sources", "Edit the source information file")->alias("es");
  edit->callback([&] { action = [&] { status = apt.EditSources(); }; });

  auto* srv = app.add_subcommand("server", "start a update manager server")->alias("srv");
  srv->callback([&] { action = [&] { status = apt.Server(); }; });

  std::vector<const char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until parsing is over.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests derive from CLI::ParseError, so they must be caught before it;
    // otherwise they would print the general help and return 1.
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError&) {
    // No command, a word not in the table, or arguments that do not parse: the help.
    out << app.help();
    return 1;
  }
  if (action) {
    if (prepare) prepare();
    action();
  }
  return status;
}

}  // namespace tvl::kup::kupcli
