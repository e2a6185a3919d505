/*
 * Runs GetDiffZipFile against a local registry process and checks three things: the file it
 * leaves, the Range headers the registry logged and the records a fake OS service collected. A
 * case sets the registry's mode, prepares the target file under the temporary root, downloads and
 * compares. The registry and its packages are shared by the whole suite, so a loop over several
 * modes clears the request log and sets the mode again before each case. The OS service is found
 * through KUP_OS_ADDR, which a test redirects when it wants records of its own.
 */
#include <thread>

#include "tarveapt/tarvelle/tests/fixture.h"
#include "tarveapt/utils/files.h"

namespace tvl::kup::tarvelle {
namespace {

using testfix::ReadAll;
using testfix::RegistryFixture;

class Download : public RegistryFixture {
 protected:
  // The host path of the appliance path /userdata/kup/<module>.zip: root_.Write with that
  // appliance path and a download to Target reach the same file.
  std::string Target(const std::string& module) const { return root_.Path() + "/userdata/kup/" + module + ".zip"; }
  std::string Package(const std::string& module) const {
    return ReadAll(reg_->PackagePath(module + "-2.0.0.zip"));
  }
  // Progress published at most once per whole percent of each attempt (an attempt that
  // starts the file again starts its percents again), ending in one success record.
  void ExpectProgressOnce(const std::vector<nlohmann::json>& progress, int64_t total) {
    // A failed ASSERT leaves only this helper, not the calling test; it has to come before back()
    // is used on the vector below.
    ASSERT_FALSE(progress.empty());
    int64_t last_current = -1;
    int last = -1;
    for (size_t i = 0; i < progress.size(); ++i) {
      const auto& p = progress[i];
      EXPECT_EQ(p["taskType"], "tarvelle_update_pre_download");
      EXPECT_EQ(p["total"], total);
      int64_t current = p["current"];
      // Integer division cuts down: 700000 of 2000000 bytes is 35, and so is 719999, so a second
      // record between the two would fail the strict comparison below.
      int whole = int(current * 100 / total);
      if (current < last_current) last = -1;  // a new attempt from byte 0
      EXPECT_GT(whole, last) << "one record per whole percent";
      last = whole;
      last_current = current;
      // Only the last record may say success; an earlier one would mean that completion was
      // announced before the final attempt ended.
      bool final = i + 1 == progress.size();
      EXPECT_EQ(p["status"], final ? "success" : "processing");
      EXPECT_TRUE(p["rate"].get<std::string>().ends_with("MB/s"));
    }
    // The percent field is text holding a fraction with four decimals, not a number up to 100.
    EXPECT_EQ(progress.back()["percent"], "1.0000");
    EXPECT_EQ(progress.back()["current"], total);
  }
};

TEST_F(Download, ResumableDownloadAgainstTheRegistryModes) {
  struct Case {
    const char* name;
    nlohmann::json mode;
    int64_t partial;                  // bytes of the package already in the file (-1: garbage)
    std::vector<std::string> ranges;  // the Range headers of the download requests
    bool progress;                    // progress records expected
  };
  // The ranges trace the resume offsets: with breakAfter 500000 and breakTimes 2 the first answer
  // ends at 500000, the second at 1000000, and the third request fetches the rest. With
  // ignoreRange the client still asks from 1000, but the answer starts at byte 0 and must replace
  // the content. A 500 is sent again within the same attempt, while each 503 ends its attempt;
  // both show up as a repeated Range. Without a Content-Length neither progress nor a completion
  // notice is expected.
  const Case cases[] = {
      {"fresh", nlohmann::json::object(), 0, {"bytes=0-"}, true},
      {"resumed from a partial file", nlohmann::json::object(), 1000, {"bytes=1000-"}, true},
      {"resumed after a break", {{"download", {{"breakAfter", 700000}}}}, 0, {"bytes=0-", "bytes=700000-"}, true},
      {"broken twice then complete",
       {{"download", {{"breakAfter", 500000}, {"breakTimes", 2}}}},
       0,
       {"bytes=0-", "bytes=500000-", "bytes=1000000-"},
       true},
      {"Range ignored: the file starts again", {{"download", {{"ignoreRange", true}}}}, 1000, {"bytes=1000-"}, true},
      {"Range ignored after a break", {{"download", {{"ignoreRange", true}, {"breakAfter", 600000}}}}, 0,
       {"bytes=0-", "bytes=600000-"}, true},
      {"no Content-Length", {{"download", {{"noContentLength", true}}}}, 0, {"bytes=0-"}, false},
      {"500 once: the client sends it again", {{"download", {{"status", 500}, {"times", 1}}}}, 0,
       {"bytes=0-", "bytes=0-"}, true},
      {"503 twice: two failed attempts keep the partial file", {{"download", {{"status", 503}, {"times", 2}}}},
       1000, {"bytes=1000-", "bytes=1000-", "bytes=1000-"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service per case starts with no records, while the fixture's os_ would collect them across
    // cases. The variable is declared after it and so is restored before the service shuts down.
    testing::FakeOsService os;
    testing::ScopedEnv addr("KUP_OS_ADDR", os.Addr());
    reg_->ClearRequests();
    auto mode = c.mode;
    // Makes the mode differ from case to case even where the settings are equal, as in the first
    // two cases.
    mode["case"] = c.name;
    reg_->SetMode(mode);
    const std::string pkg = Package("tarvelle");
    const std::string file = Target("tarvelle");
    // Without this the complete file of the previous case would be taken for a partial download.
    // With partial 0 the folder itself is missing too, so the download has to create it.
    std::filesystem::remove_all(std::filesystem::path(file).parent_path());
    if (c.partial > 0) root_.Write("/userdata/kup/tarvelle.zip", pkg.substr(0, size_t(c.partial)));

    auto st = GetDiffZipFile({}, "tarvelle", "1.0.0.0001", file);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // Compared inside EXPECT_TRUE so that a failure does not print some 2 MiB of binary data.
    EXPECT_TRUE(ReadAll(file) == pkg) << "the file is the package, byte for byte";
    EXPECT_EQ(DownloadRanges(), c.ranges);
    for (const auto& r : reg_->Requests()) EXPECT_EQ(r["headers"]["x-kup-version"], "1.0");

    // Whatever is not progress lands in notices, so an event of an unexpected name also breaks the
    // count of one below.
    std::vector<nlohmann::json> progress, notices;
    for (const auto& n : os.Notices()) {
      (n["eventName"] == "server_progress_update" ? progress : notices).push_back(n["payload"]);
    }
    if (c.progress) {
      ExpectProgressOnce(progress, int64_t(pkg.size()));
      // The id depends on the path alone, so records of resumed attempts belong to one task.
      for (const auto& p : progress) EXPECT_EQ(p["id"], utils::MD5Hex(file));
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0]["bizFunc"], "installOsUpdate");
      EXPECT_EQ(notices[0]["title"], "message.upgrade_download_completed_title") << "no catalogue loaded here";
    } else {
      EXPECT_TRUE(progress.empty());
      EXPECT_TRUE(notices.empty());
    }
  }
}

// The module kup gets no completion notice, yet its progress records are still required; the empty
// bizFunc of photos must be present as an empty string.
TEST_F(Download, CompletionNoticeByModuleKind) {
  struct Case {
    const char* module;
    size_t notices;
    std::string title, biz;
  } cases[] = {
      {"tarvelle", 1, "message.upgrade_download_completed_title", "installOsUpdate"},
      {"photos", 1, "message.upgrade_download_app_completed_title", ""},
      {"kup", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    testing::FakeOsService os;
    testing::ScopedEnv addr("KUP_OS_ADDR", os.Addr());
    ASSERT_TRUE(GetDiffZipFile({}, c.module, "1.0.0.0001", Target(c.module)).has_value());
    std::vector<nlohmann::json> notices, progress;
    for (const auto& n : os.Notices()) {
      (n["eventName"] == "server_notice" ? notices : progress).push_back(n);
    }
    ASSERT_EQ(notices.size(), c.notices);
    if (c.notices) {
      EXPECT_EQ(notices[0]["persist"], true);
      EXPECT_EQ(notices[0]["payload"]["title"], c.title);
      EXPECT_EQ(notices[0]["payload"]["bizFunc"], c.biz);
      EXPECT_EQ(notices[0]["payload"]["source"], "system");
    }
    ASSERT_FALSE(progress.empty());
    std::string title = progress[0]["payload"]["taskTitle"];
    // c.module is a char pointer; wrapping it in std::string compares the text instead of the
    // addresses.
    EXPECT_EQ(title, std::string(c.module) == "kup"        ? "message.upgrade_download_upgrader_title"
                     : std::string(c.module) == "tarvelle" ? "message.upgrade_download_system_title"
                                                           : "message.upgrade_download_app_title");
  }
}

// The range starting at 4096 proves that the partial file was continued; a file deleted and
// fetched anew would also leave the folder looking right.
TEST_F(Download, OtherEntriesOfTheFolderGoAndTheSameFileStays) {
  root_.Write("/userdata/kup/old-1.zip", "old");
  root_.Write("/userdata/kup/stale/x", "x");
  const std::string pkg = Package("tarvelle");
  root_.Write("/userdata/kup/tarvelle.zip", pkg.substr(0, 4096));
  ASSERT_TRUE(GetDiffZipFile({}, "tarvelle", "1.0.0.0001", Target("tarvelle")).has_value());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root_.Path() + "/userdata/kup")) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"tarvelle.zip"});
  EXPECT_EQ(DownloadRanges(), std::vector<std::string>{"bytes=4096-"});
}

