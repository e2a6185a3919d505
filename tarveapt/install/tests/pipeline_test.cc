// The install pipeline over packages made by the registry's package script, with the
// module scripts run for real under `sh` and the virtual appliance's systemctl, reboot
// and update stand-ins.
#include "tarveapt/install/install.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarveapt/install/archive.h"
#include "tarveapt/testing/kup_testing.h"
#include "tarveapt/utils/log.h"

namespace tvl::kup::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvelle::DiffCheck;
using tarvelle::ModuleVersionBuild;

// A script that notes its run, the LED state and the main unit's state at that moment.
std::string NoteScript(const std::string& tag) {
  // Each script leaves three traces named after its tag: a line in ran.log, a copy of the LED
  // state and a copy of the unit states. The closing "|| true" matters because the exit status of
  // the last command is the script's own: without it, a run in which no units.json exists would
  // count as a failed install.
  return "echo " + tag + " >> \"$TARVELLE_ROOT/ran.log\"\n"
         "cat \"$TARVELLE_ROOT/led\" > \"$TARVELLE_ROOT/led-at-" + tag + "\"\n"
         "cp \"$TARVELLE_ROOT/run/sim/units.json\" \"$TARVELLE_ROOT/units-at-" + tag + "\" 2>/dev/null || true\n";
}

// Runs whole installs below root_, which the module scripts reach through $TARVELLE_ROOT, while
// src_ holds the module sources and the packed release. The hooks write the LED state to a file,
// so that scripts can read it, and gather notices in memory. mu_ guards notices_ and logs_, since
// notices also arrive from background tasks.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = testing::MakeTempDir("modules");
    Hooks h;
    h.led_updating = [this] { root_.Write("/led", "updating"); };
    h.led_normal = [this] { root_.Write("/led", "normal"); };
    h.notify = [this](const osentity::NotifyData& n) {
      std::lock_guard lock(mu_);
      // Title and content are joined by a bar so that one string comparison covers both. The
      // expected values in these tests are the bare message keys.
      notices_.push_back(n.Title + "|" + n.Content);
    };
    SetHooksForTesting(h);
    utils::SetLogSinkForTesting([this](const std::string& l) {
      std::lock_guard lock(mu_);
      logs_.push_back(l);
    });
  }
  void TearDown() override {
    // Hooks and log sink capture this fixture, so both are reset before it goes away.
    SetHooksForTesting({});
    utils::SetLogSinkForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(src_, ec);
  }

  // A module folder with these files (name -> text).
  std::string Module(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path d = fs::path(src_) / name;
    fs::create_directories(d);
    for (const auto& [f, text] : files) {
      fs::create_directories((d / f).parent_path());
      std::ofstream(d / f, std::ios::trunc) << text;
    }
    return d.string();
  }

  // Packs the release; returns the update record and the package path.
  std::pair<DiffCheck, std::string> Pack(json modules, json removed = json::array()) {
    // The release carries build "0002" of its own. Tests give their modules other builds, which
    // shows which of the two ends up in a version file.
    json desc = {{"releases",
                  {{{"moduleName", "tarvelle"}, {"srcModuleVersion", "1.0.0.0001"}, {"latestVersion", "1.1.0"},
                    {"latestBuild", "0002"}, {"package", "p.zip"}, {"modules", modules}, {"removed", removed}}}}};
    json index = testing::PackInto(src_ + "/data", desc);
    // Read back from the index the package script wrote, so the checksums in the record belong to
    // the package just made.
    DiffCheck d = index["releases"][0]["diff"].get<DiffCheck>();
    return {d, src_ + "/data/packages/p.zip"};
  }

  json Units() {
    std::string p = root_.Path() + "/run/sim/units.json";
    // Without the file no unit state has been recorded, and an empty object lets callers ask for a
    // unit with contains().
    if (!fs::exists(p)) return json::object();
    return json::parse(std::ifstream(p));
  }
  std::string Ran() { return fs::exists(root_.Path() + "/ran.log") ? root_.Read("/ran.log") : ""; }
  std::string Power() { return fs::exists(root_.Path() + "/sim/power.log") ? root_.Read("/sim/power.log") : ""; }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // The shared temp folder may stay behind; what must be gone are the work folders inside it.
  bool WorkFoldersGone() {
    std::string t = root_.Path() + kKupTempDir;
    return !fs::exists(t) || fs::is_empty(t);
  }

  testing::TempRoot root_;
  std::string src_;
  std::mutex mu_;
  std::vector<std::string> notices_;
  std::vector<std::string> logs_;
};

