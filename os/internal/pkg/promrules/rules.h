// The metrics server's files: the built-in alert rules, the rule file that holds them
// and the server's configuration; also what the alert hook reads from the rules.
// Pure functions of their arguments (texts through a translator): the monitoring
// handler writes the files, the alert hook and the rules route read the records.
//
//   auto rules = BuildRules();               // texts in the default language
//   std::string yaml = EncodeRuleFile(RuleFile{{RuleGroup{kRuleGroup, rules}}});
//
// Rule texts come from the OS service's catalogue ("prometheus.rules.<id>.alert",
// ".summary", ".desc"); the two disk rules give the metrics server's own template
// "{{ $labels.disk_name }}" as their argument, so each alert names its disk.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::promrules {

using PromLabel = std::string;
// "info", "warning" or "critical".
using PromSeverity = std::string;

inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";

// Label and annotation names the rules carry and the alert hook reads.
inline constexpr std::string_view kLabelSeverity = "severity";
inline constexpr std::string_view kAnnRepeatLimit = "repeatlimit";
inline constexpr std::string_view kAnnRepeatFlag = "repeatflag";
inline constexpr std::string_view kAnnDescription = "description";
inline constexpr std::string_view kAnnSummary = "summary";
inline constexpr std::string_view kAnnBizKey = "bizKey";
inline constexpr std::string_view kAnnBizArgs = "bizArgs";

inline constexpr std::string_view kBizKeyDisk = "disk";
inline constexpr std::string_view kBizKeyNvmeHighTemp = "nvme-high-temp";
inline constexpr std::string_view kRuleGroup = "tarvelle";
// The metrics server fills this in with the disk of the alerting series.
inline constexpr std::string_view kDiskNameTemplate = "{{ $labels.disk_name }}";

inline constexpr std::string_view kErrNoRules = "规则配置文件加载失败";
inline constexpr std::string_view kErrRuleNotFound = "未找到对应规则";

struct Rule {
  std::string Alert;
  std::string Expr;
  std::string For;                                 // left out of the file when empty
  std::map<PromLabel, std::string> Labels;         // left out when empty
  std::map<PromLabel, std::string> Annotations;    // left out when empty
  bool operator==(const Rule&) const = default;
};
struct RuleGroup {
  std::string Name;
  std::vector<Rule> Rules;
  bool operator==(const RuleGroup&) const = default;
};
struct RuleFile {
  std::vector<RuleGroup> Groups;
  bool operator==(const RuleFile&) const = default;
};

// Translates a catalogue key with arguments (the default: the OS service's catalogue
// in the default language; the key itself before a catalogue is loaded).
using Translate = std::function<std::string(std::string_view key, const std::vector<std::string>& args)>;
Translate DefaultTranslate();

// The severity as users read it: "prometheus.severity.<value>", and
// "prometheus.severity.info" for any value that is not a known severity.
std::string SeverityString(std::string_view severity, const Translate& tr = DefaultTranslate());

// The 13 built-in rules in their fixed order, texts through `tr`.
std::vector<Rule> BuildRules(const Translate& tr = DefaultTranslate());

// The rule file in the metrics server's YAML format (multi-line expressions as
// literal blocks). DecodeRuleFile reads it back; a malformed file is an error.
std::string EncodeRuleFile(const RuleFile& f);
Result<RuleFile> DecodeRuleFile(std::string_view yaml);

// A rule as the rules route shows it: {"Alert","Expr","For","Labels","Annotations"}.
nlohmann::json RuleJSON(const Rule& r);

// Where the metrics server scrapes and sends its alerts ("host:port" each).
struct ScrapeTargets {
  std::string prometheus = "127.0.0.1:9090";
  std::string node_exporter = "127.0.0.1:9100";
  std::string core_admin = "127.0.0.1:2019";
  std::string os_api = "127.0.0.1:40000";
  // Global scrape and rule evaluation intervals ("15s" on the appliance).
  std::string scrape_interval = "15s";
  std::string evaluation_interval = "15s";
};
inline constexpr std::string_view kRuleFileName = "tarvelle_rules.yml";
// The configuration file's text.
std::string ConfigText(const ScrapeTargets& t);

}  // namespace tvl::promrules