TEST_F(Download, FailuresKeepThePartialFile) {
  const std::string pkg = Package("tarvelle");
  // A 503 costs one request per attempt, so 9 attempts make 9; a 500 is sent three times per
  // attempt, so 9 x 3 = 27.
  struct Case {
    const char* name;
    nlohmann::json mode;
    size_t requests;
  } cases[] = {
      {"5xx on every try", {{"download", {{"status", 503}}}}, 9},
      {"500 on every try: three requests an attempt", {{"download", {{"status", 500}}}}, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->ClearRequests();
    auto mode = c.mode;
    mode["case"] = c.name;
    reg_->SetMode(mode);
    root_.Write("/userdata/kup/tarvelle.zip", pkg.substr(0, 1000));
    auto st = GetDiffZipFile({}, "tarvelle", "1.0.0.0001", Target("tarvelle"));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("HTTP"), std::string::npos) << st.error().Text();
    EXPECT_EQ(DownloadRanges().size(), c.requests);
    EXPECT_TRUE(ReadAll(Target("tarvelle")) == pkg.substr(0, 1000)) << "no error page is appended";
  }

  // Here the address query fails, before any download attempt, and the envelope's msg must come
  // back unchanged.
  reg_->SetMode({{"api", {{"code", "A00500"}, {"msg", "no package"}}}});
  auto st = GetDiffZipFile({}, "tarvelle", "1.0.0.0001", Target("tarvelle"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no package");
}

TEST_F(Download, CancelStopsTheAttemptAndTheRetries) {
  // About 2 MiB in chunks of 16384 bytes is some 128 chunks; at 50 ms each the transfer lasts over
  // 6 s, which leaves room to cancel in the middle.
  reg_->SetMode({{"download", {{"chunk", 16384}, {"chunkDelayMs", 50}}}});
  std::stop_source stop;
  const std::string file = Target("tarvelle");
  // GetDiffZipFile blocks, so the cancel comes from a second thread. It checks exists first
  // because file_size throws for a missing file.
  std::thread canceller([&] {
    testing::WaitFor([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; });
    stop.request_stop();
  });
  auto st = GetDiffZipFile(stop.get_token(), "tarvelle", "1.0.0.0001", file);
  // Join before the first ASSERT: an early return would destroy a joinable thread, which ends the
  // process.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_EQ(DownloadRanges().size(), 1u) << "no attempt after the cancel";
  auto size = std::filesystem::file_size(file);
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, Package("tarvelle").size());
  EXPECT_TRUE(ReadAll(file) == Package("tarvelle").substr(0, size)) << "the partial file is kept";
}

TEST_F(Download, ProgressGoesNowhereWhileTheOsServiceIsDown) {
  // Nothing listens on this port, so every publish fails while the download must still succeed.
  // The fixture's os_ keeps running and shows that nothing went to it.
  testing::ScopedEnv down("KUP_OS_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(GetDiffZipFile({}, "tarvelle", "1.0.0.0001", Target("tarvelle")).has_value());
  EXPECT_TRUE(ReadAll(Target("tarvelle")) == Package("tarvelle"));
  EXPECT_TRUE(os_.Notices().empty());
}

}  // namespace
}  // namespace tvl::kup::tarvelle