TEST_F(PipelineTest, RestartLevelsOverSeveralModules) {
  struct Case {
    std::string name;
    // One level for each module, in the order listed. The highest decides for the whole update, so
    // 2, 3 and 1 act as 3.
    std::vector<int> levels;
    bool stopped;     // the main unit was stopped during the scripts
    bool started;     // and is active at the end
    bool rebooted;
  };
  std::vector<Case> cases = {
      {"all level 1", {1, 1}, false, false, false},
      {"highest 2", {1, 2}, true, true, false},
      {"highest 3", {2, 3, 1}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the appliance between cases so that unit states, logs and version files start empty.
    // The notices are not cleared, which is why they are counted over all cases after the loop.
    fs::remove_all(root_.Path());
    fs::create_directories(root_.Path());
    fs::remove_all(src_ + "/data");
    root_.Write("/tarvelle-update-notify", "");
    json mods = json::array();
    for (size_t i = 0; i < c.levels.size(); ++i) {
      std::string tag = "m" + std::to_string(i);
      // The first module takes the name "tarvelle" to reach the branch with the main system's own
      // version files, but its script keeps the tag "m0". The others go through the general
      // version file.
      mods.push_back({{"id", 20 + i}, {"name", i == 0 ? "tarvelle" : tag}, {"restartLevel", c.levels[i]},
                      {"version", "1.0.3"}, {"latestVersionBuild", "0005"},
                      {"dir", Module(c.name + tag, {{"install.sh", NoteScript(tag)}, {"uninstall.sh", "true\n"}})}});
    }
    auto [diff, zip] = Pack(mods);
    ASSERT_TRUE(DoInstallWithRequires(diff, zip, "").has_value());

    // With exceptions turned off, a missing or empty copy parses to a discarded value that is no
    // object. It then counts as "not stopped", which is right for level 1, where the service is
    // left alone.
    json during = json::parse(std::ifstream(root_.Path() + "/units-at-m0"), nullptr, false);
    bool stopped = during.is_object() && during.contains("tarvelle") && during["tarvelle"]["active"] == "inactive";
    EXPECT_EQ(stopped, c.stopped);
    json after = Units();
    // At level 3 the service is expected to stay down: the install ends in the reboot and does not
    // start it first.
    EXPECT_EQ(after.contains("tarvelle") && after["tarvelle"]["active"] == "active", c.started);
    if (!c.stopped) {
      EXPECT_FALSE(after.contains("tarvelle"));
    }
    EXPECT_EQ(Power().find("reboot") != std::string::npos, c.rebooted);

    // The LED showed the updating pattern during the scripts and is normal again.
    EXPECT_EQ(root_.Read("/led-at-m0"), "updating");
    EXPECT_EQ(root_.Read("/led"), "normal");
    // Versions: the main system's own files, the other modules' version files.
    EXPECT_EQ(root_.Read("/tarvelle-version"), "1.0.3");
    // "0002" is the release's build; the module's own "0005" is not used for the main system. The
    // next check shows the opposite for m1, whose version file joins "1.0.3" and "0005".
    EXPECT_EQ(root_.Read("/tarvelle-version-build"), "0002");
    EXPECT_EQ(root_.Read("/tarvelle/app/kup/m1/version"), "1.0.3.0005");
    // Kept uninstall scripts, the removed notify marker, no work folder left.
    EXPECT_TRUE(fs::exists(root_.Path() + "/tarvelle/app/kup/m1/uninstall.sh"));
    EXPECT_FALSE(fs::exists(root_.Path() + "/tarvelle-update-notify"));
    EXPECT_TRUE(WorkFoldersGone());
  }
  // These notices are sent in the background and may come after the install has returned, so the
  // test waits for one from each of the three cases.
  ASSERT_TRUE(testing::WaitFor([&] { return Notices().size() >= 3; }));
  for (const auto& n : Notices()) EXPECT_EQ(n, "message.upgrading_title|message.upgrading_content");
}

TEST_F(PipelineTest, OverTheAirImageTakesPrecedenceOverReboot) {
  // The script itself creates the image, as a root-file-system module would. With level 3 the
  // install would otherwise end in a reboot, so an empty power log proves which of the two won.
  auto [diff, zip] = Pack(json::array(
      {{{"id", 31}, {"name", "rootfs"}, {"restartLevel", 3}, {"version", "1.2.0"},
        {"dir", Module("r", {{"install.sh", "mkdir -p \"$TARVELLE_ROOT/userdata\" && printf IMG > "
                                            "\"$TARVELLE_ROOT/userdata/update.img\"\n"}})}}}));
  ASSERT_TRUE(DoInstallWithRequires(diff, zip, "").has_value());
  std::string ota = root_.Read("/sim/ota.log");
  EXPECT_NE(ota.find("\"ota\", \"" + root_.Path() + "/userdata/update.img\""), std::string::npos) << ota;
  EXPECT_EQ(Power(), "");
  // Version only, without a build, unlike the files of ordinary modules.
  EXPECT_EQ(root_.Read("/tarvelle-rootfs-version"), "1.2.0");
  ASSERT_TRUE(testing::WaitFor([&] {
    for (const auto& n : Notices())
      if (n == "message.upgrading_title|message.upgrading_ota_content") return true;
    return false;
  }));
}

TEST_F(PipelineTest, UninstallScriptsOfRemovedAndReplacedModules) {
  // Sets up what earlier installs would have left: an uninstall script of a module that is now
  // removed, an upgrade script of a module that is now replaced, and a stray file that must not
  // survive.
  root_.Write("/tarvelle/app/kup/oldapp/uninstall.sh", "echo old-uninstall >> \"$TARVELLE_ROOT/ran.log\"\n");
  root_.Write("/tarvelle/app/kup/app/upgrade-uninstall.sh", "echo prev-upgrade-uninstall >> \"$TARVELLE_ROOT/ran.log\"\n");
  root_.Write("/tarvelle/app/kup/app/stale.txt", "x");
  auto [diff, zip] = Pack(
      json::array({{{"id", 41}, {"name", "app"}, {"version", "2.0.0"}, {"latestVersionBuild", "0001"},
                    {"dir", Module("app", {{"pre-install.sh", "echo pre >> \"$TARVELLE_ROOT/ran.log\"\n"},
                                           {"install.sh", "echo install >> \"$TARVELLE_ROOT/ran.log\"\n"},
                                           {"post-install.sh", "echo post >> \"$TARVELLE_ROOT/ran.log\"\n"},
                                           {"upgrade-uninstall.sh", "echo new-upgrade-uninstall\n"}})}},
                   {{"id", 42}, {"name", "bare"}, {"version", "1.0.0"}, {"latestVersionBuild", "0001"},
                    {"dir", Module("bare", {{"data.txt", "d"}})}}}),
      json::array({{{"id", 40}, {"name", "oldapp"}}, {{"id", 43}, {"name", "gone-without-script"}}}));
  ASSERT_TRUE(DoInstallWithRequires(diff, zip, "").has_value());
  // Fixes the order: removed modules first, then the old version's upgrade script, then the three
  // steps of the new one. The new archive's own upgrade script is stored for the next update and
  // not run, so it adds no line.
  EXPECT_EQ(Ran(), "old-uninstall\nprev-upgrade-uninstall\npre\ninstall\npost\n");
  // The module folder holds exactly the new archive's uninstall script and the version.
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(root_.Path() + "/tarvelle/app/kup/app")) kept.insert(e.path().filename());
  EXPECT_EQ(kept, (std::set<std::string>{"upgrade-uninstall.sh", "version"}));
  EXPECT_EQ(root_.Read("/tarvelle/app/kup/app/upgrade-uninstall.sh"), "echo new-upgrade-uninstall\n");
  // A module without any script still installs and gets its version; its folder is made by the
  // version write alone.
  EXPECT_EQ(root_.Read("/tarvelle/app/kup/bare/version"), "1.0.0.0001");
  std::lock_guard lock(mu_);
  int skips = 0;
  for (const auto& l : logs_) skips += l.find("脚本未找到,跳过执行") != std::string::npos;
  EXPECT_GE(skips, 4);  // the removed module without a script, the bare module's three
}

