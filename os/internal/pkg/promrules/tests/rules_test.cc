/*
 * Checks the built-in alert rules, their texts in each catalogue language, the YAML and JSON forms
 * and the scrape configuration. The texts come from the real catalogues in the source tree,
 * through the translator that In() makes for one language. Most tests only compare values in
 * memory; the PromtoolCheck tests write files to a temporary directory and run promtool on them,
 * so that program must be installed.
 */
#include "os/internal/pkg/promrules/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/localize/localize.h"
#include "common/sutils/cmd.h"

namespace tvl::promrules {
namespace {

namespace fs = std::filesystem;

// The OS service's own catalogues, read from the source tree.
const localize::ControllerInstance& Catalogues() {
  // Loaded once at first use and shared by the tests; the instance is deliberately left to live
  // until the process ends.
  static localize::ControllerInstance* c = [] {
    auto* inst = new localize::ControllerInstance();
    // Without the variable the catalogues are looked for under the current directory, so the tests
    // then have to run from the source root.
    const char* src = std::getenv("TARVELLE_SOURCE_DIR");
    auto tree = localize::DirTree(std::string(src ? src : ".") + "/os/cmd");
    // EXPECT and not ASSERT, because the fatal form needs a function returning void. After a
    // failed load the instance is still returned, and the text comparisons then have no catalogue
    // behind them.
    EXPECT_TRUE(tree);
    if (tree) { EXPECT_TRUE(inst->LoadFS(*tree, localize::kCataloguePattern, localize::kSystemLangs)); }
    return inst;
  }();
  return *c;
}

// The language is captured by value, since the translator is used after the argument of this call
// is gone.
Translate In(std::string lang) {
  return [lang](std::string_view key, const std::vector<std::string>& args) {
    return Catalogues().Tr(lang, key, args);
  };
}

// Gives each test a fresh directory and removes it afterwards. The alias PromtoolCheck below makes
// the tests appear under that suite name.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tvl-monitor-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Put(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // program is started on it. An existing file of that name is overwritten.
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

// Pins the whole table row by row. A rule that is added, removed or moved must be changed here
// too, as must the positions used in the tests below.
TEST(BuiltInRules, ThirteenRulesInOrderWithTheirDurationsLimitsAndSeverities) {
  struct Want {
    const char* flag;
    const char* dur;
    const char* severity;
    const char* limit;
    const char* biz_key;  // nullptr: none
  };
  const std::vector<Want> want = {
      {"CPUHighUsage", "5m", "warning", "300", nullptr},
      {"CPUTempHigh", "5m", "warning", "300", nullptr},
      {"NVMETempHigh", "5m", "warning", "300", "nvme-high-temp"},
      {"MemHighUsage", "5m", "warning", "300", nullptr},
      {"DiskHighUsageL2", "5m", "warning", "300", nullptr},
      {"DiskHighUsageL3", "5m", "critical", "300", nullptr},
      {"ZFSHighUsageL1", "5m", "info", "300", nullptr},
      {"ZFSHighUsageL2", "5m", "warning", "300", nullptr},
      {"ZFSHighUsageL3", "5m", "critical", "300", nullptr},
      {"RequestTooSlow", "5m", "warning", "300", nullptr},
      {"RequestPendingTooMany", "1m", "warning", "60", nullptr},
      {"DiskUnhealthy-{{ $labels.disk_name }}", "5m", "critical", "300", "disk"},
      {"DiskAttrUnhealthy-{{ $labels.disk_name }}", "5m", "critical", "300", "disk"},
  };
  auto rules = BuildRules(In("en-US"));
  // Fatal, because the loop indexes both lists by the same position.
  ASSERT_EQ(rules.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].flag);
    const Rule& r = rules[i];
    EXPECT_EQ(r.Annotations.at("repeatflag"), want[i].flag);
    EXPECT_EQ(r.For, want[i].dur);
    // Compares the whole map, so an extra label fails as well as a wrong severity.
    EXPECT_EQ(r.Labels, (std::map<std::string, std::string>{{"severity", want[i].severity}}));
    EXPECT_EQ(r.Annotations.at("repeatlimit"), want[i].limit);
    EXPECT_FALSE(r.Annotations.at("summary").empty());
    EXPECT_FALSE(r.Annotations.at("description").empty());
    if (want[i].biz_key) {
      EXPECT_EQ(r.Annotations.at("bizKey"), want[i].biz_key);
      // The NVMe rule has a business key with empty arguments. at() throws for a missing
      // annotation, so the empty one must still be present.
      EXPECT_EQ(r.Annotations.at("bizArgs"), std::string(want[i].biz_key) == "disk" ? "{{ $labels.disk_name }}" : "");
      // Four annotations belong to every rule, and the business key and its arguments make six.
      EXPECT_EQ(r.Annotations.size(), 6u);
    } else {
      EXPECT_EQ(r.Annotations.size(), 4u);
    }
  }
}

