/*
 * Turns a fixed table of alert definitions into the metrics server's rule file and writes the
 * server's configuration text. BuildRules walks the table from Specs, fetches each text through
 * the translator and yields Rule records; EncodeRuleFile and DecodeRuleFile carry these to YAML
 * and back, and RuleJSON shows one as JSON. Nothing here touches the disk. The scrape
 * configuration is independent of the rules except for the name of the rule file it refers to.
 */
#include "os/internal/pkg/promrules/rules.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>


#include "common/localize/localize.h"
#include "common/web/modserver/metrics.h"

namespace tvl::promrules {
namespace {

// Builds a catalogue key: "cpu_high_usage" and "alert" give
// "prometheus.rules.cpu_high_usage.alert".
std::string Key(std::string_view id, std::string_view part) { return fmt::format("prometheus.rules.{}.{}", id, part); }

// One table row. The views must point at literals, constants or statics, since the rows outlive
// the function that builds them; `expr` is an owned string because several expressions are put
// together at run time.
struct Spec {
  std::string_view id;
  std::string_view flag;
  std::string expr;
  std::string_view dur;
  std::string_view severity;
  std::string_view limit;
  std::string_view biz_key;   // empty: none
  std::string_view biz_args;  // with biz_key
  bool disk_arg = false;      // texts take the disk template as their argument
};

// In the format text "{{" and "}}" stand for single braces, so "{{{0}}}" puts the selector inside
// braces. The selector fstype="zfs" with 80 gives node_filesystem_free_bytes{fstype="zfs"} in the
// quotient and "> 80" at the end. The same selector must stand in both metrics, so that used space
// is computed from matching series.
std::string FsUsage(std::string_view selector, int above) {
  return fmt::format("100 * (1 - (node_filesystem_free_bytes{{{0}}} / node_filesystem_size_bytes{{{0}}})) > {1}",
                     selector, above);
}

// The order of the rows is the order of the rules in the file, and the tests address rules by
// position. The usage levels overlap on purpose of their thresholds alone: a pool that is 96% full
// satisfies the 80, 90 and 95 rules at the same time.
std::vector<Spec> Specs() {
  namespace ms = tvl::web::modserver;
  const std::string duration(ms::kDefaultDurationMetric), in_flight(ms::kDefaultInFlightMetric);
  // Static, because Spec::flag is only a view and a local string would be gone when the rows are
  // used. The template goes in as an argument, so its double braces survive: "DiskUnhealthy-{{
  // $labels.disk_name }}".
  static const std::string unhealthy_flag = fmt::format("DiskUnhealthy-{}", kDiskNameTemplate);
  static const std::string attr_flag = fmt::format("DiskAttrUnhealthy-{}", kDiskNameTemplate);
  const std::string root = R"(mountpoint="/")", zfs = R"(fstype="zfs")";
  // Expressions of several lines end with a line end, so that the rule file holds
  // them as literal blocks and reads them back unchanged.
  return {
      {"cpu_high_usage", "CPUHighUsage",
       R"(100 - (avg by (instance) (irate(node_cpu_seconds_total{mode="idle"}[5m])) * 100) > 95)", "5m", kSeverityWarning,
       "300", "", ""},
      {"cpu_temp_high", "CPUTempHigh", R"(avg by (instance) (node_hwmon_temp_celsius{chip=~".*coretemp.*"} > 75))", "5m",
       kSeverityWarning, "300", "", ""},
      {"nvme_temp_high", "NVMETempHigh", R"(avg by (instance) (node_hwmon_temp_celsius{chip=~".*nvme.*"} > 70))", "5m",
       kSeverityWarning, "300", kBizKeyNvmeHighTemp, ""},
      {"mem_high_usage", "MemHighUsage",
       "((node_memory_MemTotal_bytes - node_memory_MemFree_bytes - node_memory_Cached_bytes - "
       "node_memory_Buffers_bytes) / node_memory_MemTotal_bytes) * 100 > 80",
       "5m", kSeverityWarning, "300", "", ""},
      {"disk_high_usage_l2", "DiskHighUsageL2", FsUsage(root, 90), "5m", kSeverityWarning, "300", "", ""},
      {"disk_high_usage_l3", "DiskHighUsageL3", FsUsage(root, 95), "5m", kSeverityCritical, "300", "", ""},
      {"zfs_high_usage_l1", "ZFSHighUsageL1", FsUsage(zfs, 80), "5m", kSeverityInfo, "300", "", ""},
      {"zfs_high_usage_l2", "ZFSHighUsageL2", FsUsage(zfs, 90), "5m", kSeverityWarning, "300", "", ""},
      {"zfs_high_usage_l3", "ZFSHighUsageL3", FsUsage(zfs, 95), "5m", kSeverityCritical, "300", "", ""},
      // The core server's request metrics: busy (100 requests a second) and slow (p99
      // above one second), per handler, method and server.
      {"request_too_slow", "RequestTooSlow",
       fmt::format("(sum by (handler, method, server) (rate({0}_count[5m])) >= 100)\nand\n"
                   "(histogram_quantile(0.99, sum by (handler, method, server, le) (rate({0}_bucket[5m]))) > 1)\n",
                   duration),
       "5m", kSeverityWarning, "300", "", ""},
      {"request_pending_too_many", "RequestPendingTooMany", in_flight + " > 100", "1m", kSeverityWarning, "60", "", ""},
      {"disk_unhealthy", unhealthy_flag, "smartmon_device_smart_healthy == 0", "5m", kSeverityCritical, "300",
       kBizKeyDisk, kDiskNameTemplate, true},
      // Every value/threshold pair compares with the series the metrics route exports
      // as "<attribute>_threshold".
      {"disk_attr_unhealthy", attr_flag,
       "smartmon_raw_read_error_rate_value < smartmon_raw_read_error_rate_threshold or\n"
       "smartmon_seek_error_rate_value < smartmon_seek_error_rate_threshold or\n"
       "smartmon_multi_zone_error_rate_value < smartmon_multi_zone_error_rate_threshold or\n"
       "smartmon_spin_retry_count_value < smartmon_spin_retry_count_threshold or\n"
       "smartmon_end_to_end_error_value < smartmon_end_to_end_error_threshold or\n"
       "smartmon_reallocated_sector_ct_raw_value > 0\n",
       "5m", kSeverityCritical, "300", kBizKeyDisk, kDiskNameTemplate, true},
  };
}

// std::map iterates in key order, so equal rules always give the same text.
void EmitMap(YAML::Emitter& out, const std::map<PromLabel, std::string>& m) {
  out << YAML::BeginMap;
  for (const auto& [k, v] : m) out << YAML::Key << k << YAML::Value << v;
  out << YAML::EndMap;
}

}  // namespace

// The controller is looked up at each call and not when the translator is made, so a translator
// obtained before the catalogue is loaded gives real texts afterwards.
Translate DefaultTranslate() {
  return [](std::string_view key, const std::vector<std::string>& args) -> std::string {
    if (localize::Controller == nullptr) return std::string(key);
    return localize::Controller->TrDefault(key, args);
  };
}

std::string SeverityString(std::string_view severity, const Translate& tr) {
  std::string_view s = severity;
  // An unknown value such as "page" or "" would otherwise form a key outside the three known
  // severities.
  if (s != kSeverityInfo && s != kSeverityWarning && s != kSeverityCritical) s = kSeverityInfo;
  return tr(fmt::format("prometheus.severity.{}", s), {});
}

std::vector<Rule> BuildRules(const Translate& tr) {
  std::vector<Rule> out;
  for (const auto& s : Specs()) {
    std::vector<std::string> args;
    // Only the disk rules pass an argument; it fills the description and the summary, while the
    // alert name is translated without one.
    if (s.disk_arg) args.emplace_back(kDiskNameTemplate);
    Rule r;
    r.Alert = tr(Key(s.id, "alert"), {});
    r.Expr = s.expr;
    r.For = std::string(s.dur);
    r.Labels[std::string(kLabelSeverity)] = std::string(s.severity);
    r.Annotations[std::string(kAnnRepeatLimit)] = std::string(s.limit);
    r.Annotations[std::string(kAnnRepeatFlag)] = std::string(s.flag);
    r.Annotations[std::string(kAnnDescription)] = tr(Key(s.id, "desc"), args);
    r.Annotations[std::string(kAnnSummary)] = tr(Key(s.id, "summary"), args);
    // The two business annotations go together: the NVMe rule has a key but an empty bizArgs, and
    // still carries both. A rule thus has either four or six annotations.
    if (!s.biz_key.empty()) {
      r.Annotations[std::string(kAnnBizKey)] = std::string(s.biz_key);
      r.Annotations[std::string(kAnnBizArgs)] = std::string(s.biz_args);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Writes the keys in a fixed order and leaves out empty optional parts. DecodeRuleFile reads
// missing parts as empty, so a file survives the round trip unchanged.
std::string EncodeRuleFile(const RuleFile& f) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "groups" << YAML::Value << YAML::BeginSeq;
  for (const auto& g : f.Groups) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << g.Name;
    out << YAML::Key << "rules" << YAML::Value << YAML::BeginSeq;
    for (const auto& r : g.Rules) {
      out << YAML::BeginMap;
      out << YAML::Key << "alert" << YAML::Value << r.Alert;
      out << YAML::Key << "expr" << YAML::Value;
      // The literal style applies to the next value only; one-line expressions keep the emitter's
      // default style.
      if (r.Expr.find('\n') != std::string::npos) out << YAML::Literal;
      out << r.Expr;
      if (!r.For.empty()) out << YAML::Key << "for" << YAML::Value << r.For;
      if (!r.Labels.empty()) {
        out << YAML::Key << "labels" << YAML::Value;
        EmitMap(out, r.Labels);
      }
      if (!r.Annotations.empty()) {
        out << YAML::Key << "annotations" << YAML::Value;
        EmitMap(out, r.Annotations);
      }
      out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter does not end the document with a line end, so it is added here.
  return std::string(out.c_str()) + "\n";
}

// Tolerant of missing keys, strict about wrong shapes. Empty text loads as a null node and is
// refused as not being a mapping; a mapping without "groups" gives a RuleFile with no groups.
Result<RuleFile> DecodeRuleFile(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return Err("rule file: not a mapping");
    RuleFile f;
    const YAML::Node groups = root["groups"];
    if (groups && !groups.IsSequence()) return Err("rule file: groups is not a list");
    for (const auto& g : groups) {
      RuleGroup rg;
      // The argument of as() is the fallback, so a missing name, and likewise a missing alert,
      // expr or for below, reads as "" instead of throwing.
      rg.Name = g["name"].as<std::string>("");
      for (const auto& r : g["rules"]) {
        Rule rule;
        rule.Alert = r["alert"].as<std::string>("");
        rule.Expr = r["expr"].as<std::string>("");
        rule.For = r["for"].as<std::string>("");
        // No fallback here: labels that are present but not a mapping, such as [1, 2], throw and
        // become an error through the handler below.
        if (r["labels"]) rule.Labels = r["labels"].as<std::map<std::string, std::string>>();
        if (r["annotations"]) rule.Annotations = r["annotations"].as<std::map<std::string, std::string>>();
        rg.Rules.push_back(std::move(rule));
      }
      f.Groups.push_back(std::move(rg));
    }
    return f;
  } catch (const YAML::Exception& e) {
    return Err(std::string("rule file: ") + e.what());
  }
}

// The five keys are present for every rule; an empty map is shown as null and not as {}.
nlohmann::json RuleJSON(const Rule& r) {
  return nlohmann::json{{"Alert", r.Alert},
                        {"Expr", r.Expr},
                        {"For", r.For},
                        {"Labels", r.Labels.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.Labels)},
                        {"Annotations", r.Annotations.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.Annotations)}};
}

// The text is a format string: each single-brace name is replaced, and a literal brace added to it
// must be doubled. "$1" has no braces and passes through for the relabelling. {os} is used twice,
// as the receiver of alerts and as the source of the disk metrics. The rule file name is relative,
// so the metrics server looks for it beside the configuration file.
std::string ConfigText(const ScrapeTargets& t) {
  return fmt::format(R"cfg(# The appliance's metrics server: it scrapes itself, node-exporter, the core
# server's local admin endpoint and the OS service's disk metrics, evaluates the
# built-in alert rules and sends firing alerts to the OS API, which plays the part
# of the alert manager (POST /api/v2/alerts).
global:
  scrape_interval: {scrape}
  evaluation_interval: {eval}

# Alerts go to the OS service on loopback.
alerting:
  alertmanagers:
    - static_configs:
        - targets:
            - "{os}"

# The built-in rules, rewritten at every start of the OS service.
rule_files:
  - "{rules}"

scrape_configs:
  - job_name: "prometheus"
    static_configs:
      - targets: ["{prom}"]

  # Host metrics: CPU, memory, temperatures, file systems.
  - job_name: "node-exporter"
    scrape_interval: 5s
    static_configs:
      - targets: ["{node}"]

  # Request metrics of the core server.
  - job_name: "tarvelle-core"
    static_configs:
      - targets: ["{core}"]

  # Disk health (smartmon_*); disk="/dev/sda" also gives disk_name="sda".
  - job_name: "tarvelle-os"
    scrape_interval: 60s
    metrics_path: "/os/metrics"
    static_configs:
      - targets: ["{os}"]
    metric_relabel_configs:
      - source_labels: [disk]
        regex: "/dev/([a-z0-9]+)"
        replacement: "$1"
        target_label: disk_name
)cfg",
                     fmt::arg("scrape", t.scrape_interval), fmt::arg("eval", t.evaluation_interval),
                     fmt::arg("os", t.os_api), fmt::arg("rules", kRuleFileName), fmt::arg("prom", t.prometheus),
                     fmt::arg("node", t.node_exporter), fmt::arg("core", t.core_admin));
}

}  // namespace tvl::promrules