TEST_F(PipelineTest, FailingScriptEndsTheInstall) {
  struct Case {
    std::string name;
    std::string script;  // of module "bad"
  } cases[] = {{"pre-install", "pre-install.sh"}, {"install", "install.sh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Path());
    fs::create_directories(root_.Path());
    fs::remove_all(src_ + "/data");
    // The requirements form a chain, 53 on 52 on 51, which leaves only one valid order: good, bad,
    // after. The failure therefore falls between a finished module and one that has not begun.
    auto [diff, zip] = Pack(json::array(
        {{{"id", 51}, {"name", "good"}, {"restartLevel", 2}, {"version", "1.0.0"}, {"latestVersionBuild", "0001"},
          {"dir", Module(c.name + "good", {{"install.sh", NoteScript("good")}})}},
         {{"id", 52}, {"name", "bad"}, {"version", "1.0.0"}, {"latestVersionBuild", "0001"},
          {"requires", {{{"requireModuleId", 51}}}},
          {"dir", Module(c.name + "bad", {{c.script, "echo broken disk >&2\nexit 3\n"}})}},
         {{"id", 53}, {"name", "after"}, {"version", "1.0.0"}, {"latestVersionBuild", "0001"},
          {"requires", {{{"requireModuleId", 52}}}},
          {"dir", Module(c.name + "after", {{"install.sh", NoteScript("after")}})}}}));
    auto st = DoInstallWithRequires(diff, zip, "");
    ASSERT_FALSE(st.has_value());
    // The error names the module and carries the script's standard error, as in "module bad:
    // [install] install.sh: broken disk".
    EXPECT_NE(st.error().Text().find("bad"), std::string::npos) << st.error().Text();
    EXPECT_NE(st.error().Text().find("broken disk"), std::string::npos) << st.error().Text();
    EXPECT_EQ(Ran(), "good\n");
    // The module finished before the failure keeps its new version on record, while the failed one
    // and the one after it have none.
    EXPECT_EQ(root_.Read("/tarvelle/app/kup/good/version"), "1.0.0.0001");
    EXPECT_FALSE(fs::exists(root_.Path() + "/tarvelle/app/kup/bad/version"));
    EXPECT_FALSE(fs::exists(root_.Path() + "/tarvelle/app/kup/after/version"));
    // Module "good" has level 2, so the service was stopped for this install; being active here
    // shows that the failure path started it again.
    EXPECT_EQ(Units()["tarvelle"]["active"], "active");
    EXPECT_EQ(root_.Read("/led"), "normal");
    EXPECT_TRUE(WorkFoldersGone());
  }
}

TEST_F(PipelineTest, RefusedPackageRunsNoScriptAndStartsTheService) {
  // The announced hash cannot match the packed archive, so unpacking is refused. Level 2 makes
  // sure the service has been stopped by then and has to be brought back.
  auto [diff, zip] = Pack(json::array({{{"id", 61}, {"name", "m"}, {"restartLevel", 2}, {"hash", std::string(32, 'a')},
                                        {"dir", Module("m", {{"install.sh", NoteScript("m")}})}}}));
  auto st = DoInstallWithRequires(diff, zip, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().i18n_key, "error.upgrade_pkg_err");
  EXPECT_EQ(Ran(), "");
  EXPECT_EQ(Units()["tarvelle"]["active"], "active");
  EXPECT_TRUE(WorkFoldersGone());
}

TEST_F(PipelineTest, SelfUpdateAndAppUpdateNotices) {
  root_.Write("/tarvelle-update-notify", "");
  // The module folder is empty, so every script is skipped and only notices, marker and version
  // are left to observe.
  auto [kdiff, kzip] = Pack(json::array({{{"id", 71}, {"name", "kup"}, {"version", "1.0.0"},
                                          {"latestVersionBuild", "0002"}, {"dir", Module("kup", {})}}}));
  ASSERT_TRUE(DoInstallWithRequires(kdiff, kzip, "").has_value());
  // A self-update leaves the marker in place, as the notice of a pending system update may still
  // hold.
  EXPECT_TRUE(fs::exists(root_.Path() + "/tarvelle-update-notify"));
  EXPECT_EQ(root_.Read("/tarvelle/app/kup/kup/version"), "1.0.0.0002");

  fs::remove_all(src_ + "/data");
  auto [adiff, azip] = Pack(json::array({{{"id", 72}, {"name", "photos"}, {"version", "3.0.0"},
                                          {"latestVersionBuild", "0001"}, {"dir", Module("photos", {})}}}));
  ASSERT_TRUE(DoInstallWithRequires(adiff, azip, "Photos").has_value());
  EXPECT_TRUE(fs::exists(root_.Path() + "/tarvelle-update-notify"));
  ASSERT_TRUE(testing::WaitFor([&] { return Notices().size() >= 2; }));
  auto all = Notices();
  // Compared as a set because the "installing" notice comes from a background task and can arrive
  // after the "completed" one. Exactly two different notices also shows that the self-update
  // before sent none.
  std::set<std::string> got(all.begin(), all.end());
  EXPECT_EQ(got, (std::set<std::string>{"message.app_installing|message.app_installing_content",
                                        "message.app_upgrade_completed_title|message.app_upgrade_completed_content"}));
}

TEST_F(PipelineTest, OneInstallAtATime) {
  // The script reports that it has started and then waits for the file "go", at most 600 rounds of
  // 0.05 seconds, or about 30 seconds, so a broken test cannot hang for good.
  auto [diff, zip] = Pack(json::array(
      {{{"id", 81}, {"name", "slow"},
        {"dir", Module("slow", {{"install.sh", "touch \"$TARVELLE_ROOT/started\"\n"
                                               "i=0; while [ ! -f \"$TARVELLE_ROOT/go\" ] && [ $i -lt 600 ]; do "
                                               "sleep 0.05; i=$((i+1)); done\n"}})}}}));
  Status first;
  std::thread t([&] { first = DoInstallWithRequires(diff, zip, ""); });
  // Waiting for the script's own sign makes sure the first install holds the lock before the
  // second one is tried.
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(root_.Path() + "/started"); }, std::chrono::seconds(30)));
  auto second = DoInstallWithRequires(diff, zip, "");
  // Releases the first install and joins its thread before the result of the second is checked, so
  // a failed assertion does not leave the thread running.
  root_.Write("/go", "");
  t.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().i18n_key, "error.upgrade_pkg_installing");
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(WorkFoldersGone());
}