// Indexes count from 0, so rules[8] is the ninth rule, the 95% level for pools.
TEST(BuiltInRules, ExpressionsSelectWhatTheyWatch) {
  auto rules = BuildRules(In("zh-CN"));
  ASSERT_EQ(rules.size(), 13u);
  EXPECT_EQ(rules[0].Expr, R"(100 - (avg by (instance) (irate(node_cpu_seconds_total{mode="idle"}[5m])) * 100) > 95)");
  EXPECT_EQ(rules[4].Expr,
            R"(100 * (1 - (node_filesystem_free_bytes{mountpoint="/"} / node_filesystem_size_bytes{mountpoint="/"})) > 90)");
  EXPECT_EQ(rules[5].Expr,
            R"(100 * (1 - (node_filesystem_free_bytes{mountpoint="/"} / node_filesystem_size_bytes{mountpoint="/"})) > 95)");
  // Rule 9 selects the pools in both metrics.
  EXPECT_EQ(rules[8].Expr,
            R"(100 * (1 - (node_filesystem_free_bytes{fstype="zfs"} / node_filesystem_size_bytes{fstype="zfs"})) > 95)");
  // The metric names are spelled out here, while the rules take them from the web server's
  // constants; a renamed metric therefore shows up in this test.
  EXPECT_NE(rules[9].Expr.find("tvl_http_request_duration_seconds_count[5m]"), std::string::npos);
  EXPECT_NE(rules[9].Expr.find("histogram_quantile(0.99"), std::string::npos);
  EXPECT_EQ(rules[10].Expr, "tvl_http_requests_in_flight > 100");
  EXPECT_EQ(rules[11].Expr, "smartmon_device_smart_healthy == 0");
  // Every value of rule 13 is compared with a series the disk metrics route exports.
  EXPECT_NE(rules[12].Expr.find("smartmon_multi_zone_error_rate_value < smartmon_multi_zone_error_rate_threshold or\n"),
            std::string::npos);
  EXPECT_EQ(rules[12].Expr.find("raw_threshold"), std::string::npos);
  // Six comparisons, each on a line that ends with a line end: five joined by "or", and the last
  // one against 0.
  EXPECT_EQ(std::count(rules[12].Expr.begin(), rules[12].Expr.end(), '\n'), 6);
}

