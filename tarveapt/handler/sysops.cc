/*
 * Answers the HTTP routes that restart, reboot or reset the appliance and that open or close its
 * remote-support tunnel. Power actions are queued on a background task that pauses first, so the
 * JSON answer can leave before the process goes down. Support state is kept in two files, the
 * marker with the id and the relay configuration, while the tunnel process belongs to the
 * supervisor. A counter under a mutex orders tunnel starts against stops: enabling takes a number
 * and queues the start, which gives up once the number has moved on.
 */
#include "tarveapt/handler/sysops.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "common/random/random.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "tarveapt/utils/log.h"
#include "tarveapt/utils/settings.h"
#include "tarveapt/utils/units.h"

namespace tvl::kup::handler {

namespace fs = std::filesystem;
using utils::Logf;

namespace {

constexpr const char* kKeySnMismatch = "error.sn_mismatch";
constexpr const char* kKeyEnableFail = "error.enable_support_mode_fail";

// The HTTP status is 200 whatever the outcome; callers read the result from "code". Without an
// argument, "data" is sent as null.
void Reply(web::Context& c, std::string_view code, std::string_view msg, nlohmann::json data = nullptr) {
  c.JSON(200, {{"code", code}, {"data", std::move(data)}, {"msg", msg}});
}
void ReplyError(web::Context& c, const Error& e) {
  c.JSON(200, nlohmann::json(restjson::ErrorResJsonWithError(c, e)));
}

// The error_code overload keeps a failed removal from throwing, and the result is dropped, so the
// caller's remaining cleanup steps still run. A missing path is no error.
void RemovePath(const std::string& appliance_path) {
  std::error_code ec;
  fs::remove_all(sutils::RootPath(appliance_path), ec);
}

// A quoted TOML basic string.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // A backslash goes before each quote or backslash, so a"b comes out as "a\"b". Other
    // characters are copied unchanged.
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::string SupportRelayConfig(const std::string& id, const std::string& relay_host, const std::string& domain) {
  std::string s;
  s += "serverAddr = " + Quote(relay_host) + "\n";
  s += "serverPort = " + std::to_string(kSupportRelayPort) + "\n";
  s += "transport.protocol = \"quic\"\n";
  s += "transport.poolCount = 50\n";
  s += "\n";
  // Keys after a TOML table header belong to that table, so the server and transport settings
  // above must stay ahead of this line.
  s += "[[proxies]]\n";
  s += "name = " + Quote(id + "recover") + "\n";
  s += "type = \"tcpmux\"\n";
  s += "multiplexer = \"httpconnect\"\n";
  // The id becomes a subdomain: "abc" with "support.example" gives "abc.support.example".
  s += "customDomains = [" + Quote(id + "." + domain) + "]\n";
  s += "localIP = \"127.0.0.1\"\n";
  s += "localPort = 22\n";
  s += "transport.bandwidthLimit = \"10MB\"\n";
  s += "\n";
  return s;
}

SysOpsDeps DefaultSysOpsDeps() {
  SysOpsDeps d;
  d.restart_tarvelle = utils::RestartTarvelle;
  // A forced reboot does not wait for services to stop in order, so file buffers are flushed
  // first.
  d.force_reboot = [] {
    (void)sutils::RunCmd(sutils::Cmd("sync"));
    (void)sutils::RunCmd(sutils::Cmd("reboot", {"-f"}));
  };
  d.reboot = utils::Reboot;
  d.stop_nats = utils::StopNATS;
  d.set_system_mode = [](long m) { return osentity::SetSystemMode(m); };
  // The time limit keeps a hanging unit from blocking the caller for more than about 30 seconds
  // per call. A unit that does not exist is ignored like any other failure.
  d.systemctl = [](const std::vector<std::string>& args) {
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", args), std::chrono::seconds(30)));
  };
  d.pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  d.supervisor = &daemon::Default();
  d.relay_host = utils::SupportRelayHost();
  d.support_domain = utils::SupportDomain();
  return d;
}

SystemOps::SystemOps(SysOpsDeps deps) : deps_(std::move(deps)) {}

// Queued tasks capture `this` and use the dependencies and the mutex, so they must finish before
// the members go away.
SystemOps::~SystemOps() { Settle(); }

void SystemOps::Settle() { tasks_.Wait(); }

// The stop token is ignored: once queued, an operation runs to its end, and Settle waits for it.
void SystemOps::Go(bool pause, std::function<void()> fn) {
  tasks_.Go([this, pause, fn = std::move(fn)](std::stop_token) {
    if (pause) deps_.pause();
    fn();
  });
}

void SystemOps::Register(web::RouteGroup& g) {
  g.POST("/restart", [this](web::Context& c) { restartTarvelle(c); });
  g.POST("/reboot", [this](web::Context& c) { reboot(c); });
  g.POST("/tarvelle/hard/reset", [this](web::Context& c) { reset(c); });
  g.POST("/tarvelle/support/mode/enable", [this](web::Context& c) { enableSupportMode(c); });
  g.POST("/tarvelle/support/mode/disable", [this](web::Context& c) { disableSupportMode(c); });
  g.GET("/tarvelle/support/mode", [this](web::Context& c) { isSupportMode(c); });
}

// On a mismatch the error reply has already been sent here, so a caller that gets false must
// return without replying again. With serial "SN123", both "SN124" and a missing parameter are
// refused.
bool SystemOps::SerialMatches(web::Context& c) {
  std::string sn = osentity::GetTarvelleSN();
  if (sn.empty() || c.Query("sn") == sn) return true;
  ReplyError(c, I18nError(codes::kFail, kKeySnMismatch));
  return false;
}

void SystemOps::restartTarvelle(web::Context& c) {
  Logf("========KUP执行服务重启========");
  // The caller has its answer by the time this runs, so a failure can only be logged.
  Go(true, [this] {
    if (auto st = deps_.restart_tarvelle(); !st) Logf("restart tarvelle err:{}", st.error().Text());
  });
  Reply(c, codes::kSuccess, "ok");
}

void SystemOps::reboot(web::Context& c) {
  Logf("========KUP执行设备强制重启========");
  Go(true, [this] { deps_.force_reboot(); });
  Reply(c, codes::kSuccess, "ok");
}

// The wipe runs before the answer and only the reboot is deferred. Results of the single steps are
// ignored, so one that fails does not keep the later ones from running.
void SystemOps::reset(web::Context& c) {
  if (!SerialMatches(c)) return;
  Logf("========KUP执行设备强制重置========");
  (void)deps_.set_system_mode(osconst::kModeInitial);
  (void)deps_.stop_nats();
  RemovePath(kUserDataBackup);
  RemovePath(deps_.core_config_dir);
  // Remote access must not survive a factory reset.
  doDisableSupportMode();
  (void)sutils::RunCmd(sutils::Cmd("rm", {"-rf", sutils::RootPath(kUserDataDir)}));
  Go(true, [this] { deps_.reboot(); });
  Reply(c, codes::kSuccess, "ok");
}

// An unreadable marker and one holding only whitespace both give "", which makes the next enable
// create a new id.
std::string SystemOps::SupportID() {
  auto r = sutils::ReadFile(sutils::RootPath(kSupportMarker));
  if (!r) return "";
  return std::string(sutils::TrimSpace(*r));
}

void SystemOps::isSupportMode(web::Context& c) {
  std::error_code ec;
  // With the error_code overload a missing marker gives false instead of an exception.
  bool on = fs::is_regular_file(sutils::RootPath(kSupportMarker), ec);
  Reply(c, codes::kSuccess, "ok", {{"supportEnabled", on}});
}

void SystemOps::enableSupportMode(web::Context& c) {
  if (!SerialMatches(c)) return;
  // Enabling twice returns the stored id and leaves the tunnel alone; a new id would change the
  // domain under which the appliance is reached.
  if (auto id = SupportID(); !id.empty()) {
    Reply(c, codes::kSuccess, "ok", id);
    return;
  }
  std::string id = random::NewUUID();
  if (auto st = doEnableSupportMode(id, false); !st) {
    ReplyError(c, st.error());
    return;
  }
  Reply(c, codes::kSuccess, "ok", id);
}

void SystemOps::disableSupportMode(web::Context& c) {
  if (!SerialMatches(c)) return;
  doDisableSupportMode();
  Reply(c, codes::kSuccess, "ok");
}

// Success means that the files are written and the start is queued, not that the tunnel is up. The
// launch happens later and its result is not reported.
Status SystemOps::doEnableSupportMode(const std::string& id, bool detached, bool write_marker) {
  (void)sutils::MkdirAll(sutils::RootPath(kSupportDir), 0755);
  if (auto st = sutils::WriteFileAtomic(sutils::RootPath(kSupportConfig),
                                        SupportRelayConfig(id, deps_.relay_host, deps_.support_domain), 0600);
      !st) {
    Logf("write support relay config err:{}", st.error().Text());
    return std::unexpected(I18nError(codes::kFail, kKeyEnableFail));
  }
  // When false, whatever marker is on disk stays as it is.
  if (write_marker) {
    if (auto st = sutils::WriteFileAtomic(sutils::RootPath(kSupportMarker), id, 0600); !st) {
      Logf("write support marker err:{}", st.error().Text());
      return std::unexpected(I18nError(codes::kFail, kKeyEnableFail));
    }
  }
  uint64_t gen;
  {
    std::lock_guard lock(tunnel_mu_);
    // Taken before the start is queued. If this enable gets 1 and a disable then raises the
    // counter to 2, the queued start finds 1 != 2 and does nothing.
    gen = ++tunnel_gen_;
  }
  // Runs without the pause, since nothing here ends the process. The lock is held for the whole
  // launch, so a disable that arrives meanwhile waits and then stops the new process.
  Go(false, [this, id, detached, gen] {
    std::lock_guard lock(tunnel_mu_);
    // A later enable or a disable came first: its choice stands.
    if (gen != tunnel_gen_) return;
    (void)deps_.supervisor->Stop(kSupportChild);
    daemon::TarvelleProcessList rec;
    rec.name = kSupportChild;
    // Captures copies rather than `this`, so the supplier does not depend on the lifetime of this
    // object. The client is copied and the SSH units are started when the supervisor asks for the
    // command, not when the record is filled in.
    rec.supplier = [systemctl = deps_.systemctl, id, detached]() -> Result<daemon::Command> {
      (void)sutils::RunCmd(sutils::Cmd("cp", {sutils::RootPath(kFrpcPath), sutils::RootPath(kRecoverProxyPath)}));
      systemctl({"start", "ssh"});
      systemctl({"start", "sshd"});
      Logf("开启支援模式: {}", id);
      std::vector<std::string> args = {"-c", sutils::RootPath(kSupportConfig)};
      if (!detached) return daemon::Command{.program = sutils::RootPath(kRecoverProxyPath), .args = args};
      // nohup expects the program as its first argument, giving: nohup recover-proxy -c
      // frpc-support.toml, with full paths.
      args.insert(args.begin(), sutils::RootPath(kRecoverProxyPath));
      return daemon::Command{.program = "nohup", .args = args};
    };
    (void)deps_.supervisor->StartByTarvelleProcessList(rec);
    // The launch runs on the supervisor's task: wait for it under the lock, so that a
    // later disable finds the process to stop.
    deps_.supervisor->Settle();
  });
  return Ok();
}

void SystemOps::doDisableSupportMode() {
  {
    std::lock_guard lock(tunnel_mu_);
    // Raised even when no tunnel is running, because a start may still be queued and must find its
    // number outdated.
    ++tunnel_gen_;
    (void)deps_.supervisor->Stop(kSupportChild);
  }
  // The socket goes first: under systemd's socket activation, a socket still listening would start
  // the SSH service again on the next connection. The lock is already released, so slow unit stops
  // do not hold up tunnel tasks.
  deps_.systemctl({"stop", "ssh.socket"});
  // The units that enabling started.
  deps_.systemctl({"stop", "ssh"});
  deps_.systemctl({"stop", "sshd"});
  RemovePath(kSupportMarker);
  RemovePath(kSupportConfig);
  std::error_code ec;
  if (fs::exists(sutils::RootPath(kRecoverProxyPath), ec)) {
    (void)sutils::RunCmd(sutils::Cmd("rm", {"-f", sutils::RootPath(kRecoverProxyPath)}));
  }
}

}  // namespace tvl::kup::handler