TEST_F(PipelineTest, RootfsPackage) {
  struct Case {
    std::string name;
    bool image;
  } cases[] = {{"with image", true}, {"without image", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_ + "/data");
    // Without this, the image from the first case would still be there and the second would find
    // it.
    fs::remove_all(root_.Path() + "/userdata");
    std::map<std::string, std::string> files = {{"notes.txt", "n"}};
    if (c.image) files["update.img"] = "ROOTFS";
    json desc = {{"releases", {{{"moduleName", "rootfs"}, {"package", "r.tar.gz"}, {"rootfs", true},
                                {"dir", Module("rootfs-" + c.name, files)}, {"modules", json::array()}}}}};
    testing::PackInto(src_ + "/data", desc);
    auto st = DoInstallRootfs(src_ + "/data/packages/r.tar.gz");
    if (c.image) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(root_.Read("/userdata/update.img"), "ROOTFS");
      // The update program runs in the background: wait for its whole line, not only
      // for the file it opens first.
      ASSERT_TRUE(testing::WaitFor([&] {
        // The log must end in a line break as well as name the image, since a half-written line
        // could already contain the name.
        const std::string log = root_.Read("/sim/ota.log");
        return log.ends_with("\n") && log.find("update.img") != std::string::npos;
      })) << root_.Read("/sim/ota.log");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), kMsgNoImage);
    }
  }
}

