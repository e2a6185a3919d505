// The monitoring handler: writes the metrics server's configuration and rule file,
// starts node-exporter (systemd unit "node-exporter") and the metrics server as the
// supervised child "prometheus", installs the built-in alert rules once the server
// answers, and runs metric queries against it for the OS API.
//
//   MonitorHandler h(MonitorConfigFromSettings());
//   h.Init();                        // returns at once; the set-up runs on its own task
//   auto r = h.PrometheusQuery("up", now, 5s);
//
// The metrics server listens on loopback only (TARVELLE_PROMETHEUS_LISTEN, default
// 127.0.0.1:9090) and its store is emptied at every start and restart. Queries may
// come from any thread; Destroy ends the set-up task and stops the metrics server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent/safe_go.h"
#include "common/daemon/daemon.h"
#include "os/internal/osservice/monitor_service.h"
#include "os/internal/pkg/promrules/rules.h"

namespace tvl::web {
class Client;
}

namespace tvl::osservice::monitor {

using promrules::Rule;
using promrules::RuleFile;
using promrules::ScrapeTargets;

// Appliance paths (each used through the sandbox-root helper).
inline constexpr std::string_view kProgramPath = "/tarvelle/app/prometheus/prometheus";
inline constexpr std::string_view kConsoleLibrariesPath = "/tarvelle/app/prometheus/console_libraries";
inline constexpr std::string_view kConsolesPath = "/tarvelle/app/prometheus/consoles";
inline constexpr std::string_view kConfigPath = "/tarvelle/app/prometheus/prometheus.yml";
inline constexpr std::string_view kRuleFilePath = "/tarvelle/app/prometheus/tarvelle_rules.yml";
inline constexpr std::string_view kStorePath = "/userdata/tarvelle/prometheus/tsdb";

inline constexpr std::string_view kChildName = "prometheus";
inline constexpr std::string_view kNodeExporterUnit = "node-exporter";

// Settings (process environment) and their defaults.
inline constexpr std::string_view kPrometheusListenSetting = "TARVELLE_PROMETHEUS_LISTEN";
inline constexpr std::string_view kDefaultPrometheusListen = "127.0.0.1:9090";
inline constexpr std::string_view kNodeExporterListenSetting = "TARVELLE_NODE_EXPORTER_LISTEN";
inline constexpr std::string_view kDefaultNodeExporterListen = "127.0.0.1:9100";
inline constexpr std::string_view kOSListenSetting = "TARVELLE_OS_LISTEN";
inline constexpr std::string_view kDefaultOSListen = "127.0.0.1:40000";
inline constexpr std::string_view kCoreAdminSetting = "TVL_CORE_ADMIN_LISTEN";
inline constexpr std::string_view kDefaultCoreAdmin = "127.0.0.1:2019";

inline constexpr std::string_view kErrNoData = "无数据返回";
inline constexpr std::string_view kErrBadType = "数据类型错误";

struct MonitorConfig {
  ScrapeTargets targets;
  // The supervisor that runs the metrics server (null: the process-wide one).
  daemon::Supervisor* supervisor = nullptr;
  std::chrono::milliseconds node_exporter_start_limit{5000};
  // Between two runtime-information queries while waiting for the server.
  std::chrono::milliseconds poll_interval{1000};
  // Rules installed after the built-in ones (none on the appliance).
  std::vector<Rule> extra_rules;
};

// The configuration from the settings. An unusable value is an error naming it.
Result<MonitorConfig> MonitorConfigFromSettings();

// The "result" part of a query answer of the metrics server's HTTP API, checked and
// encoded again: scalar, vector, matrix and string results as that API shows them;
// "无数据返回" without a result, "数据类型错误" for any other type; a failed
// answer ("status": "error") gives "<errorType>: <error>".
Result<std::string> parsePrometheusResp(const nlohmann::json& answer);

class MonitorHandler : public MonitorService {
 public:
  explicit MonitorHandler(MonitorConfig cfg = {});
  ~MonitorHandler() override;

  void Check() override {}
  // Makes the query client and starts the set-up task; returns at once.
  Status Init() override;
  // Ends the set-up task if it still runs and stops the metrics server.
  Status Destroy() override;

  Result<std::string> PrometheusQuery(const std::string& query, TimePoint at,
                                      std::chrono::milliseconds timeout) override;
  Result<std::string> PrometheusRangeQuery(const std::string& query, TimePoint start, TimePoint end,
                                           std::chrono::milliseconds step, std::chrono::milliseconds timeout) override;
  std::optional<std::vector<promrules::Rule>> PrometheusRules() const override;

  // The rules in memory become one group "tarvelle" holding `rules`; then SaveRuleFile.
  Status initRules(std::vector<Rule> rules);
  // Writes the rules in memory to the rule file (0644) and asks the server to reload.
  // "规则配置文件加载失败" when no rules are in memory.
  Status SaveRuleFile();
  // POST "/-/reload"; only a transport failure is an error.
  Status ReloadPrometheus();
  // Reads and decodes the rule file.
  Result<RuleFile> LoadRuleFile();
  // A copy of the rule named `alert` of the group "tarvelle" in memory.
  Result<Rule> GetRule(const std::string& alert);
  // Writes the configuration file (0644).
  Status OverwriteConfig();
  // The runtime information's start time when the server answers.
  Result<std::string> RuntimeStartTime();

  // The set-up as Init's task runs it (tests run it on their own thread).
  void SetUp(std::stop_token stop);
  // The supplier of the child: empties the store and returns the command.
  Result<daemon::Command> PrometheusCommand();
  // True once SetUp has installed the rules (tests).
  bool RulesInstalled() const;

 private:
  daemon::Supervisor& Sup();
  std::string BaseURL() const { return "http://" + cfg_.targets.prometheus; }
  Result<std::string> Get(const std::string& path_and_query, std::chrono::milliseconds limit);

  MonitorConfig cfg_;
  std::shared_ptr<web::Client> client_;  // set by Init
  mutable std::mutex mu_;
  std::optional<RuleFile> rules_;  // prometheusRules
  std::optional<std::vector<Rule>> built_;  // the built-in rules, once SetUp has built them
  bool installed_ = false;
  concurrent::TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace tvl::osservice::monitor
