// The device routes on a running server, with the OS service and the update tool
// played by recording servers, the registry by the local registry stand-in over TLS,
// and every appliance file in a sandbox root of the test's own.
#include "core/modules/tvlcore/cmd/device/device.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "common/kuputils/kuputils.h"
#include "common/natsasync/base64.h"
#include "common/product/board_config.h"
#include "common/sutils/cmd.h"
#include "common/sutils/crypto.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/modules/tvlcore/cmd/device/tests/route_call.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::core::device {
namespace {

using tarvehttp::testing::Envelope;
namespace kt = ::tvl::kup::testing;

using testing::Got;

// Returns the 32 raw digest bytes, not hex, because the result serves both as the AES key in
// Sealed and as the input of HexEncode. The explicit length on return matters: a digest may
// contain zero bytes, at which a plain C-string conversion would stop.
std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Runs the real handlers behind a real HTTP server and replaces what surrounds them: the sandbox
// root holds the files, os_ and kup_ answer the outgoing calls, and the Env hooks supply the mode
// and the administrator. A test sets these up, sends a request through Call and checks the
// envelope.
class DeviceRoutesTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because all later steps and the derived fixtures rely on the
    // sandbox root being in place.
    SandboxRootTest::SetUp();
    ::umask(022);
    // The board record is cached for the whole process, so without this a test would be answered
    // from the board file of the test before it.
    product::ResetCacheForTest();
    // Built from os_'s base address, which is why os_ has to exist before it and outlive it.
    settings_.emplace(os_.Base(), std::chrono::milliseconds(10000));
    kuputils::InitKupUtils(std::make_shared<web::Client>(),
                           kuputils::KupHandler::Options{.address = "127.0.0.1:" + std::to_string(kup_.Port()), .sleep = {}});
    // The hooks read mode_ and admin_ at the moment of each call, so a test can change either
    // between two requests without installing a new Env. They capture the fixture itself and must
    // therefore be gone before it is destroyed.
    Env env;
    env.mode = [this] { return mode_; };
    env.admin_user = [this] { return admin_; };
    SetEnv(std::move(env));
    auto app = std::make_shared<web::App>();
    // Each handler is listed under the path the tests request. A route that is missing here cannot
    // be reached by Call, however correct its handler is, so a new route test needs its row first.
    struct {
      const char* method;
      const char* path;
      web::Handler h;
    } routes[] = {
        {"GET", "/tvl/tarvelle/device/current/running/mode", GetDeviceCurrentRunningMode},
        {"GET", "/tvl/tarvelle/init/status", GetInitStatus},
        {"GET", "/tvl/tarvelle/device/info", GetDeviceInfoAll},
        {"GET", "/tvl/tarvelle/device/mainboard/pic", GetMainBoardPic},
        {"GET", "/tvl/tarvelle/device/mainboard/logo", GetMainBoardLogo},
        {"GET", "/tvl/tarvelle/device/mainboard/pv", GetMainBoardPV},
        {"GET", "/tvl/tarvelle/device/certhash", GetCertHash},
        {"GET", "/tvl/tarvelle/device/sn", GetSNByAdmin},
        {"GET", "/tvl/tarvelle/device/language/list", ListLanguage},
        {"GET", "/tvl/tarvelle/device/language", GetDefaultLanguage},
        {"POST", "/tvl/tarvelle/device/language", SetDefaultLanguage},
        {"GET", "/tvl/tarvelle/device/log/history", LogHistory},
        {"GET", "/tvl/tarvelle/device/log/comments", GetLogComments},
        {"POST", "/tvl/tarvelle/device/log/comment", PutLogComment},
    };
    for (auto& r : routes) app->Handle(r.method, r.path, {r.h});
    // Started last, once the routes, the hooks and the recording servers are in place, so that no
    // request can meet a half-built set-up.
    server_.emplace(app);
  }
  void TearDown() override {
    // Taken down in nearly the reverse order of SetUp. The server goes first, because its handlers
    // still use the hooks, the OS settings and the sandbox files that the next steps take away.
    server_.reset();
    // Drops the lambdas that captured this fixture; left installed, they would refer to a
    // destroyed object in whatever runs next.
    SetEnv({});
    // The update tool's client is shared by the process and still holds kup_'s port, which ends
    // with this fixture. Pointing it at port 1 keeps a later call from reaching some other server
    // that has been given the same port.
    kuputils::InitKupUtils(std::make_shared<web::Client>(), kuputils::KupHandler::Options{.address = "127.0.0.1:1", .sleep = {}});
    settings_.reset();
    product::ResetCacheForTest();
    SandboxRootTest::TearDown();
  }

  Got Call(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& host = "127.0.0.1", const std::string& lang = "en-US",
           const std::string& user = "") {
    return testing::CallRoute(client_, server_->Port(), {method, target, body, host, lang, user});
  }

  // os_ is declared before settings_, which is built from its address; members are destroyed in
  // reverse order, so this also holds if TearDown is not reached.
  tarvehttp::testing::RecordingServer os_;
  tarvehttp::testing::RecordingServer kup_;
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  // Handlers read this and admin_ through the Env hooks while a request runs. Tests change them
  // only between calls, so a handler does not see a value change under it.
  osconst::Mode mode_ = osconst::kModeNormal;
  std::string admin_;
};