// Builds the least a module needs for sorting: an id, the name "m<id>" and the ids it requires.
ModuleVersionBuild Mod(int64_t id, std::vector<int64_t> reqs = {}) {
  ModuleVersionBuild m;
  m.ModuleID = id;
  m.Name = "m" + std::to_string(id);
  for (auto r : reqs) {
    tarvelle::SubRequire s;
    s.RequireModuleID = r;
    m.Requires.push_back(s);
  }
  return m;
}

TEST(SortRequireInstallOrder, Table) {
  struct Case {
    std::string name;
    std::vector<ModuleVersionBuild> in;
    std::vector<int64_t> want;  // empty with cycle = an error
    bool cycle = false;
  };
  // Modules that do not depend on each other come out in reverse: 1 and 3 give 3 and 1. A
  // requirement on 99, which is not in the update, counts as met and changes nothing. In the
  // diamond the list is built as 1, 2, 3, 4, since each requirement is still unplaced when its
  // requirer is added, and turning it round gives 4, 3, 2, 1.
  std::vector<Case> cases = {
      {"requirer first", {Mod(1, {2}), Mod(2)}, {2, 1}},
      {"requirer last", {Mod(2), Mod(1, {2})}, {2, 1}},
      {"independent modules in reverse", {Mod(1), Mod(3)}, {3, 1}},
      {"chain", {Mod(1, {2}), Mod(2, {3}), Mod(3)}, {3, 2, 1}},
      {"chain listed backwards", {Mod(3), Mod(2, {3}), Mod(1, {2})}, {3, 2, 1}},
      {"insertion order that breaks a requirement", {Mod(10), Mod(11, {12}), Mod(12, {10})}, {10, 12, 11}},
      {"requirement outside the update", {Mod(1, {99}), Mod(2)}, {2, 1}},
      {"diamond", {Mod(1, {2, 3}), Mod(2, {4}), Mod(3, {4}), Mod(4)}, {4, 3, 2, 1}},
      {"cycle", {Mod(1, {2}), Mod(2, {1}), Mod(3)}, {}, true},
      {"module requiring itself", {Mod(1, {1})}, {}, true},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SortRequireInstallOrder(c.in);
    // A cycle makes the whole result an error. Module 3 in the "cycle" case could be placed, but
    // no partial order is returned.
    if (c.cycle) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find("cycle"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    std::vector<int64_t> ids;
    for (const auto& u : *got) {
      ids.push_back(u.ModuleId);
      EXPECT_EQ(u.FileName, std::to_string(u.ModuleId) + ".tar.gz-install");
      EXPECT_EQ(u.ModuleName, "m" + std::to_string(u.ModuleId));
    }
    EXPECT_EQ(ids, c.want);
  }
}

TEST(InstallLevel, HighestAndAtLeastOne) {
  ModuleVersionBuild a, b;
  a.RestartLevel = 0;
  b.RestartLevel = 2;
  // The floor of 1 applies both to an empty list and to a lone module of level 0.
  EXPECT_EQ(InstallLevel({}), 1);
  EXPECT_EQ(InstallLevel({a}), 1);
  EXPECT_EQ(InstallLevel({a, b}), 2);
}

}  // namespace
}  // namespace tvl::kup::install
