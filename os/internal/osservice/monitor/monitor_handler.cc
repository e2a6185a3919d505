/*
 * Runs a local Prometheus server as a supervised child process, starts node-exporter through
 * systemd, and answers metric queries over Prometheus's HTTP API. Init creates the HTTP client and
 * hands the slow work to a background task: write the configuration, start both programs, poll
 * until the server answers, then write the alert rules and ask for a reload. Queries go through
 * Get, which fetches the body, and parsePrometheusResp, which reduces it to the bare result as
 * JSON text. The client and the rule state are shared between that task and callers under mu_,
 * which is released before network or file work.
 */
#include "os/internal/osservice/monitor/monitor_handler.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/web/client.h"
#include "common/web/listen.h"

namespace tvl::osservice::monitor {

using namespace ::tvl::promrules;

namespace {

using namespace std::chrono_literals;

// Percent-encodes a query for use in a URL, byte by byte, so a multi-byte UTF-8 character becomes
// several escapes. "a+b" becomes "a%2Bb"; a bare "+" could be read as a space. The loop variable
// is unsigned because std::isalnum is undefined for negative values.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string UnixSeconds(MonitorService::TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The milliseconds are padded to three digits: 1700000000005 ms gives "1700000000.005", where an
  // unpadded 5 would read as half a second.
  return fmt::format("{}.{:03}", ms / 1000 - (ms < 0 && ms % 1000 ? 1 : 0), ((ms % 1000) + 1000) % 1000);
}

// A duration as the metrics server reads it ("1500ms").
std::string Duration(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

// The address a local client reaches for a listen setting (every interface: loopback).
Result<std::string> Reachable(std::string_view setting, std::string_view def) {
  auto a = web::ListenAddressFromSetting(setting, def);
  if (!a) return Err(a.error());
  web::ListenAddress addr = *a;
  if (addr.host.empty() || addr.host == "0.0.0.0") addr.host = "127.0.0.1";
  if (addr.host == "::") addr.host = "::1";
  return addr.String();
}

// A timestamp, value pair as the HTTP API writes it: [seconds, "value"].
nlohmann::json Pair(const nlohmann::json& p) {
  // The value must be a string because samples such as NaN and +Inf have no JSON number form. The
  // exception is turned into an error result by parsePrometheusResp.
  if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_string()) throw std::invalid_argument("pair");
  return nlohmann::json::array({p[0], p[1]});
}

// Returns the label set of one series. A missing or null set becomes {}, so the output has a
// "metric" object for each series; a label whose value is not a string rejects the whole answer.
nlohmann::json Metric(const nlohmann::json& sample) {
  auto it = sample.find("metric");
  if (it == sample.end() || it->is_null()) return nlohmann::json::object();
  if (!it->is_object()) throw std::invalid_argument("metric");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) throw std::invalid_argument("label " + k);
  }
  return *it;
}

}  // namespace

// Stops at the first setting that does not parse. The Prometheus address keeps its host as
// configured, since it is also passed to the server as its listen address; the other three are
// only connected to, so they go through Reachable.
Result<MonitorConfig> MonitorConfigFromSettings() {
  MonitorConfig c;
  auto prom = web::ListenAddressFromSetting(kPrometheusListenSetting, kDefaultPrometheusListen);
  if (!prom) return Err(prom.error());
  c.targets.prometheus = prom->String();
  auto node = Reachable(kNodeExporterListenSetting, kDefaultNodeExporterListen);
  if (!node) return Err(node.error());
  c.targets.node_exporter = *node;
  auto os = Reachable(kOSListenSetting, kDefaultOSListen);
  if (!os) return Err(os.error());
  c.targets.os_api = *os;
  auto core = Reachable(kCoreAdminSetting, kDefaultCoreAdmin);
  if (!core) return Err(core.error());
  c.targets.core_admin = *core;
  return c;
}