// The administrator counts only in the initial mode: with "alice" the status is 2, without one it
// is 1. In the normal and abnormal modes the status is 3 even when the administrator's name is
// empty.
TEST_F(DeviceRoutesTest, SetUpStateFollowsTheModeAndTheAdministrator) {
  struct Case {
    osconst::Mode mode;
    std::string admin;
    int status;
    std::string msg;
  } cases[] = {
      {osconst::kModeNormal, "", 3, "initialized"},       {osconst::kModeNormal, "alice", 3, "initialized"},
      {osconst::kModeAbnormal, "", 3, "initialized"},     {osconst::kModeInitial, "alice", 2, "initializing"},
      {osconst::kModeInitial, "", 1, "not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.mode)) + " '" + c.admin + "'");
    mode_ = c.mode;
    admin_ = c.admin;
    auto got = Call("GET", "/tvl/tarvelle/init/status");
    EXPECT_EQ(got.json["code"], "A00200");
    // Compares the whole object, so an added or missing field fails too; the percentage stays 0 in
    // every state, including status 2.
    EXPECT_EQ(got.json["data"], (nlohmann::json{{"status", c.status}, {"percent", 0}, {"msg", c.msg}}));
  }
}

TEST_F(DeviceRoutesTest, RunningModeIsTheCachedOneNotTheFile) {
  // The file deliberately disagrees with the hook. It says 3 and the expected answer is 99, so a
  // handler that read the file again would fail here.
  Write("/tarvelle-mode", "3");
  mode_ = osconst::kModePowerSave;
  auto got = Call("GET", "/tvl/tarvelle/device/current/running/mode");
  EXPECT_EQ(got.json["code"], "A00200");
  EXPECT_EQ(got.json["data"], 99);
}

// Brackets are removed only when a port follows: "[::1]:40100" gives "::1", but "[::1]" gives an
// empty host. Without brackets, more than one colon is refused, so "::1" and "a:b:40100" are empty
// too, while a header without any colon is returned whole.
TEST(HostOfHeaderTest, HostPartOfTheHostHeader) {
  struct Case {
    std::string header, host;
  } cases[] = {
      {"192.168.1.20:40100", "192.168.1.20"}, {"192.168.1.20", "192.168.1.20"}, {"nas.local:40100", "nas.local"},
      {"nas.local", "nas.local"},             {"[::1]:40100", "::1"},           {"::1", ""},
      {"[::1", ""},                           {"[::1]", ""},                    {"a:b:40100", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOfHeader(c.header), c.host) << c.header;
}

// The OS service's interfaces, in its order.
const nlohmann::json kInterfaces = nlohmann::json::parse(R"([
  {"name": "eth0", "ipv4": "192.168.1.10", "type": "ethernet"},
  {"name": "eth1", "ipv4": "127.0.0.1", "type": "ethernet"},
  {"name": "eth2", "ipv4": "10.0.0.2", "type": "ethernet"},
  {"name": "eth3", "ipv4": "127.0.0.1", "type": "ethernet"}])");

// Checks that one failing source empties its own field and leaves the rest of the summary, and the
// success code, untouched. The file-based fields are checked in every round as well, because no OS
// failure may affect them.
TEST_F(DeviceRoutesTest, SummaryFieldsFailOneByOne) {
  Write("/tarvelle-version", "1.4.2\n");
  Write("/oem/main-device-model", "T4");
  Write("/tarvelle/app/registry-region.json",
        R"({"isManual":true,"selection":"EU","selectRegistryRegion":{"name":"EU","host":"h.eu","isAccessible":false}})");
  Write("/oem/board-config", "main-board:\n  name: tb1\n  brandName: Tarvelle\n  manufacturer:\n    logo: true\n");
  struct Source {
    std::string os_path;
    tarvehttp::testing::Reply ok;
    std::string field;
    nlohmann::json want, empty;
  } sources[] = {
      {"/os/mdns/get/hostname", Envelope("A00200", "tarvelle-a1"), "hostname", "tarvelle-a1", ""},
      {"/os/mdns/get/device/name", Envelope("A00200", "Living room"), "deviceName", "Living room", ""},
      {"/os/ethernet/network/info", Envelope("A00200", kInterfaces), "netInfo", nullptr, nullptr},
      {"/os/device/uuid", Envelope("A00200", "uuid-1"), "deviceUUID", "uuid-1", ""},
  };
  // Runs one round more than there are sources: rounds 0 to 3 each break one of them, and in round
  // 4 the index matches none, so all four succeed.
  for (size_t failing = 0; failing <= std::size(sources); ++failing) {
    SCOPED_TRACE(failing < std::size(sources) ? "failing: " + sources[failing].os_path : "none failing");
    for (size_t i = 0; i < std::size(sources); ++i) {
      // Sets every source again in each round, which also repairs the one broken in the round
      // before.
      os_.Set(sources[i].os_path, i == failing ? Envelope("A00500", nullptr, "down") : sources[i].ok);
    }
    auto got = Call("GET", "/tvl/tarvelle/device/info");
    ASSERT_EQ(got.json["code"], "A00200") << got.body;
    const auto& d = got.json["data"];
    for (size_t i = 0; i < std::size(sources); ++i) {
      if (i == failing) {
        // The empty value depends on the field: the three text fields become "", while the
        // interface list becomes null rather than an empty array.
        EXPECT_EQ(d[sources[i].field], sources[i].empty) << sources[i].field;
      } else if (sources[i].field == "netInfo") {
        ASSERT_EQ(d["netInfo"].size(), 4u);
      } else {
        EXPECT_EQ(d[sources[i].field], sources[i].want) << sources[i].field;
      }
    }
    EXPECT_EQ(d["arch"], "amd64");
    EXPECT_EQ(d["port"], 40100);
    EXPECT_EQ(d["versionInfo"]["mainDeviceModel"], "T4");
    EXPECT_EQ(d["mainBoard"]["name"], "tb1");
    EXPECT_EQ(d["mainBoard"]["manufacturer"]["logo"], true);
    // The board file names no reset button, yet its record is still written out with its fields.
    // The lights, also absent from the file, are left out altogether on the next line.
    EXPECT_TRUE(d["mainBoard"]["resetBtn"].contains("Gpio")) << d["mainBoard"].dump();
    EXPECT_FALSE(d["mainBoard"].contains("leds"));
    EXPECT_EQ(d["regionInfo"]["selection"], "EU");
    EXPECT_EQ(d["regionInfo"]["isManual"], true);
  }
  // The fields in their order.
  os_.Set("/os/ethernet/network/info", Envelope("A00200", kInterfaces));
  auto got = Call("GET", "/tvl/tarvelle/device/info");
  std::vector<std::string> keys;
  for (auto it = got.json["data"].begin(); it != got.json["data"].end(); ++it) keys.push_back(it.key());
  // Starts at 0, which the first key also has to exceed; that holds because the body begins with
  // the envelope's opening brace.
  size_t last = 0;
  for (const char* k : {"\"arch\"", "\"versionInfo\"", "\"hostname\"", "\"deviceName\"", "\"netInfo\"",
                        "\"deviceUUID\"", "\"port\"", "\"mainBoard\"", "\"regionInfo\""}) {
    // The order is read from the raw body because a parsed nlohmann::json object sorts its keys
    // and would hide it. The quotes and the colon make the search match a whole key, so "port" is
    // not found inside a longer name or a value.
    const size_t at = got.body.find(std::string(k) + ":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k << " out of order";
    last = at;
  }
}

TEST_F(DeviceRoutesTest, SummaryWithoutBoardOrRegionFiles) {
  // No board file: the built-in record; a malformed one: null. No region file: an
  // empty record.
  auto got = Call("GET", "/tvl/tarvelle/device/info");
  // Missing files are a normal state of the appliance, so the summary still succeeds.
  EXPECT_EQ(got.json["code"], "A00200");
  EXPECT_TRUE(got.json["data"]["mainBoard"].is_object());
  EXPECT_EQ(got.json["data"]["regionInfo"],
            (nlohmann::json{{"isManual", false},
                            {"selection", ""},
                            {"selectRegistryRegion", {{"name", ""}, {"host", ""}, {"isAccessible", false}}}}));
  // The first request has cached the built-in record; without the reset the malformed file would
  // not be read and the board would still be an object.
  product::ResetCacheForTest();
  Write("/oem/board-config", "main-board: [unclosed\n");
  got = Call("GET", "/tvl/tarvelle/device/info");
  EXPECT_EQ(got.json["code"], "A00200");
  EXPECT_TRUE(got.json["data"]["mainBoard"].is_null());
}

TEST_F(DeviceRoutesTest, TheInterfaceTheClientCameThroughComesFirst) {
  os_.Set("/os/ethernet/network/info", Envelope("A00200", kInterfaces));
  struct Case {
    std::string host;
    std::vector<std::string> order;
  } cases[] = {
      {"127.0.0.1", {"eth1", "eth3", "eth0", "eth2"}},  // an address: its interfaces first, in OS order
      {"localhost", {"eth0", "eth1", "eth2", "eth3"}},  // a host name: the OS order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = Call("GET", "/tvl/tarvelle/device/info", "", c.host);
    std::vector<std::string> names;
    for (const auto& i : got.json["data"]["netInfo"]) names.push_back(i["name"]);
    EXPECT_EQ(names, c.order);
  }
}

TEST_F(DeviceRoutesTest, BoardPicturesFollowTheFlagsAndTheFiles) {
  // The two payloads begin with the PNG and JPEG signatures, in line with the content types
  // expected below. A hex escape takes in every hex digit that follows it, so text placed right
  // after one must not begin with a digit or a letter from a to f.
  const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + "logo-bytes";
  const std::string pv = "\xFF\xD8\xFF\xE0product";
  // The body and the type come last and have defaults, so the rows that expect an error envelope
  // can leave them out.
  struct Case {
    std::string name, config;  // config "": no board file
    bool logo_file, pv_file;
    std::string target;
    std::string code, msg;  // code "": the picture itself
    std::string body = "", type = "";
  } cases[] = {
      {"no board file: the built-in record has no pictures", "", true, true, "/tvl/tarvelle/device/mainboard/logo",
       "A00500", "无Logo图像"},
      {"no board file, product picture", "", true, true, "/tvl/tarvelle/device/mainboard/pv", "A00500", "无产品图像"},
      {"flags on, files missing", "main-board:\n  manufacturer:\n    logo: true\n  primary-visual: true\n", false,
       false, "/tvl/tarvelle/device/mainboard/pic?type=logo", "A00500", "获取图像内容失败"},
      {"flags on, product picture missing", "main-board:\n  manufacturer:\n    logo: true\n  primary-visual: true\n",
       false, false, "/tvl/tarvelle/device/mainboard/pv", "A00500", "获取图像内容失败"},
      {"logo", "main-board:\n  manufacturer:\n    logo: true\n", true, true,
       "/tvl/tarvelle/device/mainboard/pic?type=logo", "", "", logo, "image/png"},
      {"logo route", "main-board:\n  manufacturer:\n    logo: true\n", true, true,
       "/tvl/tarvelle/device/mainboard/logo", "", "", logo, "image/png"},
      {"product picture", "main-board:\n  primary-visual: true\n", true, true,
       "/tvl/tarvelle/device/mainboard/pic?type=pv", "", "", pv, "image/jpeg"},
      {"flag off, file present", "main-board:\n  manufacturer:\n    logo: false\n", true, true,
       "/tvl/tarvelle/device/mainboard/logo", "A00500", "无Logo图像"},
      {"another type", "main-board:\n  primary-visual: true\n", true, true,
       "/tvl/tarvelle/device/mainboard/pic?type=png", "A00500", "类型错误"},
      {"no type", "main-board:\n  primary-visual: true\n", true, true, "/tvl/tarvelle/device/mainboard/pic",
       "A00500", "类型错误"},
      {"malformed board file", "main-board: [unclosed\n", true, true, "/tvl/tarvelle/device/mainboard/pic?type=png",
       "A00500", "获取图像失败"},
      {"malformed board file, logo", "main-board: [unclosed\n", true, true, "/tvl/tarvelle/device/mainboard/logo",
       "A00500", "获取图像失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs the cache emptied as well as the files replaced, since otherwise the flags of
    // the row before would still apply.
    product::ResetCacheForTest();
    // Removes the whole folder, so a picture written for an earlier row cannot stand in for one
    // that this row says is missing.
    std::filesystem::remove_all(root_ + "/oem");
    if (!c.config.empty()) Write("/oem/board-config", c.config);
    if (c.logo_file) Write(std::string(product::kLogoPath), logo);
    if (c.pv_file) Write(std::string(product::kPrimaryVisualPath), pv);
    auto got = Call("GET", c.target);
    EXPECT_EQ(got.status, 200);
    // The board file is judged before the type: a malformed file with type=png reports the failed
    // board, not the wrong type. The flag comes before the picture file, so a logo that exists is
    // still refused while its flag is off.
    if (c.code.empty()) {
      EXPECT_TRUE(got.body == c.body) << got.body;
      EXPECT_EQ(got.headers.Get("Content-Type"), c.type);
      // Keeps a browser from guessing another type from the bytes; the picture replies have to
      // carry it along with their own content type.
      EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(got.json["code"], c.code) << got.body;
      EXPECT_EQ(got.json["msg"], c.msg) << got.body;
    }
  }
}

// A self-signed certificate made by the openssl tool, and its DER's SHA-256 as the tool
// prints it.
class CertHashTest : public DeviceRoutesTest {
 protected:
  void SetUp() override {
    // Has to run first, as the certificate goes under root_. A failed ASSERT further down ends
    // this set-up, and the test body is then skipped instead of running without a certificate.
    DeviceRoutesTest::SetUp();
    const std::string dir = root_ + "/userdata/tarvelle/.secret";
    std::filesystem::create_directories(dir);
    cert_ = dir + "/tvl.cert";
    // -nodes leaves the key without a passphrase, so openssl does not stop to ask for one, and the
    // timeout bounds a tool that hangs.
    auto made = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", dir + "/key.pem", "-out", cert_, "-days", "30", "-subj", "/CN=tarvelle"}),
        std::chrono::seconds(60)));
    ASSERT_TRUE(made.ok()) << made.err;
    // The openssl tool makes the DER form, so the expected fingerprint does not depend on the PEM
    // decoding done by the handler under test.
    auto der = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("openssl", {"x509", "-in", cert_, "-outform", "DER", "-out", dir + "/cert.der"}),
        std::chrono::seconds(60)));
    ASSERT_TRUE(der.ok()) << der.err;
    auto bytes = sutils::ReadFile(dir + "/cert.der");
    ASSERT_TRUE(bytes.has_value());
    want_hex_ = sutils::HexEncode(Sha256(*bytes));
    // The blanks and the line end are there on purpose. The tests seal with the bare "SN-0042-X",
    // so the key matches only if the handler trims the file first.
    Write("/oem/tarvelle-sn", "  SN-0042-X \n");
  }
  // The serial sealed as a client seals it, for the query.
  static std::string Sealed(std::string_view plain, std::string_view key_of) {
    // The text and the serial that yields the key are separate arguments, so a test can seal the
    // right serial under a wrong key or a wrong serial under the right key.
    auto s = sutils::AESEncrypt(plain, Sha256(key_of));
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // line below falls back to an empty text.
    EXPECT_TRUE(s.has_value());
    // Base64 may contain "+", "/" and "="; an unescaped "+" in a query would be read as a blank
    // and spoil the sealed bytes.
    return kuputils::QueryEscape(natsasync::Base64Encode(s ? *s : ""));
  }
  std::string cert_, want_hex_;
};