// Samples exact texts in two languages, with the disk template standing unexpanded in the disk
// rules. The loop at the end then covers each rule in each language, but only for leftover keys.
TEST(BuiltInRules, TextsFollowTheLanguageAndNameTheDiskTemplate) {
  struct Case {
    const char* lang;
    size_t rule;
    const char* alert;
    const char* summary;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"zh-CN", 0, "CPU高占用告警", "CPU使用率持续过高", "CPU使用率持续5分钟超过95%"},
      {"en-US", 0, "CPU High Usage Alert", "CPU usage is consistently high", "CPU usage exceeds 95% for 5 minutes"},
      {"zh-CN", 4, "系统磁盘空间容量90%告警", "系统磁盘空间使用率高于90%", "系统磁盘空间使用率超过90%时触发告警"},
      {"en-US", 4, "System Disk Usage 90% Alert", "System disk usage exceeds 90%", "System disk usage exceeds 90%"},
      {"zh-CN", 11, "硬盘异常", "硬盘{{ $labels.disk_name }}健康度异常",
       "硬盘{{ $labels.disk_name }}健康状态不正常，可能有硬件故障，请查看硬盘详情"},
      {"en-US", 12, "Disk S.M.A.R.T Attributes Unhealthy", "Disk {{ $labels.disk_name }} S.M.A.R.T attributes abnormal",
       "Disk {{ $labels.disk_name }} is showing unhealthy status, potential hardware failure detected. Please check disk "
       "details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.rule));
    auto rules = BuildRules(In(c.lang));
    EXPECT_EQ(rules[c.rule].Alert, c.alert);
    EXPECT_EQ(rules[c.rule].Annotations.at("summary"), c.summary);
    EXPECT_EQ(rules[c.rule].Annotations.at("description"), c.description);
  }
  // Every rule has its texts in every catalogue language.
  for (const auto& lang : localize::kSystemLangs) {
    for (const auto& r : BuildRules(In(lang))) {
      // "prometheus." is the start of the catalogue keys, so finding it in a text means that a key
      // was shown instead of a translation.
      EXPECT_EQ(r.Alert.find("prometheus."), std::string::npos) << lang << " " << r.Alert;
      EXPECT_EQ(r.Annotations.at("summary").find("prometheus."), std::string::npos) << lang;
      EXPECT_EQ(r.Annotations.at("description").find("prometheus."), std::string::npos) << lang;
    }
  }
}

// The empty value and "page" are not known severities and must read exactly like "info".
TEST(Severity, KnownValuesAndAnyOtherAsInfo) {
  struct Case {
    const char* value;
    const char* zh;
    const char* en;
  };
  const std::vector<Case> cases = {{"info", "常规通知", "General Notification"},
                                   {"warning", "警报通知", "Alert Notification"},
                                   {"critical", "紧急告警", "Critical Alert"},
                                   {"", "常规通知", "General Notification"},
                                   {"page", "常规通知", "General Notification"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SeverityString(c.value, In("zh-CN")), c.zh) << c.value;
    EXPECT_EQ(SeverityString(c.value, In("en-US")), c.en) << c.value;
  }
}