Result<std::string> parsePrometheusResp(const nlohmann::json& answer) {
  if (!answer.is_object()) return Err("unexpected answer of the metrics server");
  // Checked before "data", so that the server's own error text reaches the caller instead of the
  // generic no-data error.
  if (answer.value("status", "") == "error") {
    return Err(fmt::format("{}: {}", answer.value("errorType", ""), answer.value("error", "")));
  }
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return Err(std::string(kErrNoData));
  auto result = data->find("result");
  std::string type = data->value("resultType", "");
  // Only an absent or null result counts as no data. A query that matches nothing has an empty
  // array here and succeeds with "[]".
  if (result == data->end() || result->is_null() || type.empty()) return Err(std::string(kErrNoData));
  try {
    nlohmann::json out;
    if (type == "scalar" || type == "string") {
      out = Pair(*result);
    } else if (type == "vector") {
      if (!result->is_array()) throw std::invalid_argument("vector");
      out = nlohmann::json::array();
      for (const auto& s : *result) {
        nlohmann::json e{{"metric", Metric(s)}};
        // A sample may carry a plain value, a histogram or both, so each is copied only when
        // present. Plain values are checked by Pair, histograms pass through unchecked.
        if (s.contains("value")) e["value"] = Pair(s["value"]);
        if (s.contains("histogram")) e["histogram"] = s["histogram"];
        out.push_back(std::move(e));
      }
    } else if (type == "matrix") {
      if (!result->is_array()) throw std::invalid_argument("matrix");
      out = nlohmann::json::array();
      for (const auto& s : *result) {
        nlohmann::json e{{"metric", Metric(s)}};
        if (s.contains("values")) {
          auto vals = nlohmann::json::array();
          for (const auto& p : s["values"]) vals.push_back(Pair(p));
          e["values"] = std::move(vals);
        }
        if (s.contains("histograms")) e["histograms"] = s["histograms"];
        out.push_back(std::move(e));
      }
    } else {
      return Err(std::string(kErrBadType));
    }
    return out.dump();
  } catch (const std::exception& e) {
    return Err(fmt::format("malformed {} result of the metrics server: {}", type, e.what()));
  }
}

MonitorHandler::MonitorHandler(MonitorConfig cfg) : cfg_(std::move(cfg)) {}

// The background task captures this and uses the members, so it must have ended before they are
// destroyed. The child process is not stopped here; Destroy does that.
MonitorHandler::~MonitorHandler() {
  tasks_.RequestStop();
  tasks_.Wait();
}

// A supervisor set in the configuration takes precedence over the shared default one.
daemon::Supervisor& MonitorHandler::Sup() { return cfg_.supervisor ? *cfg_.supervisor : daemon::Default(); }

// Returns before anything has been started, so success here does not mean that the server is up;
// RulesInstalled tells when the setup has finished. The client is created before the task starts
// because Get fails without one.
Status MonitorHandler::Init() {
  {
    std::lock_guard l(mu_);
    if (!client_) {
      web::ClientOptions o;
      o.connect_timeout = 2s;
      client_ = std::make_shared<web::Client>(o);
    }
  }
  tasks_.Go([this](std::stop_token st) { SetUp(st); });
  return Ok();
}

Status MonitorHandler::Destroy() {
  // The task has to end first, otherwise it could start the child after the Exist check below. The
  // wait can last as long as the node-exporter start limit, as the systemctl call does not watch
  // the stop token.
  tasks_.RequestStop();
  tasks_.Wait();
  // The metrics server goes with the service (node-exporter stays with systemd).
  if (Sup().Exist(std::string(kChildName))) return Sup().Stop(std::string(kChildName));
  return Ok();
}

bool MonitorHandler::RulesInstalled() const {
  std::lock_guard l(mu_);
  return installed_;
}

// Holds a copy of the built-in rules as soon as SetUp begins, before they are installed, and does
// not include the configured extra rules.
std::optional<std::vector<Rule>> MonitorHandler::PrometheusRules() const {
  std::lock_guard l(mu_);
  return built_;
}