// Plays the client's side in full: seals the serial, then opens the answer with the same
// serial-derived key. The 32-byte digest appears as 64 hex digits.
TEST_F(CertHashTest, TheSealedSerialGetsTheSealedFingerprint) {
  auto got = Call("GET", "/tvl/tarvelle/device/certhash?sn=" + Sealed("SN-0042-X", "SN-0042-X"));
  ASSERT_EQ(got.json["code"], "A00200") << got.body;
  auto sealed = natsasync::Base64Decode(got.json["data"].get<std::string>());
  ASSERT_TRUE(sealed.has_value());
  auto hex = sutils::AESDecrypt(*sealed, Sha256("SN-0042-X"));
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(*hex, want_hex_);
  EXPECT_EQ(hex->size(), 64u);
  // Sealed afresh each time.
  auto again = Call("GET", "/tvl/tarvelle/device/certhash?sn=" + Sealed("SN-0042-X", "SN-0042-X"));
  EXPECT_NE(again.json["data"], got.json["data"]);
}

// Separates the two kinds of refusal. A serial that is absent or not Base64 is a parameter error,
// A00400; whatever fails later, in opening the serial, comparing it or reading the certificate, is
// A00500. "SN-0042" under the right key opens correctly but is not this device's serial, so it is
// refused as well.
TEST_F(CertHashTest, WrongRequestsAndFilesAreRefused) {
  struct Case {
    std::string name, sn, cert;  // cert: "" keeps the made one, "-" removes it, else its text
    std::string code, msg;       // msg "": any
  } cases[] = {
      {"no sn", "", "", "A00400", "Parameter error"},
      {"not Base64", "%21%21not-base64", "", "A00400", "Parameter error"},
      {"sealed for another serial", Sealed("SN-0042-X", "SN-9999"), "", "A00500", ""},
      {"too short to be sealed", kuputils::QueryEscape(natsasync::Base64Encode("short")), "", "A00500",
       "ciphertext too short"},
      {"another serial under the right key", Sealed("SN-0042", "SN-0042-X"), "", "A00500", "decrypt error"},
      {"certificate without a PEM block", Sealed("SN-0042-X", "SN-0042-X"), "not a certificate\n", "A00500",
       "no PEM block in the certificate"},
      {"a PEM block that is no certificate", Sealed("SN-0042-X", "SN-0042-X"),
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "A00500", ""},
      {"no certificate", Sealed("SN-0042-X", "SN-0042-X"), "-", "A00500", ""},
  };
  // The rows overwrite or remove the certificate, so its text is kept here to be put back for the
  // rows that need the real one.
  const std::string good = *sutils::ReadFile(cert_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing it first makes the "-" rows need no step of their own: neither branch below writes
    // anything.
    std::filesystem::remove(cert_);
    if (c.cert.empty()) {
      (void)sutils::WriteFile(cert_, good, 0644);
    } else if (c.cert != "-") {
      (void)sutils::WriteFile(cert_, c.cert, 0644);
    }
    auto got = Call("GET", "/tvl/tarvelle/device/certhash?sn=" + c.sn);
    EXPECT_EQ(got.json["code"], c.code) << got.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.json["msg"], c.msg) << got.body;
    }
    // A refusal must not carry a fingerprint, whatever its code.
    EXPECT_TRUE(got.json["data"].is_null());
  }
}

