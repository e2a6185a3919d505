// The update routes against a recording stand-in of the update tool's service, the
// root-file-system wizard over files of the sandbox root and a recording `kup`, and the
// log export to the local registry stand-in.
#include <sys/stat.h>

#include <filesystem>

#include "common/sutils/cmd.h"
#include "core/modules/tvlcore/cmd/device/tests/ops_fixture.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::core::device {
namespace {

using namespace testing;
namespace kt = ::tvl::kup::testing;

// The query of a recorded request as name=value pairs (values as sent).
std::map<std::string, std::string> QueryOf(const Recorded& r) {
  std::map<std::string, std::string> out;
  std::string_view q = r.raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    auto eq = kv.find('=');
    out[std::string(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

using CoreUpdateRoutesTest = OpsTest;

TEST_F(CoreUpdateRoutesTest, TheUpdateToolsEnvelopesComeBackUnchanged) {
  struct Case {
    std::string method, target, command;
    std::map<std::string, std::string> query;  // beside "username"
    tarvehttp::testing::Reply reply;
  } cases[] = {
      {"GET", "/tvl/tarvelle/update/download?type=minor&autoDownload=true", "/tarvelle/pre/download",
       {{"type", "minor"}, {"autoDownload", "true"}}, Envelope("A00461", {{"version", "2.0.0"}}, "升级包已就绪")},
      {"GET", "/tvl/tarvelle/update/download?type=major&autoDownload=maybe", "/tarvelle/pre/download",
       {{"type", "major"}, {"autoDownload", "false"}}, Envelope("A00460", nullptr, "downloading")},
      {"POST", "/tvl/tarvelle/update/download/pause", "/tarvelle/pre/download/pause", {},
       Envelope("A00460", nullptr, "downloading")},
      {"POST", "/tvl/tarvelle/update/download/cancel", "/tarvelle/pre/download/cancel", {},
       Envelope("A00200", {{"cancelled", true}}, "ok")},
      {"POST", "/tvl/tarvelle/update/exec?type=minor", "/tarvelle/exec/update", {{"type", "minor"}},
       Envelope("A00461", nullptr, "ready")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    kup_.Clear();
    kup_.Set(c.command, c.reply);
    auto g = Call(c.method, c.target);
    EXPECT_EQ(g.json, nlohmann::json::parse(c.reply.body));
    auto last = kup_.Last();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.path, c.command);
    auto q = QueryOf(last);
    EXPECT_EQ(q["username"], "alice");
    q.erase("username");
    EXPECT_EQ(q, c.query);
  }
}

TEST_F(CoreUpdateRoutesTest, ADownloadAsksTheToolToUpdateItselfFirst) {
  auto g = Call("GET", "/tvl/tarvelle/update/download?type=minor");
  EXPECT_EQ(g.Code(), "A00200") << g.body;
  auto sent = kup_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/upgrade");
  EXPECT_EQ(sent[1].path, "/tarvelle/pre/download");
  EXPECT_EQ(QueryOf(sent[1])["autoDownload"], "false");

  // The update tool refuses to update itself while it downloads: ten tries, then the
  // last answer's msg without the download.
  kup_.Clear();
  kup_.Set("/upgrade", Envelope("A00460", nullptr, "downloading"));
  g = Call("GET", "/tvl/tarvelle/update/download?type=minor");
  EXPECT_EQ(g.json, (nlohmann::json{{"code", "A00500"}, {"data", nullptr}, {"msg", "downloading"}}));
  EXPECT_EQ(kup_.Requests().size(), 10u);
}

TEST_F(CoreUpdateRoutesTest, AnUnreachableUpdateToolAnswersA00600) {
  std::string gone;
  {
    tarvehttp::testing::RecordingServer stopped;
    gone = "127.0.0.1:" + std::to_string(stopped.Port());
  }
  UseEnv([&](Env& e) { e.kup = Kup(gone); });
  for (const char* target : {"/tvl/tarvelle/update/download/pause", "/tvl/tarvelle/update/download/cancel",
                             "/tvl/tarvelle/update/exec?type=minor"}) {
    EXPECT_EQ(Call("POST", target).Code(), "A00600") << target;
  }
}

TEST_F(CoreUpdateRoutesTest, ANewApplianceAsksForUserInit) {
  struct Case {
    std::string method, target, command;
  } cases[] = {
      {"GET", "/tvl/tarvelle/update/check?type=minor", "/tarvelle/update/check"},
      {"GET", "/tvl/tarvelle/update/download?type=minor", "/tarvelle/pre/download"},
      {"POST", "/tvl/tarvelle/update/download/pause", "/tarvelle/pre/download/pause"},
      {"POST", "/tvl/tarvelle/update/download/cancel", "/tarvelle/pre/download/cancel"},
      {"POST", "/tvl/tarvelle/update/exec?type=minor", "/tarvelle/exec/update"},
      {"GET", "/tvl/tarvelle/update/manual/download?url=u&renew=true", "/tarvelle/manual/pre/download"},
      {"POST", "/tvl/tarvelle/update/manual/exec", "/tarvelle/manual/exec/update"},
  };
  for (osconst::Mode mode : {2L, 3L}) {
    SetMode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + " in mode " + std::to_string(mode));
      kup_.Clear();
      Call(c.method, c.target, "", "bob02");
      auto last = kup_.Last();
      EXPECT_EQ(last.path, c.command);
      EXPECT_EQ(QueryOf(last)["username"], mode == 2 ? "init" : "bob02");
    }
  }
}

TEST_F(CoreUpdateRoutesTest, TheCheckAndTheManualRootFileSystemAnswerTheirOwnEnvelope) {
  kup_.Set("/tarvelle/update/check",
           Envelope("A00200", {{"updateFlag", true}, {"latestVersion", "2.1.0"}, {"status", 2}}, "ok"));
  auto g = Call("GET", "/tvl/tarvelle/update/check?type=major");
  EXPECT_EQ(g.Code(), "A00200");
  EXPECT_EQ(g.json["data"]["latestVersion"], "2.1.0");
  EXPECT_EQ(g.json["data"]["status"], 2);
  EXPECT_EQ(g.json["data"]["updateFlag"], true);
  EXPECT_EQ(QueryOf(kup_.Last())["type"], "major");

  struct Case {
    std::string method, target, command;
    std::map<std::string, std::string> query;
  } cases[] = {
      {"GET", "/tvl/tarvelle/update/check?type=minor", "/tarvelle/update/check", {{"type", "minor"}}},
      {"GET", "/tvl/tarvelle/update/manual/download?url=https%3A%2F%2Fr%2Fx&renew=true",
       "/tarvelle/manual/pre/download", {{"url", "https%3A%2F%2Fr%2Fx"}, {"renew", "true"}}},
      {"POST", "/tvl/tarvelle/update/manual/exec", "/tarvelle/manual/exec/update", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    kup_.Set(c.command, Envelope("A00200", nullptr));
    auto ok = Call(c.method, c.target);
    EXPECT_EQ(ok.Code(), "A00200") << ok.body;
    auto q = QueryOf(kup_.Last());
    q.erase("username");
    EXPECT_EQ(q, c.query);
    kup_.Set(c.command, Envelope("A00460", nullptr, "busy downloading"));
    auto refused = Call(c.method, c.target);
    EXPECT_EQ(refused.Code(), "A00500");
    EXPECT_EQ(refused.Msg(), "busy downloading");
  }
}

TEST_F(CoreUpdateRoutesTest, TheInstalledVersionsComeFromTheVersionFiles) {
  Write("/tarvelle-rootfs-version", "1.2.0\n");
  Write("/oem/main-device-model", "TV-4");
  auto g = Call("GET", "/tvl/tarvelle/update/versions");
  EXPECT_EQ(g.Code(), "A00200");
  EXPECT_EQ(g.json["data"]["majorVersion"], "1.2.0");
  EXPECT_EQ(g.json["data"]["mainDeviceModel"], "TV-4");
}

// ---- the wizard ----

TEST(WizardOffersTest, BoundsAreInclusiveAndUnparsableOnesAreSkipped) {
  const std::vector<WizardEntry> entries = {
      {"2.0.0", "u1", "1.0.0", "1.2.0", false},
      {"2.1.0", "u2", "1.2.1", "2.0.0", false},
      {"2.2.0", "u3", "v1.2", "v1.2.0", true},   // loose forms with a leading "v"
      {"2.3.0", "u4", "one", "2.0.0", false},     // unparsable bound
      {"2.4.0", "u5", "0.0.0", "0.9.0", false},
      {"2.5.0", "u6", "1.2.0-rc.1", "1.2.0-rc.9", false},  // a pre-release is below its release
  };
  struct Case {
    std::string installed;
    nlohmann::json offers;
  } cases[] = {
      {"1.2.0", {{{"version", "2.0.0"}, {"url", "u1"}}, {{"version", "2.2.0"}, {"url", "u3"}}}},
      {"v1.2.0", {{{"version", "2.0.0"}, {"url", "u1"}}, {{"version", "2.2.0"}, {"url", "u3"}}}},
      {"1.2.1", {{{"version", "2.1.0"}, {"url", "u2"}}}},
      {"1.2.0-rc.2", {{{"version", "2.0.0"}, {"url", "u1"}}, {{"version", "2.5.0"}, {"url", "u6"}}}},
      {"0.0.0-garbage!", {{{"version", "2.4.0"}, {"url", "u5"}}}},  // read as v0.0.0
      {"", {{{"version", "2.4.0"}, {"url", "u5"}}}},
      {"3.0.0", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WizardOffers(entries, c.installed), c.offers) << c.installed;
  }
}

using WizardTest = OpsTest;

TEST_F(WizardTest, TheCheckOffersTheEntriesThatFitInFileOrder) {
  Write("/tarvelle-rootfs-version", "1.2.0");
  Write(std::string(kWizardFile), R"(rootfs:
  - version: "3.0.0"
    url: "https://r/b"
    min-update-src-version: "1.1.0"
    max-update-src-version: "1.2.0"
    in-dev: false
  - version: "2.9.0"
    url: "https://r/c"
    min-update-src-version: "1.2.1"
    max-update-src-version: "2.0.0"
  - version: "2.5.0"
    url: "https://r/a"
    min-update-src-version: "1.0.0"
    max-update-src-version: "1.5.0"
    in-dev: true
)");
  auto g = Call("POST", "/tvl/tarvelle/update/wizard/check");
  EXPECT_EQ(g.Code(), "A00200") << g.body;
  EXPECT_EQ(g.json["data"], (nlohmann::json{{{"version", "3.0.0"}, {"url", "https://r/b"}},
                                            {{"version", "2.5.0"}, {"url", "https://r/a"}}}));
}

TEST_F(WizardTest, AWizardFileThatCannotBeLoadedIsNamedInTheFailure) {
  const std::string prefix(kMsgWizardLoadFailed);
  // Missing.
  auto g = Call("POST", "/tvl/tarvelle/update/wizard/check");
  EXPECT_EQ(g.Code(), "A00500");
  EXPECT_EQ(g.Msg().rfind(prefix + "stat ", 0), 0u) << g.Msg();
  EXPECT_NE(g.Msg().find("rootfs-wizard.yaml"), std::string::npos);
  // A folder in its place.
  std::filesystem::create_directories(root_ + std::string(kWizardFile));
  g = Call("POST", "/tvl/tarvelle/update/wizard/check");
  EXPECT_EQ(g.Msg(), prefix + std::string(kMsgWizardNotAFile));
  // Not YAML.
  std::filesystem::remove(root_ + std::string(kWizardFile));
  Write(std::string(kWizardFile), "rootfs: [ {version: 1\n");
  g = Call("POST", "/tvl/tarvelle/update/wizard/check");
  EXPECT_EQ(g.Code(), "A00500");
  EXPECT_EQ(g.Msg().rfind(prefix, 0), 0u) << g.Msg();
  EXPECT_GT(g.Msg().size(), prefix.size());
}

TEST_F(WizardTest, TheReinstallRunsTheUpdateToolsCommandLine) {
  const std::string kup = root_ + "/kup";
  Write("/kup", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\nexit \"$(cat \"$0.exit\")\"\n");
  ::chmod(kup.c_str(), 0755);
  kt::ScopedEnv program(std::string(kKupProgramSetting), kup);
  struct Case {
    std::string exit_code, code, msg;
  } cases[] = {
      {"0", "A00200", "ok"},
      {"3", "A00500", std::string(kMsgWizardUpdateFailed)},
  };
  for (const auto& c : cases) {
    Write("/kup.exit", c.exit_code);
    auto g = Call("POST", "/tvl/tarvelle/update/wizard/update");
    EXPECT_EQ(g.Code(), c.code) << c.exit_code;
    EXPECT_EQ(g.Msg(), c.msg);
  }
  EXPECT_EQ(Read("/kup.calls"), "ri rootfs\nri rootfs\n");
}

// ---- the log export ----

class LogExportTest : public OpsTest {
 protected:
  static void SetUpTestSuite() { reg_ = kt::LocalRegistry::Start().release(); }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  static kt::LocalRegistry* reg_;
};
kt::LocalRegistry* LogExportTest::reg_ = nullptr;

TEST_F(LogExportTest, TheLogsGoToTheRegistryUnderTheDeviceUuid) {
  ASSERT_NE(reg_, nullptr);
  reg_->ClearRequests();
  kt::ScopedEnv url("REGISTRY_URL_ENV", reg_->BaseURL());
  kt::ScopedEnv ca("TVL_REGISTRY_CA_FILE", reg_->CAFile());
  Write("/tarvelle/log/tarvelle_core.log.1", "a core log line\n");
  const std::string form =
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"files\"; filename=\"screen.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nwhat I saw\r\n--BOUNDARY--\r\n";

  os_.Set("/os/device/uuid", Envelope("A00500", nullptr, "identity store locked"));
  auto g = Call("POST", "/tvl/tarvelle/device/log/export?title=t", form, "alice",
                "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(g.Code(), "A00500");
  EXPECT_EQ(g.Msg(), i18n::Tr("en-US", keys::kInternalServerErr));

  os_.Set("/os/device/uuid", Envelope("A00200", "uuid-7"));
  g = Call("POST", "/tvl/tarvelle/device/log/export?title=t&content=c&contact=me", form, "alice",
           "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(g.Code(), "A00200") << g.body;
  nlohmann::json upload;
  EXPECT_TRUE(kt::WaitFor(
      [&] {
        for (const auto& r : reg_->Requests()) {
          if (r.value("path", "") == "/tvl/packages/log/collection") upload = r;
        }
        return !upload.is_null();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(upload.value("method", ""), "POST");
  const std::string query = upload.value("query", "");
  EXPECT_NE(query.find("uuid=uuid-7"), std::string::npos) << query;
  EXPECT_NE(query.find("username=alice"), std::string::npos) << query;
  EXPECT_NE(query.find("title=t"), std::string::npos) << query;
  // Only one export: the refused one sent nothing.
  int uploads = 0;
  for (const auto& r : reg_->Requests()) uploads += r.value("path", "") == "/tvl/packages/log/collection";
  EXPECT_EQ(uploads, 1);
}

}  // namespace
}  // namespace tvl::core::device
