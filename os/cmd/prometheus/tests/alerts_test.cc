/*
 * Posts alert batches to the hook through a small test server and compares what follows: LED
 * calls, notices sent and the flags held in the repeat map. The fixture replaces the disk, notice,
 * LED and clock dependencies with recorders and a hand-moved time, so limits and lifetimes of
 * minutes or hours are tested without waiting. Its Fresh method rebuilds this state for each test
 * and again for each table case. The time parser, on which the end-of-alert decision rests, is
 * tested directly at the end.
 */
#include "os/cmd/prometheus/alerts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "common/localize/localize.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/prometheus/routes_prometheus.h"
#include "os/internal/pkg/promrules/rules.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::prometheusroutes {
namespace {

using namespace std::chrono_literals;
using osentity::BlockDevice;

// Loads the catalogues on first use and keeps them for the life of the process, so the returned
// reference stays valid. Without TARVELLE_SOURCE_DIR the tree is looked for below the working
// directory. If it cannot be read, the instance stays without texts, and the localized titles
// expected below depend on those texts.
const localize::ControllerInstance& Catalogues() {
  static localize::ControllerInstance* c = [] {
    auto* inst = new localize::ControllerInstance();
    const char* src = std::getenv("TARVELLE_SOURCE_DIR");
    auto tree = localize::DirTree(std::string(src ? src : ".") + "/os/cmd");
    if (tree) (void)inst->LoadFS(*tree, localize::kCataloguePattern, localize::kSystemLangs);
    return inst;
  }();
  return *c;
}

// Disks by name, their SMART records, and the calls made.
class Disks : public osservice::fakes::FakeDisk {
 public:
  Disks() : FakeDisk("disk", std::make_shared<osservice::fakes::Journal>()) {}
  Result<BlockDevice> GetDiskInfoByName(const std::string& name, bool) override {
    std::lock_guard l(mu_);
    // Noted before the search, so failed lookups are recorded too. That lets a test prove that the
    // hook did not ask for a disk at all.
    lookups.push_back(name);
    auto it = disks.find(name);
    if (it == disks.end()) return Err("error.disk.query_info_fail");
    return it->second;
  }
  Result<osentity::LsblkInfo> GetAllDiskInfos(bool, bool) override {
    if (listing_fails) return Err("lsblk failed");
    osentity::LsblkInfo info;
    for (const auto& [_, bd] : disks) info.BlockDevices.push_back(bd);
    return info;
  }
  // A disk without an entry in warnings counts as unreadable. The map starts empty, so a case must
  // fill it before a SMART read can succeed.
  Result<osentity::SMART> GetDiskSMARTInfo(const BlockDevice& bd) override {
    auto it = warnings.find(bd.Name);
    if (it == warnings.end()) return Err("smartctl failed");
    osentity::SMART s;
    s.NvmeSmartHealthInformationLog.CriticalWarning = it->second;
    return s;
  }
  std::map<std::string, BlockDevice> disks;
  std::map<std::string, int64_t> warnings;  // critical-warning field by disk
  bool listing_fails = false;
  std::mutex mu_;
  std::vector<std::string> lookups;
};

// Keeps whole notices, not just titles, so that one test can check the stored fields. The tests
// read sent under mu or after the reply to a post.
class Notices : public osservice::fakes::FakeNotification {
 public:
  Notices() : FakeNotification("notification", std::make_shared<osservice::fakes::Journal>()) {}
  Status PublishToAll(const osentity::CommonNotify& n) override {
    std::lock_guard l(mu);
    sent.push_back(n);
    return Ok();
  }
  std::mutex mu;
  std::vector<osentity::CommonNotify> sent;
};

// An NVMe disk is built with an empty hctl, which is why its expected LED text is "nvme:" with
// nothing after the colon.
BlockDevice Disk(std::string name, std::string hctl, std::string tran) {
  BlockDevice bd;
  bd.Name = std::move(name);
  bd.Hctl = std::move(hctl);
  bd.Tran = std::move(tran);
  return bd;
}

// An alert as the metrics server posts it.
nlohmann::json Alert(const std::string& flag, const std::string& limit, const std::string& biz_key = "",
                     const std::string& biz_args = "", const std::string& severity = "critical") {
  // The limit is text, as annotation values are, so bad ones such as "5m" can be posted. The
  // summary includes biz_args: "sda" gives the "硬盘sda健康度异常" that the expected titles end with.
  nlohmann::json ann = {{"repeatflag", flag},
                        {"repeatlimit", limit},
                        {"summary", "硬盘" + biz_args + "健康度异常"},
                        {"description", "desc " + flag}};
  // An empty biz_key leaves out both entries. A disk key with empty arguments is a different case:
  // both are present, and the alert is expected to send its notice without touching an LED.
  if (!biz_key.empty()) {
    ann["bizKey"] = biz_key;
    ann["bizArgs"] = biz_args;
  }
  // The end lies well after the test clock, which starts at 00:10. Even the sweep test, which
  // posts again 3000 seconds later at 01:00, still sends a firing alert.
  return {{"labels", {{"alertname", "硬盘异常"}, {"severity", severity}}},
          {"annotations", ann},
          {"startsAt", "2026-12-18T00:00:00.123Z"},
          {"endsAt", "2026-12-18T06:00:00Z"},
          {"generatorURL", "http://127.0.0.1:9090/graph"}};
}

// Runs the hook behind a real HTTP round trip with its surroundings under test control. mu_ guards
// the clock and the LED list, which the holder's callbacks reach from the server while the test
// uses them too.
class AlertHookTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // Everything new: disks, notices, LEDs, clock, holder and server.
  void Fresh() {
    // The old server and holder must go before the members are replaced, since the holder's
    // callbacks reach those members through this. It is also why leds_ and now_ can be reset here
    // without the lock.
    server_.reset();
    holder_.reset();
    disks_ = std::make_shared<Disks>();
    notices_ = std::make_shared<Notices>();
    leds_.clear();
    now_ = *ParseRFC3339("2026-12-18T00:10:00Z");
    disks_->disks = {{"sda", Disk("sda", "0:0:0:0", "sata")},
                     {"sdb", Disk("sdb", "1:0:0:0", "sata")},
                     {"nvme0n1", Disk("nvme0n1", "", "nvme")}};
    AlertDeps d;
    d.disk = [this] { return disks_; };
    d.notify = [this] { return notices_; };
    // Writes a call as one comparable line. "hctl:0:0:0:0 colours=1/2 state=0" means one colour in
    // the list, that colour being 2, and state 0.
    d.set_led = [this](const std::string& type, const std::string& id, const std::vector<int>& colours, int state) {
      std::lock_guard l(mu_);
      leds_.push_back(type + ":" + id + " colours=" + std::to_string(colours.size()) + "/" +
                      std::to_string(colours.at(0)) + " state=" + std::to_string(state));
    };
    d.now = [this] {
      std::lock_guard l(mu_);
      return now_;
    };
    // Uses the real Chinese catalogue, so the titles also check the severity texts: "critical"
    // becomes 紧急告警 and "warning" becomes 警报通知.
    d.severity_text = [](std::string_view s) {
      return promrules::SeverityString(s, [](std::string_view k, const std::vector<std::string>& a) {
        return Catalogues().Tr("zh-CN", k, a);
      });
    };
    holder_ = NewAlertsHolder(600s, 3600s, std::move(d));
    server_ = std::make_unique<web::testing::RouteServer>(
        "", [this](web::RouteGroup& g) { RegisterAlertRouteWith(g, holder_); });
  }
  // Expects status 200 and an empty body for whatever is posted, so the tests with unusable bodies
  // also check that the sender is not shown an error.
  void Post(const std::string& body) {
    auto r = server_->Call("POST", std::string(kRouteAlerts), "", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  void Advance(std::chrono::seconds s) {
    std::lock_guard l(mu_);
    now_ += s;
  }
  std::vector<std::string> Leds() {
    std::lock_guard l(mu_);
    return leds_;
  }
  std::vector<std::string> Titles() {
    std::lock_guard l(notices_->mu);
    std::vector<std::string> out;
    for (const auto& n : notices_->sent) out.push_back(n.Payload.value("title", ""));
    return out;
  }

  std::shared_ptr<Disks> disks_ = std::make_shared<Disks>();
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
  std::mutex mu_;
  std::vector<std::string> leds_;
  // Inside the firing alerts' window (they end at 01:00).
  SysClock::time_point now_;
  std::shared_ptr<AlertsHolder> holder_;
  // Declared last and so destroyed first: the server stops before the holder, clock and recorders
  // its route depends on.
  std::unique_ptr<web::testing::RouteServer> server_;
};

// Each case starts from a fresh fixture, posts its steps in order and compares the totals at the
// end, so an action that should have been held back shows up as an extra entry.
TEST_F(AlertHookTest, PostedBatches) {
  struct Step {
    std::chrono::seconds advance;  // before the post
    nlohmann::json batch;
  };
  struct Case {
    const char* name;
    std::function<void(Disks&)> disks;  // changes to the three disks
    std::vector<Step> steps;
    // LEDs and titles are expected in the order the hook acted.
    std::vector<std::string> leds;
    std::vector<std::string> titles;
    // Flags come out sorted, not in posting order: sdx, CPU, sdb are expected as CPUHighUsage,
    // DiskUnhealthy-sdb, DiskUnhealthy-sdx.
    std::vector<std::string> flags;
  };
  const nlohmann::json cpu = Alert("CPUHighUsage", "300");
  // The first case walks the edge of the limit. Its posts fall 0, 299 and 300 seconds after the
  // first; the second is held back, and the third acts because 300 seconds have fully passed. Two
  // LED calls and two notices remain. Later cases show that a flag is recorded even when the disk
  // lookup fails, but not when the repeat limit cannot be read.
  const std::vector<Case> cases = {
      {"a disk alert lights its bay red and tells everyone, once within its limit",
       {},
       {{0s, {Alert("DiskUnhealthy-sda", "300", "disk", "sda")}},
        {299s, {Alert("DiskUnhealthy-sda", "300", "disk", "sda")}},
        {1s, {Alert("DiskUnhealthy-sda", "300", "disk", "sda")}}},
       {"hctl:0:0:0:0 colours=1/2 state=0", "hctl:0:0:0:0 colours=1/2 state=0"},
       {"[紧急告警]硬盘sda健康度异常", "[紧急告警]硬盘sda健康度异常"},
       {"DiskUnhealthy-sda"}},
      {"each disk is suppressed on its own",
       {},
       {{0s, {Alert("DiskUnhealthy-sda", "300", "disk", "sda"), Alert("DiskUnhealthy-sdb", "300", "disk", "sdb")}}},
       {"hctl:0:0:0:0 colours=1/2 state=0", "hctl:1:0:0:0 colours=1/2 state=0"},
       {"[紧急告警]硬盘sda健康度异常", "[紧急告警]硬盘sdb健康度异常"},
       {"DiskUnhealthy-sda", "DiskUnhealthy-sdb"}},
      {"an NVMe disk's LED is of the nvme kind",
       {},
       {{0s, {Alert("DiskAttrUnhealthy-nvme0n1", "300", "disk", "nvme0n1", "warning")}}},
       {"nvme: colours=1/2 state=0"},
       {"[警报通知]硬盘nvme0n1健康度异常"},
       {"DiskAttrUnhealthy-nvme0n1"}},
      {"a disk alert without a disk only tells",
       {},
       {{0s, {Alert("DiskUnhealthy-", "300", "disk", "")}}},
       {},
       {"[紧急告警]硬盘健康度异常"},
       {"DiskUnhealthy-"}},
      {"other alerts only update the repeat map",
       {},
       {{0s, {cpu, Alert("MemHighUsage", "300"), Alert("RequestPendingTooMany", "60", "other", "x")}}},
       {},
       {},
       {"CPUHighUsage", "MemHighUsage", "RequestPendingTooMany"}},
      {"a failed lookup skips only its own alert",
       {},
       {{0s,
         {Alert("DiskUnhealthy-sdx", "300", "disk", "sdx"), cpu, Alert("DiskUnhealthy-sdb", "300", "disk", "sdb")}}},
       {"hctl:1:0:0:0 colours=1/2 state=0"},
       {"[紧急告警]硬盘sdb健康度异常"},
       {"CPUHighUsage", "DiskUnhealthy-sdb", "DiskUnhealthy-sdx"}},
      {"a disk argument that is not a disk name is never looked up",
       {},
       {{0s, {Alert("DiskUnhealthy-x", "300", "disk", "../sda")}}},
       {},
       {},
       {"DiskUnhealthy-x"}},
      {"a bad repeat limit skips that alert",
       {},
       {{0s, {Alert("DiskUnhealthy-sda", "5m", "disk", "sda"), Alert("DiskUnhealthy-sdb", "", "disk", "sdb"), cpu}}},
       {},
       {},
       {"CPUHighUsage"}},
      {"an alert sent after recovery acts on nothing",
       {},
       {{0s,
         {[] {
           auto a = Alert("DiskUnhealthy-sda", "300", "disk", "sda");
           // Five minutes before the clock's 00:10, so this alert has already ended. It must leave
           // no flag behind, or the firing alert one second later would fall inside the 300-second
           // limit and the expected LED call would be missing.
           a["endsAt"] = "2026-12-18T00:05:00+00:00";
           return a;
         }()}},
        // The same alert firing again afterwards is not held back by it.
        {1s, {Alert("DiskUnhealthy-sda", "300", "disk", "sda")}}},
       {"hctl:0:0:0:0 colours=1/2 state=0"},
       {"[紧急告警]硬盘sda健康度异常"},
       {"DiskUnhealthy-sda"}},
      {"an end time of zero (amtool, Alertmanager's own clients) is no end",
       {},
       {{0s, {[] {
           auto a = Alert("DiskUnhealthy-sda", "300", "disk", "sda");
           // This time is far before the clock's and would count as long ended if compared like
           // any other, so the hook has to treat it as no end at all.
           a["endsAt"] = "0001-01-01T00:00:00.000Z";
           return a;
         }()}}},
       {"hctl:0:0:0:0 colours=1/2 state=0"},
       {"[紧急告警]硬盘sda健康度异常"},
       {"DiskUnhealthy-sda"}},
      {"NVMe temperature: told when a disk reports the temperature bit",
       [](Disks& d) { d.warnings = {{"sda", 0}, {"nvme0n1", 2 | 4}}; },
       {{0s, {Alert("NVMETempHigh", "300", "nvme-high-temp", "", "warning")}}},
       {},
       {"[警报通知]硬盘健康度异常"},
       {"NVMETempHigh"}},
      {"NVMe temperature: other warning bits and failed reads tell nothing",
       [](Disks& d) { d.warnings = {{"nvme0n1", 1 | 4 | 8}}; },
       {{0s, {Alert("NVMETempHigh", "300", "nvme-high-temp", "", "warning")}}},
       {},
       {},
       {"NVMETempHigh"}},
      {"NVMe temperature: a failed listing tells nothing",
       [](Disks& d) {
         // The bit that matters here is 2. It is set, so the silence expected in this case can
         // come from nothing but the failed listing. In the cases above, 2 | 4 = 6 contains it and
         // a notice is sent, while 1 | 4 | 8 = 13 does not.
         d.warnings = {{"nvme0n1", 2}};
         d.listing_fails = true;
       },
       {{0s, {Alert("NVMETempHigh", "300", "nvme-high-temp", "", "warning")}}},
       {},
       {},
       {"NVMETempHigh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Has to follow Fresh, which puts a new Disks object in place and would discard earlier
    // changes.
    if (c.disks) c.disks(*disks_);
    for (const auto& s : c.steps) {
      // The clock moves before the post, so a step's time counts from the previous step: 299s and
      // then 1s add up to 300.
      Advance(s.advance);
      Post(s.batch.dump());
    }
    // Checked right after the last reply without waiting, so the hook must finish its work before
    // it answers.
    EXPECT_EQ(Leds(), c.leds);
    EXPECT_EQ(Titles(), c.titles);
    EXPECT_EQ(holder_->Flags(), c.flags);
  }
}

TEST_F(AlertHookTest, TheNoticeIsAStoredSystemAlertForEveryone) {
  // json::array is spelled out so that a single alert is posted as a list with one element.
  Post(nlohmann::json::array({Alert("DiskUnhealthy-sda", "300", "disk", "sda")}).dump());
  // Stops the test here if the count is wrong, because the next line takes the first element.
  ASSERT_EQ(notices_->sent.size(), 1u);
  const auto& n = notices_->sent[0];
  EXPECT_EQ(n.EventName, "server_notice");
  EXPECT_TRUE(n.Persist);
  EXPECT_EQ(n.Payload["source"], "system");
  EXPECT_EQ(n.Payload["type"], "alert");
  EXPECT_EQ(n.Payload["title"], "[紧急告警]硬盘sda健康度异常");
  EXPECT_EQ(n.Payload["content"], "desc DiskUnhealthy-sda");
  // In the notice, bizArgs carries the alert's severity; in the posted annotations the same key
  // held the disk name.
  EXPECT_EQ(n.Payload["bizArgs"], "critical");
  EXPECT_EQ(n.Payload["status"], "unread");
  // The id is made by the hook, so the test can ask no more than that there is one.
  EXPECT_FALSE(n.Payload["id"].get<std::string>().empty());
}

TEST_F(AlertHookTest, BodiesThatAreNotListsOfAlertsChangeNothing) {
  // In order: no text, broken JSON, an object instead of a list, numbers for alerts, a list for
  // labels, a numeric repeat limit and an unreadable end time. The later ones are well-formed
  // JSON, so the types inside an alert are checked as well as the outer shape.
  for (const char* body : {"", "{", "{\"labels\":{}}", "[1,2]", "[{\"labels\":[]}]",
                           "[{\"annotations\":{\"repeatlimit\":300}}]", "[{\"endsAt\":\"yesterday\"}]"}) {
    SCOPED_TRACE(body);
    Post(body);
  }
  EXPECT_TRUE(holder_->Flags().empty());
  EXPECT_TRUE(Leds().empty());
  EXPECT_TRUE(notices_->sent.empty());
  EXPECT_TRUE(disks_->lookups.empty());
}

TEST_F(AlertHookTest, ABatchNestedTooDeepChangesNothing) {
  // An alert that acts, with one extra annotation nested 200 deep (limit 64), then 10.
  auto with_depth = [](size_t depth) {
    auto a = Alert("Deep", "300");
    // A placeholder that is swapped in the finished text. The search string "@" with its quotes is
    // three characters long, and depth opening and closing brackets take its place, so a depth of
    // 10 becomes ten nested lists.
    a["annotations"]["extra"] = "@";
    std::string body = nlohmann::json::array({a}).dump();
    body.replace(body.find("\"@\""), 3, std::string(depth, '[') + std::string(depth, ']'));
    return body;
  };
  Post(with_depth(200));
  EXPECT_TRUE(holder_->Flags().empty());
  EXPECT_TRUE(notices_->sent.empty());
  // The same alert with shallow nesting is accepted. This shows that the depth caused the refusal
  // above, not the unusual annotation. The list, alert and annotations add three levels, so 10
  // becomes 13, well below 64.
  Post(with_depth(10));
  EXPECT_FALSE(holder_->Flags().empty());
}

TEST_F(AlertHookTest, TheSweepDropsEntriesOlderThanTheirLifetime) {
  Post(nlohmann::json::array({Alert("A", "300")}).dump());
  Advance(3000s);
  Post(nlohmann::json::array({Alert("B", "300")}).dump());
  Advance(600s);  // A is 3600 s old, B 600 s
  // Called by hand because the test's clock moves without real time passing. A is exactly at the
  // 3600-second lifetime and must stay: an entry has to be older than that to go.
  holder_->Sweep();
  EXPECT_EQ(holder_->Flags(), (std::vector<std::string>{"A", "B"}));
  Advance(1s);
  // Now A is 3601 seconds old and is dropped, while B at 601 seconds stays.
  holder_->Sweep();
  EXPECT_EQ(holder_->Flags(), (std::vector<std::string>{"B"}));
}

TEST(RFC3339, TimesAsTheMetricsServerAndAmtoolWriteThem) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<int64_t> unix_ms;
  };
  // The offset is taken off to reach UTC: 01:01:02.5 at +01:00 and 00:01:02.5Z are the same
  // instant, and 23:01:02 at -01:00 falls on the next day in UTC. The refused texts lack an
  // offset, name month 13, have a dot without digits, or carry extra characters after the Z.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-18T00:01:02.5Z", 1797552062500},
      {"2026-12-18T01:01:02.500123+01:00", 1797552062500},
      {"2026-12-17T23:01:02-01:00", 1797552062000},
      {"2026-12-18T00:01:02", std::nullopt},
      {"2026-13-18T00:01:02Z", std::nullopt},
      {"2026-12-18T00:01:02.Z", std::nullopt},
      {"2026-12-18T00:01:02Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // Asserted first so that both optionals are known to agree before either is read.
    ASSERT_EQ(t.has_value(), c.unix_ms.has_value()) << c.text;
    // Compared in whole milliseconds, so the microseconds of ".500123" drop out and the value ends
    // in 500.
    if (t) { EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), *c.unix_ms) << c.text; }
  }
  // Times the clock cannot hold (Go's zero time among them) read as its ends.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), SysClock::time_point::min());
  // A clock that counts nanoseconds in 64 bits reaches from about 1677 to 2262, so 1600 and 9999
  // both lie outside. They are clamped to the nearest end instead of overflowing into a wrong
  // date.
  EXPECT_EQ(ParseRFC3339("1600-06-01T00:00:00.5+01:00"), SysClock::time_point::min());
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z"), SysClock::time_point::max());
}

}  // namespace
}  // namespace tvl::prometheusroutes