// A device without a serial file answers with success and an empty text. The second call finds the
// file written in between, so the missing serial is not remembered.
TEST_F(DeviceRoutesTest, SerialNumberIsTheTrimmedFile) {
  auto got = Call("GET", "/tvl/tarvelle/device/sn");
  EXPECT_EQ(got.json["code"], "A00200");
  EXPECT_EQ(got.json["data"], "");
  Write("/oem/tarvelle-sn", " SN-7\n");
  got = Call("GET", "/tvl/tarvelle/device/sn");
  EXPECT_EQ(got.json["data"], "SN-7");
}

// The name stays in each language's own script while the translated name follows the request, here
// German. Arrays compare in order, so the sequence of the list is checked too.
TEST_F(DeviceRoutesTest, LanguagesAreListedInTheRequestsLanguage) {
  auto got = Call("GET", "/tvl/tarvelle/device/language/list", "", "127.0.0.1", "de-DE");
  ASSERT_EQ(got.json["code"], "A00200");
  EXPECT_EQ(got.json["data"], nlohmann::json::parse(R"([
    {"code":"zh-CN","name":"简体中文","translatedName":"Vereinfachtes Chinesisch"},
    {"code":"en-US","name":"English","translatedName":"Englisch"},
    {"code":"de-DE","name":"Deutsch","translatedName":"Deutsch"},
    {"code":"ja-JP","name":"日本語","translatedName":"Japanisch"}])"));
}