void MonitorHandler::SetUp(std::stop_token stop) {
  {
    auto built = BuildRules();
    std::lock_guard l(mu_);
    built_ = std::move(built);
  }
  (void)OverwriteConfig();

  // A failure here ends the setup: Prometheus is not started and no rules are installed.
  auto started = sutils::RunCmd(sutils::WithTimeout(
      sutils::Cmd("systemctl", {"start", "--system", std::string(kNodeExporterUnit)}), cfg_.node_exporter_start_limit));
  if (!started) {
    TVL_LOGE("node-exporter启动失败:{}", started.error().Text());
    return;
  }

  // One probe serves for readiness and liveness: the server counts as up when it answers the
  // runtime information request.
  auto probe = [this] { return RuntimeStartTime().has_value(); };
  (void)Sup().Start(std::string(kChildName), [this] { return PrometheusCommand(); },
                    {daemon::WithReadinessProbe(probe), daemon::WithLivenessProbe(probe)});

  std::string start_time;
  while (!stop.stop_requested()) {
    if (auto t = RuntimeStartTime()) {
      start_time = *t;
      break;
    }
    std::mutex m;
    std::unique_lock l(m);
    std::condition_variable_any cv;
    // The predicate is always false, so the wait ends only after the poll interval or on a stop
    // request. Passing the token lets Destroy interrupt the pause at once.
    cv.wait_for(l, stop, cfg_.poll_interval, [] { return false; });
  }
  if (stop.stop_requested()) return;
  TVL_LOGD("Prometheus客户端已于[{}]启动", start_time);

  // The rules are installed only once the server answers, because saving them ends with a reload
  // request to it.
  auto rules = BuildRules();
  rules.insert(rules.end(), cfg_.extra_rules.begin(), cfg_.extra_rules.end());
  if (auto st = initRules(std::move(rules)); !st) {
    TVL_LOGE("加载Tarvelle默认告警规则失败:{}", st.error().Text());
    return;
  }
  {
    std::lock_guard l(mu_);
    installed_ = true;
  }
  TVL_LOGD("加载Tarvelle默认告警规则成功");
}

// Builds the command for the supervisor and empties the data directory first, so collected metrics
// do not survive a new call. A directory that does not exist yet is no error for remove_all.
Result<daemon::Command> MonitorHandler::PrometheusCommand() {
  const std::string store = sutils::RootPath(kStorePath);
  std::error_code ec;
  std::filesystem::remove_all(store, ec);
  if (ec) return Err(fmt::format("清空监控数据失败: {}", ec.message()));
  if (auto st = sutils::MkdirAll(store, 0755); !st) return Err(st.error());
  daemon::Command c;
  c.program = sutils::RootPath(kProgramPath);
  // Enables the HTTP reload endpoint that ReloadPrometheus posts to; without this flag Prometheus
  // refuses the request.
  c.args = {"--web.enable-lifecycle",
            "--web.listen-address=" + cfg_.targets.prometheus,
            "--config.file=" + sutils::RootPath(kConfigPath),
            "--web.console.libraries=" + sutils::RootPath(kConsoleLibrariesPath),
            "--web.console.templates=" + sutils::RootPath(kConsolesPath),
            "--storage.tsdb.path=" + store,
            "--storage.tsdb.retention.size=1024MB",
            "--storage.tsdb.retention.time=15d"};
  return c;
}

Result<std::string> MonitorHandler::Get(const std::string& path_and_query, std::chrono::milliseconds limit) {
  std::shared_ptr<web::Client> c;
  {
    std::lock_guard l(mu_);
    // Copying the shared pointer keeps the client alive and lets the request run without holding
    // mu_.
    c = client_;
  }
  if (!c) return Err(std::string(kErrNoClient));
  web::ClientRequest req;
  req.url = BaseURL() + path_and_query;
  req.read_timeout = limit;
  auto r = c->Do(std::move(req));
  if (!r) return Err(r.error());
  // Caps the body at 64 MiB; the limit is given in bytes, 64 shifted left by 20.
  auto body = (*r)->ReadAll(64u << 20);
  if (!body) return Err(body.error());
  return *body;
}

Result<std::string> MonitorHandler::RuntimeStartTime() {
  auto body = Get("/api/v1/status/runtimeinfo", 2s);
  if (!body) return Err(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object() || j.value("status", "") != "success" || !j.contains("data") || !j["data"].is_object()) {
    return Err("unexpected runtime information");
  }
  std::string t = j["data"].value("startTime", "");
  // "2026-12-18T00:01:02.345Z" -> "2026:12:18 00:01:02"
  if (t.size() >= 19) {
    std::string out = t.substr(0, 19);
    out[4] = ':';
    out[7] = ':';
    out[10] = ' ';
    return out;
  }
  return t;
}

