#include "os/cmd/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <string>
#include <utility>
#include <vector>
#include <set>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"
#include "common/web/start.h"
#include "os/cmd/cert.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

#include <nlohmann/json.hpp>

extern char** environ;

namespace tvl::cmd {
namespace {

// Background start-up tasks of the container may still log while the test process
// exits: the default logger is kept alive past static destruction.
const bool kLoggerKept = (::tvl::log::KeepDefaultLoggerUntilExit(), true);

using namespace testutil;
using ::testing::HasSubstr;

// ---- The real program ---------------------------------------------------------

using Program = OSProgram;

struct ModeCase {
  const char* name;
  const char* mode_file;  // nullptr: no mode file
  int logged_mode;
  bool system_pool = false;  // normal mode runs on a system pool
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ProgramModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ProgramModeTest, StartsServesAndStopsCleanly) {
  const ModeCase& c = GetParam();
  TempRoot root;
  if (c.mode_file) root.Write("/tarvelle-mode", c.mode_file);
  if (c.system_pool) { ASSERT_TRUE(MakeSystemPool(root)); }
  int port = FreePort();
  Program p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_GT(p.pid(), 0);
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");

  RawReply ready = Request(port, "HEAD", "/os/status/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "");
  RawReply nf = Request(port, "GET", "/os/no/such/route");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "");

  const std::string pid_file = "/run/tarvelle/os.pid";
  EXPECT_EQ(root.Read(pid_file), std::to_string(p.pid()));
  struct stat st{};
  ASSERT_EQ(::stat((root / pid_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / "/run/tarvelle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(p.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(root / pid_file)) << "PID file removed at the end";
  std::string logtext = root.OsLog();
  EXPECT_THAT(logtext, HasSubstr("当前系统模式: " + std::to_string(c.logged_mode)));
  EXPECT_THAT(logtext, HasSubstr("OS启动进程号: " + std::to_string(p.pid())));
  EXPECT_THAT(logtext, ::testing::ContainsRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[INFO\] )"));
  EXPECT_EQ(logtext.find('\033'), std::string::npos) << "the file carries no colour";
  if (c.logged_mode == osconst::kModeFactory) { EXPECT_THAT(logtext, HasSubstr("启动工厂模式")); }
  if (c.logged_mode == osconst::kModeAssembly) { EXPECT_THAT(logtext, HasSubstr("启动组装模式")); }
  if (c.logged_mode != osconst::kModeFactory && c.logged_mode != osconst::kModeAssembly) {
    EXPECT_THAT(logtext, HasSubstr("执行退出清理逻辑..."));
    EXPECT_THAT(logtext, HasSubstr("[404]请求路径不存在:/os/no/such/route"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProgramModeTest,
    ::testing::Values(ModeCase{"Factory", "1", 1}, ModeCase{"Initial", "2", 2}, ModeCase{"Normal", "3", 3, true},
                      ModeCase{"Assembly", "12", 12}, ModeCase{"Hibernation", "99", 99},
                      ModeCase{"Garbage", "three", 10}, ModeCase{"Negative", "-1", 10},
                      ModeCase{"Missing", nullptr, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramTest, ListenAddressComesFromTheEnvironmentFile) {
  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  int port = FreePort();
  root.Write("/tarvelle/app/tarvelle.env",
             "# OS API\nexport " + std::string(kListenSetting) + "=\"127.0.0.1:" + std::to_string(port) + "\"\n");
  Program p(root, {});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  EXPECT_EQ(p.Stop(), 0);
}

TEST(ProgramTest, UnreadableModeFileMeansAbnormalMode) {
  TempRoot root;
  std::filesystem::create_directories(root / "/tarvelle-mode");  // a folder: unreadable as a file
  int port = FreePort();
  Program p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_THAT(root.OsLog(), HasSubstr("当前系统模式: 10"));
}

TEST(ProgramTest, GarbageDeviceFilesDoNotStopTheStart) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3\n");
  ASSERT_TRUE(MakeSystemPool(root));
  root.Write("/oem/board-config", "\x00\xff{{{ not a board config");
  root.Write("/userdata/tarvelle/tarvelle-locale", "\xff\xfe");
  root.Write("/tarvelle/app/tarvelle.env", "=\n\xff\xfe\nNO_EQUALS\n");
  int port = FreePort();
  Program p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  // The guard still answers in the fall-back language.
  EXPECT_EQ(Request(port, "GET", "/os/nothing").status, 404);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_THAT(root.OsLog(), HasSubstr("当前系统模式: 3"));
}

TEST(ProgramTest, NormalModeWithoutPoolRecordsTurnsToRestoreMode) {
  // The system data are gone: the next start restores them from the backup.
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(SimInit(root));
  int port = FreePort();
  Program p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                   "KUP_LISTEN=127.0.0.1:" + std::to_string(FreePort())},
            {"test"});
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  EXPECT_TRUE(root.Read("/tarvelle-mode").starts_with("8"));
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_THAT(root.OsLog(), HasSubstr("restart service"));
}

TEST(ProgramTest, FatalHandlerFailureEndsTheStartWithoutServing) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  root.Write("/userdata/tarvelle/sqlite", "a file where the database folder belongs");
  int port = FreePort();
  Program p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(60)), kExitStartFailed) << "the service manager must restart it";
  EXPECT_EQ(Request(port, "HEAD", "/os/status/ready").status, 0) << "nothing listens";
  std::string logtext = root.OsLog();
  EXPECT_THAT(logtext, HasSubstr("[PANI] Unable to init service sqlite"));
  EXPECT_THAT(logtext, HasSubstr("Init tvl service panic"));
  EXPECT_THAT(logtext, HasSubstr("[PANIC] Recovered from panic"));
  EXPECT_FALSE(std::filesystem::exists(root / "/run/tarvelle/os.pid"));
}

// A request to the program with the caller's identity headers and a JSON body; the
// parsed envelope (null when the answer is not JSON).
nlohmann::json CallJSON(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& user = "") {
  std::string headers;
  if (!user.empty()) headers = "x-username: " + user + "\r\nx-group-name: " + user + "\r\nx-namespace: main\r\n";
  if (!body.empty()) headers += "Content-Type: application/json\r\n";
  RawReply r = Request(port, method, target, headers, body);
  EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

TEST(ProgramTest, NormalModeAnswersTaskRoutesFromTheRealStore) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  int port = FreePort();
  Program p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  // The start connects the database (a fresh cluster) before it serves.
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

  auto saved = CallJSON(port, "POST", "/os/task/type/save", R"({"taskType":"copy","taskName":"Copy","limit":2})");
  ASSERT_EQ(saved["code"], "A00200") << saved.dump() << "\n" << root.OsLog();
  // The saved type beside the ones the service's own processors registered at start
  // (their records are stored on a task of their own, so they may come a little later).
  std::set<std::string> types;
  sutils::testing::WaitUntil(
      [&] {
        types.clear();
        auto listed = CallJSON(port, "GET", "/os/task/type/list");
        for (const auto& t : listed["data"]) types.insert(t.value("taskType", ""));
        return types.contains("copy") && types.contains("tarvelle_disk_self_test");
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200));
  EXPECT_TRUE(types.contains("copy"));
  EXPECT_TRUE(types.contains("tarvelle_disk_self_test")) << "the disk self-test runs in the OS service";

  nlohmann::json task = {{"ugn", {{"username", "ann"}, {"groupname", "ann"}, {"namespace", "main"}}},
                         {"uuid", "11111111-2222-3333-4444-555555555555"},
                         {"taskType", "copy"},
                         {"taskTitle", "a.txt"},
                         {"status", "waiting"}};
  EXPECT_EQ(CallJSON(port, "POST", "/os/task/save", task.dump())["code"], "A00200");
  auto list = CallJSON(port, "GET", "/os/task/list", "", "ann");
  EXPECT_EQ(list["data"]["total"], 1) << list.dump();
  EXPECT_EQ(CallJSON(port, "GET", "/os/task/list", "", "bob")["data"]["total"], 0) << "another owner sees nothing";
  // The congestion route of the "/ethernet" group answers only the administrator.
  auto cc = CallJSON(port, "POST", "/os/ethernet/tcp/congestion/control?mode=cubic", "", "ann");
  EXPECT_EQ(cc["code"], "A00403") << cc.dump();
  // The download daemon unit started the real aria2 in the background.
  auto aria2_active = [&] {
    auto c = sutils::Cmd("systemctl", {"is-active", "aria2"});
    c.env = std::vector<std::string>{"TARVELLE_ROOT=" + root.path(), std::string("PATH=") + std::getenv("PATH")};
    return sutils::RunCmdWithRes(c).out.starts_with("active");
  };
  EXPECT_TRUE(WaitUntil(aria2_active, std::chrono::seconds(30)));

  EXPECT_EQ(p.Stop(), 0);
  const std::string logtext = root.OsLog();
  EXPECT_THAT(logtext, HasSubstr("Init OS Application..."));
  EXPECT_THAT(logtext, ::testing::Not(HasSubstr("task store not ready")));
}

TEST(StartupStepsTest, EveryStepIsProvidedOrNamesTheWorkThatProvidesIt) {
  StartupSteps& s = GetStartupSteps();
  struct Row {
    const char* name;
    bool provided;
    bool exists_in_code;  // the work is built: the step must be wired
  };
  const Row rows[] = {
      {"write_kernel_params", bool(s.write_kernel_params), true},
      {"init_error_reporting", bool(s.init_error_reporting), false},
      {"read_distribution", bool(s.read_distribution), true},
      {"build_http_clients", bool(s.build_http_clients), true},
      {"restore_backup", bool(s.restore_backup), true},
      {"init_led", bool(s.init_led), true},
      {"led_power_off_all_bays", bool(s.led_power_off_all_bays), true},
      {"led_set_connecting", bool(s.led_set_connecting), true},
      {"led_set_for_mode", bool(s.led_set_for_mode), true},
      {"ensure_device_identity", bool(s.ensure_device_identity), false},
      {"choose_registry_region", bool(s.choose_registry_region), true},
      {"export_all_storage_pools", bool(s.export_all_storage_pools), true},
      {"model_fix", bool(s.model_fix), true},
      {"ssh_for_tests", bool(s.ssh_for_tests), true},
      {"announce_factory_mdns", bool(s.announce_factory_mdns), true},
      {"network_counters", bool(s.network_counters), true},
      {"register_async_handlers", bool(s.register_async_handlers), true},
      {"register_udev_handlers", bool(s.register_udev_handlers), false},
      {"init_application", bool(s.init_application), true},
      {"run_app_daemon", bool(s.run_app_daemon), true},
  };
  for (const auto& r : rows) {
    if (r.exists_in_code) { EXPECT_TRUE(r.provided) << r.name << " exists in code but is not wired"; }
    if (!r.provided) { EXPECT_FALSE(StepProvider(r.name).empty()) << r.name << " must name the work that provides it"; }
  }
}

// ---- Entry helpers ---------------------------------------------------------------

TEST(EntryTest, WritePIDFileWritesTheIdWithoutLineEnd) {
  TempRoot root;
  std::string path = root / "/os.pid";
  root.Write("/os.pid", "999999999\nold");
  writePIDFile(path);
  EXPECT_EQ(root.Read("/os.pid"), std::to_string(::getpid()));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  writePIDFile(root / "/missing-dir/os.pid");  // logged, no crash
  EXPECT_FALSE(std::filesystem::exists(root / "/missing-dir/os.pid"));
}

TEST(EntryTest, EnvironmentFileFillsOnlyUnsetVariables) {
  TempRoot root;
  setenv("TVL_T_SET", "kept", 1);
  unsetenv("TVL_T_A");
  unsetenv("TVL_T_B");
  unsetenv("TVL_T_C");
  unsetenv("TVL_T_D");
  root.Write("/x.env",
             "# comment\n\nTVL_T_SET=replaced\nTVL_T_A=1\nexport TVL_T_B = two words \nTVL_T_C='q=1'\n"
             "=novalue\nbroken line\nTVL_T_D=\"x\"\n");
  LoadEnvFile(root / "/x.env");
  struct Want {
    const char* key;
    const char* value;
  } wants[] = {{"TVL_T_SET", "kept"}, {"TVL_T_A", "1"}, {"TVL_T_B", "two words"}, {"TVL_T_C", "q=1"}, {"TVL_T_D", "x"}};
  for (const auto& w : wants) {
    const char* v = std::getenv(w.key);
    ASSERT_NE(v, nullptr) << w.key;
    EXPECT_STREQ(v, w.value) << w.key;
  }
  LoadEnvFile(root / "/absent.env");  // ignored
}

// ---- Certificate ---------------------------------------------------------------------

std::string MakeRSAKeyPEM(bool title_case, std::string* pub_out) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string pem(d, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  n = BIO_get_mem_data(b, &d);
  *pub_out = std::string(d, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(key);
  if (title_case) {
    auto rep = [](std::string& s, const std::string& from, const std::string& to) {
      for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    };
    rep(pem, "RSA PRIVATE KEY", "Rsa Private Key");
    rep(*pub_out, "PUBLIC KEY", "Public Key");
  }
  return pem;
}

TEST(FixCertTest, NormalisesKeysAndCreatesTheLocalCertificate) {
  TempRoot root;
  std::string pub;
  std::string key = MakeRSAKeyPEM(true, &pub);
  root.Write("/key.pem", key);
  root.Write("/public.pem", pub);
  ::chmod((root / "/key.pem").c_str(), 0600);
  ::chmod((root / "/public.pem").c_str(), 0644);
  ASSERT_TRUE(FixCertIn(root.path()).has_value());

  std::string fixed = root.Read("/key.pem");
  EXPECT_THAT(fixed, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_THAT(fixed, HasSubstr("-----END RSA PRIVATE KEY-----"));
  EXPECT_THAT(root.Read("/public.pem"), HasSubstr("-----BEGIN PUBLIC KEY-----"));
  struct stat st{};
  ::stat((root / "/key.pem").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key keeps its mode";
  ::stat((root / "/public.pem").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ::stat((root / "/tvl.cert").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the certificate: its owner writes it, everyone reads it";
  std::string cert_pem = root.Read("/tvl.cert");
  ASSERT_THAT(cert_pem, HasSubstr("-----BEGIN CERTIFICATE-----"));
  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  EXPECT_STREQ(subject, "/O=Tarvelle");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE))
      << "no certificate signing on a certificate that is no authority";
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  EXPECT_EQ(X509_check_ca(cert), 0);
  for (const char* ip : {"127.0.0.1", "::1"}) EXPECT_EQ(X509_check_ip_asc(cert, ip, 0), 1) << ip;
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  EXPECT_EQ(days, 365);
  EVP_PKEY* pk = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, pk), 1) << "self-signed with the device key";
  X509_free(cert);

  // An existing certificate that serves the names stays as it is, but one left
  // group-writable by an earlier version is given the certificate's mode.
  ::chmod((root / "/tvl.cert").c_str(), 0664);
  ASSERT_TRUE(FixCertIn(root.path()).has_value());
  EXPECT_EQ(root.Read("/tvl.cert"), cert_pem);
  ::stat((root / "/tvl.cert").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A certificate signed by `key_pem` with the given extensions, valid from `from_days`
// to `to_days` from now.
std::string SignedCert(const std::string& key_pem, const std::vector<std::pair<int, std::string>>& exts,
                       long from_days = 0, long to_days = 365) {
  BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarvelle"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(e, nullptr) << value;
    if (e != nullptr) X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(cert, key, EVP_sha256());
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string pem(d, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// The certificate found at start is kept, byte for byte, when it serves the device's
// names, expired or not and whatever addresses the interfaces hold now; otherwise it
// is made anew for the names of now.
TEST(FixCertTest, RenewsACertificateOnlyWhenItsNamesAreWrong) {
  TempRoot root;
  std::string pub;
  const std::string key = MakeRSAKeyPEM(false, &pub);
  root.Write("/key.pem", key);
  root.Write("/public.pem", pub);
  const CertNames names{"tarvelle-7f3a", {"192.168.77.100", "fd00:77::100"}};
  ASSERT_TRUE(FixCertIn(root.path(), names).has_value());
  const std::string current = root.Read("/tvl.cert");

  const std::pair<int, std::string> ku{NID_key_usage, "critical,digitalSignature"};
  const std::pair<int, std::string> ca{NID_basic_constraints, "critical,CA:FALSE"};
  const std::string good_names = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:tarvelle-7f3a";
  struct Case {
    const char* name;
    std::string found;
    CertNames now;
    bool kept;
  } cases[] = {
      {"made here for these names", current, names, true},
      {"the interfaces' addresses changed since", current, {names.host, {"192.168.77.140"}}, true},
      {"no host name known now", current, {}, true},
      {"expired", SignedCert(key, {ku, ca, {NID_subject_alt_name, good_names}}, -400, -35), names, true},
      {"the host name changed", current, {"tarvelle-9b21", {}}, false},
      {"an earlier version's: one DNS entry 127.0.0.1, certificate signing",
       SignedCert(key, {{NID_key_usage, "critical,digitalSignature,keyCertSign"}, ca,
                        {NID_subject_alt_name, "DNS:127.0.0.1"}}),
       names, false},
      {"good names but certificate signing without being an authority",
       SignedCert(key, {{NID_key_usage, "critical,digitalSignature,keyCertSign"}, ca,
                        {NID_subject_alt_name, good_names}}),
       names, false},
      {"no ::1", SignedCert(key, {ku, ca, {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:tarvelle-7f3a"}}),
       names, false},
      {"no localhost", SignedCert(key, {ku, ca, {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:tarvelle-7f3a"}}),
       names, false},
      {"no alternative names", SignedCert(key, {ku, ca}), names, false},
      {"not a certificate", "old certificate", names, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.Write("/tvl.cert", c.found);
    ASSERT_TRUE(FixCertIn(root.path(), c.now).has_value());
    const std::string after = root.Read("/tvl.cert");
    if (c.kept) {
      EXPECT_EQ(after, c.found);
      continue;
    }
    EXPECT_NE(after, c.found);
    EXPECT_TRUE(CertServesNames(after, c.now));
    BIO* b = BIO_new_mem_buf(after.data(), static_cast<int>(after.size()));
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(cert, nullptr);
    for (const auto& ip : c.now.addresses) EXPECT_EQ(X509_check_ip_asc(cert, ip.c_str(), 0), 1) << ip;
    if (!c.now.host.empty()) {
      EXPECT_EQ(X509_check_host(cert, c.now.host.c_str(), 0, 0, nullptr), 1);
    }
    EXPECT_EQ(X509_check_host(cert, "tarvelle-other", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ca(cert), 0);
    EXPECT_EQ(X509_get_key_usage(cert) & KU_KEY_CERT_SIGN, 0u);
    X509_free(cert);
  }
}

// Names that cannot be entries are left out; the certificate is still made.
TEST(FixCertTest, LeavesOutNamesThatAreNoEntries) {
  TempRoot root;
  std::string pub;
  root.Write("/key.pem", MakeRSAKeyPEM(false, &pub));
  root.Write("/public.pem", pub);
  const CertNames names{"bad,DNS:evil.example", {"not-an-address", "127.0.0.1", "10.1.2.3"}};
  ASSERT_TRUE(FixCertIn(root.path(), names).has_value());
  const std::string pem = root.Read("/tvl.cert");
  EXPECT_TRUE(CertServesNames(pem, names)) << "a name that cannot be an entry is not asked for either";
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_ip_asc(cert, "10.1.2.3", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "evil.example", 0, 0, nullptr), 0);
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(alt), 4) << "127.0.0.1, ::1, 10.1.2.3 and localhost, each once";
  GENERAL_NAMES_free(alt);
  X509_free(cert);
}

TEST(FixCertTest, DoesNothingWithoutBothKeyFiles) {
  TempRoot root;
  root.Write("/key.pem", "-----BEGIN Rsa Private Key-----\nabc\n-----END Rsa Private Key-----\n");
  ASSERT_TRUE(FixCertIn(root.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(root / "/tvl.cert"));
  EXPECT_THAT(root.Read("/key.pem"), HasSubstr("Rsa Private Key")) << "untouched";
}

TEST(FixCertTest, GarbageKeyIsAnErrorAndFatalAtStartUp) {
  TempRoot root;
  root.Write("/key.pem", "not a key");
  root.Write("/public.pem", "not a key either");
  EXPECT_FALSE(FixCertIn(root.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(root / "/tvl.cert"));
  sutils::ScopedRoot scoped_root(root.path());
  root.Write("/userdata/tarvelle/.secret/key.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  root.Write("/userdata/tarvelle/.secret/public.pem", "x");
  EXPECT_EXIT(FixCert(), ::testing::ExitedWithCode(1), "");
}

// ---- The start-up sequence with recorded steps ---------------------------------------

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  bool Has(const std::string& s) {
    std::lock_guard l(mu);
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
};

struct RunCase {
  const char* name;
  int start_mode;
  bool restore_ok;
  bool export_ok;
  std::vector<std::string> args;
  std::vector<std::string> want;      // calls that must happen
  std::vector<std::string> not_want;  // calls that must not happen
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunSequenceTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunSequenceTest, TakesTheRoadOfTheStartMode) {
  const RunCase& c = GetParam();
  TempRoot root;
  sutils::ScopedRoot scoped_root(root.path());
  int port = FreePort();
  setenv(std::string(kListenSetting).c_str(), ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  // The message bus unit starts a real nats-server on a port of this test's own,
  // stopped with the other daemons of this root at the end.
  setenv("NATS_PORT", std::to_string(FreePort()).c_str(), 1);
  struct StopDaemons {
    std::string root;
    ~StopDaemons() {
      auto c = sutils::Cmd("/usr/bin/env", {"TARVELLE_ROOT=" + root, "simctl", "stop-all"});
      (void)sutils::RunCmd(sutils::WithTimeout(std::move(c), std::chrono::seconds(30)));
    }
  } stop_daemons{root.path()};
  auto rec = std::make_shared<Recorder>();
  int mode = c.start_mode;
  StartupSteps& s = GetStartupSteps();
  s.restore_backup = [rec, ok = c.restore_ok]() -> Status {
    rec->Add("restore");
    return ok ? Ok() : Status(Err("restore failed"));
  };
  s.ensure_device_identity = [rec](int m) { rec->Add("identity:" + std::to_string(m)); };
  s.export_all_storage_pools = [rec, ok = c.export_ok]() -> Status {
    rec->Add("export");
    return ok ? Ok() : Status(Err("busy"));
  };
  s.model_fix = [rec] { rec->Add("model_fix"); };
  s.ssh_for_tests = [rec] { rec->Add("ssh"); };
  s.led_set_connecting = [rec] { rec->Add("led:connecting"); };
  s.led_set_for_mode = [rec](int m) { rec->Add("led:" + std::to_string(m)); };
  s.init_application = [rec] { rec->Add("init_application"); };
  s.run_app_daemon = [rec](bool keep) { rec->Add(keep ? "app_daemon:true" : "app_daemon:false"); };
  s.register_udev_handlers = [rec] { rec->Add("udev"); };
  ModeAccess& m = GetModeAccess();
  m.current = [&mode] { return mode; };
  m.set = [&mode, rec](int v) -> Status {
    rec->Add("set_mode:" + std::to_string(v));
    mode = v;
    return Ok();
  };
  m.rollback = [&mode, rec]() -> Status {
    rec->Add("rollback");
    mode = 3;
    return Ok();
  };

  std::vector<std::string> args{"tarvelleos"};
  for (const auto& a : c.args) args.push_back(a);
  auto done = std::async(std::launch::async, [args] { tvl::cmd::Run(args); });
  ASSERT_TRUE(WaitReady(port));
  // Background steps may still be on their way.
  WaitUntil([&] { return std::all_of(c.want.begin(), c.want.end(), [&](const auto& w) { return rec->Has(w); }); },
            std::chrono::seconds(5));
  web::RequestStop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (const auto& w : c.want) EXPECT_TRUE(rec->Has(w)) << c.name << ": missing " << w;
  for (const auto& w : c.not_want) EXPECT_FALSE(rec->Has(w)) << c.name << ": unexpected " << w;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RunSequenceTest,
    ::testing::Values(
        RunCase{"Factory", 1, true, true, {}, {"model_fix", "ssh", "led:connecting"},
                {"identity:1", "init_application", "app_daemon:false", "export", "restore"}},
        RunCase{"Assembly", 12, true, true, {}, {"ssh", "led:connecting"},
                {"identity:12", "model_fix", "init_application", "app_daemon:false"}},
        RunCase{"Initial", 2, true, true, {}, {"identity:2", "udev", "init_application", "app_daemon:false", "led:2"},
                {"restore", "export", "model_fix"}},
        RunCase{"TestArgument", 3, true, true, {"test"}, {"identity:3", "init_application", "led:3"},
                {"app_daemon:false"}},
        RunCase{"OtherArgument", 3, true, true, {"other"}, {"app_daemon:false"}, {}},
        RunCase{"RestoreFails", 8, false, true, {}, {"restore", "identity:8", "led:8"}, {"set_mode:3"}},
        RunCase{"RestoreSucceeds", 8, true, true, {}, {"restore", "set_mode:3", "identity:8", "led:3"}, {}},
        RunCase{"HibernationBusy", 99, true, false, {}, {"identity:99", "export", "rollback", "init_application"}, {}},
        RunCase{"HibernationOk", 99, true, true, {}, {"export", "led:99"}, {"rollback"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvl::cmd