TEST(RuleFileYaml, RoundTripsOneGroupAndLeavesOutEmptyParts) {
  Rule bare{.Alert = "Bare", .Expr = "up == 0"};
  RuleFile f{{RuleGroup{"tarvelle", BuildRules(In("zh-CN"))}}};
  // Added last, so that everything after "alert: Bare" in the encoded text belongs to this rule
  // and the searches below cannot hit another one.
  f.Groups[0].Rules.push_back(bare);
  std::string text = EncodeRuleFile(f);
  auto back = DecodeRuleFile(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Rule files compare field by field, so this also proves that the multi-line expressions come
  // back with their line ends.
  EXPECT_EQ(*back, f);
  // The bare rule has neither a duration nor labels nor annotations in the file.
  auto tail = text.substr(text.find("alert: Bare"));
  EXPECT_EQ(tail.find("for:"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("labels:"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("annotations:"), std::string::npos) << tail;
  // Rule 13 stays on separate lines.
  EXPECT_NE(text.find("expr: |"), std::string::npos) << text;
}

// Four different failures: a list that is never closed, a document that is a list, "groups" as a
// number, and labels given as a list. The first and the last arrive as YAML exceptions, the other
// two are refused by explicit checks.
TEST(RuleFileYaml, MalformedFilesAreErrors) {
  for (const char* bad : {"groups: [", "- a\n- b\n", "groups: 3\n", "groups:\n  - rules:\n      - labels: [1, 2]\n"}) {
    EXPECT_FALSE(DecodeRuleFile(bad)) << bad;
  }
}

// Rule 10 is the one with "1m" and "60", so values taken from a neighbouring rule would be
// noticed.
TEST(RuleJson, KeysAsTheRulesRouteShowsThem) {
  auto j = RuleJSON(BuildRules(In("en-US"))[10]);
  EXPECT_EQ(j["Alert"], "Too Many Pending Requests");
  EXPECT_EQ(j["For"], "1m");
  EXPECT_EQ(j["Labels"]["severity"], "warning");
  EXPECT_EQ(j["Annotations"]["repeatlimit"], "60");
  // A rule without labels shows null under the key.
  EXPECT_TRUE(RuleJSON(Rule{.Alert = "x"})["Labels"].is_null());
}

using PromtoolCheck = TempDir;

// Runs the real checker on the generated files, which covers expression syntax that the text
// comparisons cannot judge.
TEST_F(PromtoolCheck, ConfigAndRulesInEveryLanguageAreAccepted) {
  for (const auto& lang : localize::kSystemLangs) {
    SCOPED_TRACE(lang);
    // The file must bear the name that the configuration refers to. Each language overwrites the
    // one before, and the last one stays for the configuration check.
    Put(std::string(kRuleFileName), EncodeRuleFile(RuleFile{{RuleGroup{"tarvelle", BuildRules(In(lang))}}}));
    auto rules = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("promtool", {"check", "rules", dir_ + "/" + std::string(kRuleFileName)}), std::chrono::seconds(60)));
    EXPECT_TRUE(rules.ok()) << rules.out << rules.err;
    EXPECT_NE(rules.out.find("SUCCESS: 13 rules found"), std::string::npos) << rules.out;
  }
  // Written to the same directory as the rules, because the relative rule file name is resolved
  // from there; the check below expects exactly one rule file to be found.
  std::string cfg = Put("prometheus.yml", ConfigText(ScrapeTargets{}));
  auto check = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("promtool", {"check", "config", cfg}), std::chrono::seconds(60)));
  EXPECT_TRUE(check.ok()) << check.out << check.err;
  EXPECT_NE(check.out.find("SUCCESS: 1 rule files found"), std::string::npos) << check.out;
}

TEST_F(PromtoolCheck, AFaultyRuleIsRefused) {
  // The checker is strict enough to catch a broken expression in our file format.
  Rule broken{.Alert = "Broken", .Expr = "sum by (instance (up)", .For = "5m"};
  std::string path = Put("bad.yml", EncodeRuleFile(RuleFile{{RuleGroup{"tarvelle", {broken}}}}));
  auto r = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("promtool", {"check", "rules", path}), std::chrono::seconds(60)));
  EXPECT_FALSE(r.ok());
}

TEST(ConfigFile, TargetsAndTheDiskRelabelling) {
  // Each port differs from its default and from the others, so a fixed address or two swapped
  // targets would fail. The intervals are left at their default of 15s.
  ScrapeTargets t{.prometheus = "127.0.0.1:19090", .node_exporter = "127.0.0.1:19100", .core_admin = "127.0.0.1:12019",
                  .os_api = "127.0.0.1:14000"};
  std::string c = ConfigText(t);
  // The entries that span lines include the indentation, which ties the interval and the path to
  // the right job.
  for (const char* want : {"scrape_interval: 15s", "evaluation_interval: 15s", "- \"127.0.0.1:14000\"",
                           "- \"tarvelle_rules.yml\"", "job_name: \"prometheus\"", "targets: [\"127.0.0.1:19090\"]",
                           "job_name: \"node-exporter\"\n    scrape_interval: 5s", "targets: [\"127.0.0.1:19100\"]",
                           "job_name: \"tarvelle-core\"", "targets: [\"127.0.0.1:12019\"]",
                           "job_name: \"tarvelle-os\"\n    scrape_interval: 60s\n    metrics_path: \"/os/metrics\"",
                           "regex: \"/dev/([a-z0-9]+)\"", "replacement: \"$1\"", "target_label: disk_name"}) {
    EXPECT_NE(c.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace tvl::promrules