// The request language is the default English, hence the English translated names. Without a file
// the answer is zh-CN; a stored code outside the list, such as fr-FR, is returned as it stands
// with both names empty.
TEST_F(DeviceRoutesTest, DefaultLanguageIsTheStoredCode) {
  struct Case {
    std::optional<std::string> file;
    nlohmann::json want;
  } cases[] = {
      {std::nullopt, {{"code", "zh-CN"}, {"name", "简体中文"}, {"translatedName", "Simplified Chinese"}}},
      {" ja-JP\n", {{"code", "ja-JP"}, {"name", "日本語"}, {"translatedName", "Japanese"}}},
      {"fr-FR\n", {{"code", "fr-FR"}, {"name", ""}, {"translatedName", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    std::filesystem::remove(root_ + "/userdata/tarvelle/tarvelle-locale");
    if (c.file) Write("/userdata/tarvelle/tarvelle-locale", *c.file);
    auto got = Call("GET", "/tvl/tarvelle/device/language");
    EXPECT_EQ(got.json["code"], "A00200");
    EXPECT_EQ(got.json["data"], c.want);
  }
}

// Codes are matched exactly, including case: "en-us" is refused although "en-US" is listed. A
// refused code must leave no file behind and cause no restart.
TEST_F(DeviceRoutesTest, OnlyAListedCodeIsStoredAndRestartsTheService) {
  const std::string file = root_ + "/userdata/tarvelle/tarvelle-locale";
  struct Case {
    std::string query;
    std::string code;
    std::string stored;  // "" none
  } cases[] = {
      {"", "A00400", ""},
      {"?code=", "A00400", ""},
      {"?code=en-us", "A00400", ""},
      {"?code=fr-FR", "A00400", ""},
      {"?code=en-US", "A00200", "en-US"},
      {"?code=ja-JP", "A00200", "ja-JP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::filesystem::remove(file);
    // Forgets the restart of the row before, so the count of one below belongs to this row alone.
    kup_.Clear();
    auto got = Call("POST", "/tvl/tarvelle/device/language" + c.query);
    EXPECT_EQ(got.json["code"], c.code) << got.body;
    if (c.stored.empty()) {
      EXPECT_EQ(got.json["msg"], "Parameter error");
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_TRUE(kup_.Requests().empty());
      continue;
    }
    EXPECT_EQ(Read("/userdata/tarvelle/tarvelle-locale"), c.stored);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The fixture's umask of 022 would turn a plain 0664 creation into 0644, so the group's write
    // permission shows that the handler sets the mode in spite of it. The mask 07777 drops the
    // file-type bits that stat also reports.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    auto reqs = kup_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/restart");
  }
  // The umask stayed as it was.
  const mode_t m = ::umask(022);
  // umask can only be read by setting it, so the call above writes the expected value and returns
  // the one that was in force.
  EXPECT_EQ(m, 022u);
  // A failed restart and an unwritable file are not reported.
  kup_.Set("/restart", Envelope("A00500", nullptr, "busy"));
  // A folder of the same name makes the write fail whatever rights the test runs with, whereas
  // removing permissions would not stop root.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);  // a folder in the file's place
  auto got = Call("POST", "/tvl/tarvelle/device/language?code=de-DE");
  EXPECT_EQ(got.json["code"], "A00200");
  EXPECT_EQ(got.json["msg"], "ok");
}

// The log routes against the local registry stand-in (the selected registry is it).
class LogRoutesTest : public DeviceRoutesTest {
 protected:
  // One registry serves the whole suite. The pointer is released from its owner here, so
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { reg_ = kt::LocalRegistry::Start().release(); }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  void SetUp() override {
    DeviceRoutesTest::SetUp();
    url_env_.emplace("REGISTRY_URL_ENV", reg_->BaseURL());
    kt::UseLocalRegistryOnSharedClients(*reg_);
    // Makes "alice" the administrator, so requests from her are expected with isAdmin true and
    // those from "bob" with false.
    admin_ = "alice";
  }
  void TearDown() override {
    url_env_.reset();
    DeviceRoutesTest::TearDown();
  }
  // Splits the query the registry received into a map without decoding it. For "page=2&pageSize=5"
  // the first "&" is at 6, giving "page=2", and the next search starts at 7. A key without "="
  // gets an empty value, and the last of several equal keys wins.
  static std::map<std::string, std::string> QueryOf(const nlohmann::json& req) {
    std::map<std::string, std::string> q;
    std::string text = req.value("query", "");
    size_t at = 0;
    while (at <= text.size() && !text.empty()) {
      size_t amp = text.find('&', at);
      std::string kv = text.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      size_t eq = kv.find('=');
      q[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return q;
  }

  std::optional<kt::ScopedEnv> url_env_;
  static kt::LocalRegistry* reg_;
};
kt::LocalRegistry* LogRoutesTest::reg_ = nullptr;

// The client's own parameters must arrive together with the caller's name and role. Paging that
// the client left out is still sent, with empty values.
TEST_F(LogRoutesTest, TheCallsCarryTheCallerAndTheClientsParameters) {
  struct Case {
    std::string name, method, target, body, user;
    std::string path;
    std::map<std::string, std::string> query;
    nlohmann::json sent;  // the body the registry got; null: none
  } cases[] = {
      {"history of the administrator", "GET", "/tvl/tarvelle/device/log/history?page=2&pageSize=5", "", "alice",
       "/tvl/log/list", {{"page", "2"}, {"pageSize", "5"}, {"username", "alice"}, {"isAdmin", "true"}}, nullptr},
      {"history of a member, no paging", "GET", "/tvl/tarvelle/device/log/history", "", "bob", "/tvl/log/list",
       {{"page", ""}, {"pageSize", ""}, {"username", "bob"}, {"isAdmin", "false"}}, nullptr},
      {"comments", "GET", "/tvl/tarvelle/device/log/comments?logId=17&page=1&pageSize=20", "", "bob",
       "/tvl/log/comments",
       {{"logId", "17"}, {"page", "1"}, {"pageSize", "20"}, {"username", "bob"}, {"isAdmin", "false"}}, nullptr},
      {"a comment", "POST", "/tvl/tarvelle/device/log/comment?page=1&pageSize=10",
       R"({"logId": 9007199254740993, "comment": "disk replaced"})", "alice", "/tvl/log/comment",
       {{"page", "1"}, {"pageSize", "10"}, {"username", "alice"}, {"isAdmin", "true"}},
       {{"logId", 9007199254740993LL}, {"comment", "disk replaced"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is shared by the suite and the rows, so its record is emptied before the call
    // whose requests are counted.
    reg_->ClearRequests();
    auto got = Call(c.method, c.target, c.body, "127.0.0.1", "de-DE", c.user);
    EXPECT_EQ(got.json["code"], "A00200") << got.body;
    // Dropping the first four characters removes "/tvl": "/tvl/log/list" is expected back as
    // "/log/list".
    EXPECT_EQ(got.json["data"]["path"], c.path.substr(4)) << got.body;  // the stand-in's answer, unchanged
    auto reqs = reg_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], c.method);
    EXPECT_EQ(reqs[0]["path"], c.path);
    // Maps compare as a whole, so an extra parameter fails just like a missing one.
    EXPECT_EQ(QueryOf(reqs[0]), c.query);
    EXPECT_EQ(reqs[0]["headers"]["accept-language"], "de-DE");
    if (c.sent.is_null()) {
      EXPECT_FALSE(reqs[0].contains("body"));
    } else {
      // The logId sent is 9007199254740993, one more than 2 to the power of 53. A double cannot
      // hold it and would give ...992, so equality shows that the number stayed an integer all the
      // way.
      EXPECT_EQ(nlohmann::json::parse(reqs[0]["body"].get<std::string>()), c.sent);
    }
  }
}

TEST_F(LogRoutesTest, RegistryAnswersComeBackUnchanged) {
  // The registry's answer is itself an error with data, which shows that neither its code nor its
  // data is replaced on the way back.
  reg_->SetMode({{"forward", {{"code", "A00403"}, {"msg", "device not bound"}, {"data", {{"x", 1}}}}}});
  auto got = Call("GET", "/tvl/tarvelle/device/log/history?page=1", "", "127.0.0.1", "en-US", "bob");
  EXPECT_EQ(got.json, (nlohmann::json{{"code", "A00403"}, {"data", {{"x", 1}}}, {"msg", "device not bound"}}));
  // The registry away: the forwarder's own answer.
  kt::ScopedEnv away("REGISTRY_URL_ENV", "https://127.0.0.1:1");
  got = Call("GET", "/tvl/tarvelle/device/log/comments?logId=3", "", "127.0.0.1", "en-US", "bob");
  EXPECT_EQ(got.json["code"], "A00600") << got.body;
}

// Unlike the certificate and language routes, these report a bad parameter as A00500 with the text
// "Parameter error". A logId of 0, one given as text and a body that does not parse count as
// missing too, and none of them may reach the registry.
TEST_F(LogRoutesTest, MissingLogIdIsAFailureNotAParameterCode) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/tvl/tarvelle/device/log/comments?page=1", ""},
      {"GET", "/tvl/tarvelle/device/log/comments?logId=", ""},
      {"POST", "/tvl/tarvelle/device/log/comment", R"({"comment": "no id"})"},
      {"POST", "/tvl/tarvelle/device/log/comment", R"({"logId": 0, "comment": "zero"})"},
      {"POST", "/tvl/tarvelle/device/log/comment", R"({"logId": "7"})"},
      {"POST", "/tvl/tarvelle/device/log/comment", "{broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto got = Call(c.method, c.target, c.body, "127.0.0.1", "en-US", "bob");
    EXPECT_EQ(got.json["code"], "A00500") << got.body;
    EXPECT_EQ(got.json["msg"], "Parameter error") << got.body;
  }
  EXPECT_TRUE(reg_->Requests().empty());
}

}  // namespace
}  // namespace tvl::core::device