Result<std::string> MonitorHandler::PrometheusQuery(const std::string& query, TimePoint at,
                                                    std::chrono::milliseconds timeout) {
  // The server gets the timeout itself and the client reads for one second longer, so that the
  // server's own timeout error can still arrive. With 5000 ms the client waits 6 s.
  auto body = Get(fmt::format("/api/v1/query?query={}&time={}&timeout={}", Escape(query), UnixSeconds(at),
                              Duration(timeout)),
                  timeout + 1s);
  if (!body) return Err(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Err("unexpected answer of the metrics server");
  return parsePrometheusResp(j);
}

Result<std::string> MonitorHandler::PrometheusRangeQuery(const std::string& query, TimePoint start, TimePoint end,
                                                         std::chrono::milliseconds step,
                                                         std::chrono::milliseconds timeout) {
  // The step is sent in seconds with three decimals: 1500 ms becomes "1.500" and 50 ms becomes
  // "0.050".
  auto body = Get(fmt::format("/api/v1/query_range?query={}&start={}&end={}&step={}&timeout={}", Escape(query),
                              UnixSeconds(start), UnixSeconds(end), fmt::format("{}.{:03}", step.count() / 1000,
                                                                                 step.count() % 1000),
                              Duration(timeout)),
                  timeout + 1s);
  if (!body) return Err(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Err("unexpected answer of the metrics server");
  return parsePrometheusResp(j);
}

Status MonitorHandler::initRules(std::vector<Rule> rules) {
  {
    std::lock_guard l(mu_);
    // Replaces the whole rule set with one group, the one GetRule searches. The set stays in
    // memory even if saving it then fails.
    rules_ = RuleFile{{RuleGroup{std::string(kRuleGroup), std::move(rules)}}};
  }
  return SaveRuleFile();
}

Status MonitorHandler::SaveRuleFile() {
  std::string text;
  {
    std::lock_guard l(mu_);
    if (!rules_) return Err(std::string(kErrNoRules));
    // Encoding under the lock gives a consistent snapshot; the file is written after the lock is
    // released.
    text = EncodeRuleFile(*rules_);
  }
  const std::string path = sutils::RootPath(kRuleFilePath);
  if (auto st = sutils::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !st) return st;
  if (auto st = sutils::WriteFileAtomic(path, text, 0644); !st) return st;
  // Comes last because the running server picks up the new file only on a reload.
  return ReloadPrometheus();
}

Status MonitorHandler::ReloadPrometheus() {
  std::shared_ptr<web::Client> c;
  {
    std::lock_guard l(mu_);
    c = client_;
  }
  if (!c) return Err(std::string(kErrNoClient));
  web::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL() + "/-/reload";
  auto r = c->Do(std::move(req));
  if (!r) return Err(r.error());
  (void)(*r)->ReadAll(1u << 20);
  return Ok();
}

// Reads the rules back from disk and leaves the set in memory untouched.
Result<RuleFile> MonitorHandler::LoadRuleFile() {
  auto text = sutils::ReadFile(sutils::RootPath(kRuleFilePath));
  if (!text) return Err(text.error());
  return DecodeRuleFile(*text);
}

// Searches the set in memory, so it fails until initRules has run. If several rules share the
// alert name, the first one is returned, as a copy that stays valid after the lock is released.
Result<Rule> MonitorHandler::GetRule(const std::string& alert) {
  std::lock_guard l(mu_);
  if (!rules_) return Err(std::string(kErrNoRules));
  for (const auto& g : rules_->Groups) {
    if (g.Name != kRuleGroup) continue;
    for (const auto& r : g.Rules) {
      if (r.Alert == alert) return r;
    }
  }
  return Err(std::string(kErrRuleNotFound));
}

// Regenerates the file from the configured targets on each setup, so manual edits are lost. SetUp
// calls it before starting the server, which reads the file at launch.
Status MonitorHandler::OverwriteConfig() {
  const std::string path = sutils::RootPath(kConfigPath);
  if (auto st = sutils::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !st) return st;
  return sutils::WriteFileAtomic(path, ConfigText(cfg_.targets), 0644);
}

}  // namespace tvl::osservice::monitor
