// The core's listen settings as the start reads them from its environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sutils/root.h"
#include "core/modules/pkg/settings.h"

namespace tvl::core::pkg {
namespace {
namespace fs = std::filesystem;

// Each case sets its variables (the others unset) in a root of its own for the key.
class ListenSettingsTest : public ::testing::Test {
 protected:
  // Clear walks this list, so a setting that the tests use must be named here; otherwise its value
  // would carry over from one case to the next or in from the shell that runs the tests.
  static constexpr std::string_view kNames[] = {kEnvListenHost,  kEnvHttpListen, kEnvHttpsListen,
                                                kEnvAdminListen, kEnvRelayListen, kEnvSftpListen};
  void SetUp() override {
    char t[] = "/tmp/corepkg-settings.XXXXXX";
    root_ = ::mkdtemp(t);
    // LoadHostSettings may create the key file, so the root has to be swapped before a test calls
    // it.
    scoped_.emplace(root_);
    Clear();
  }
  void TearDown() override {
    Clear();
    scoped_.reset();
    fs::remove_all(root_);
  }
  static void Clear() {
    for (auto n : kNames) ::unsetenv(std::string(n).c_str());
  }
  // Only these settings set; their text for the trace.
  static std::string SetOnly(const std::vector<std::pair<std::string_view, std::string>>& env) {
    // Starts from nothing, so a case does not inherit the variables of the one before it.
    Clear();
    std::string label;
    for (auto& [k, v] : env) {
      ::setenv(std::string(k).c_str(), v.c_str(), 1);
      label += std::string(k) + "=" + v + " ";
    }
    return label;
  }
  fs::path root_;
  std::optional<sutils::ScopedRoot> scoped_;
};

// Each case lists the four addresses that must come out. An empty host equals an unset one, "::1"
// with or without brackets gives the same text, and the admin and relay listeners stay on loopback
// whatever the host. In the last case HTTP takes its own address and port while HTTPS still
// follows the host.
TEST_F(ListenSettingsTest, TheListenHostMovesBothClientListenersUnlessTheirOwnSettingsSayOtherwise) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string>> env;
    std::string http, https, admin, relay;
  } cases[] = {
      // The appliance: every interface for the client listeners, loopback for the rest.
      {{}, ":40100", ":40443", "127.0.0.1:2019", "127.0.0.1:40101"},
      {{{kEnvListenHost, ""}}, ":40100", ":40443", "127.0.0.1:2019", "127.0.0.1:40101"},
      // make run and the tests: loopback only.
      {{{kEnvListenHost, "127.0.0.1"}}, "127.0.0.1:40100", "127.0.0.1:40443", "127.0.0.1:2019", "127.0.0.1:40101"},
      {{{kEnvListenHost, "::1"}}, "[::1]:40100", "[::1]:40443", "127.0.0.1:2019", "127.0.0.1:40101"},
      {{{kEnvListenHost, "[::1]"}}, "[::1]:40100", "[::1]:40443", "127.0.0.1:2019", "127.0.0.1:40101"},
      // A listener's own address wins over the host.
      {{{kEnvListenHost, "127.0.0.1"}, {kEnvHttpListen, "127.0.0.2:8080"}},
       "127.0.0.2:8080", "127.0.0.1:40443", "127.0.0.1:2019", "127.0.0.1:40101"},
  };
  for (const auto& c : cases) {
    // The environment is set while this argument is evaluated, so the line must stay ahead of the
    // load; the label then names the settings in a failure.
    SCOPED_TRACE(SetOnly(c.env));
    auto s = LoadHostSettings();
    ASSERT_TRUE(s) << s.error().msg;
    EXPECT_EQ(s->http_listen, c.http);
    EXPECT_EQ(s->https_listen, c.https);
    EXPECT_EQ(s->admin_listen, c.admin);
    EXPECT_EQ(s->relay_listen, c.relay);
  }
}

TEST_F(ListenSettingsTest, AHostThatIsNoAddressStopsTheStartWithTheSettingsName) {
  // Three ways to miss: plain words, an address with a port where a bare host is wanted, and an
  // opening bracket without its partner, which is then not stripped and fails as an address.
  for (const char* bad : {"not a host", "127.0.0.1:80", "[::1"}) {
    SCOPED_TRACE(bad);
    ::setenv(std::string(kEnvListenHost).c_str(), bad, 1);
    auto s = LoadHostSettings();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().msg.starts_with("TVL_CORE_LISTEN_HOST: ")) << s.error().msg;
  }
}

// The variable SFTP reads first wins with host and port; the listen host supplies the host alone
// and keeps 2022. An address without a port and port 0 are both refused. The expected prefix shows
// which variable gets the blame, so a bad listen host is not reported under the SFTP name.
TEST_F(ListenSettingsTest, TheSftpServerListensOnEveryInterfaceUnlessASettingNamesAHost) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string>> env;
    std::string host;
    int port;
    std::string error;  // the beginning of the error; empty when none
  } cases[] = {
      {{}, "0.0.0.0", 2022, ""},
      {{{kEnvListenHost, "127.0.0.1"}}, "127.0.0.1", 2022, ""},
      {{{kEnvListenHost, "127.0.0.1"}, {kEnvSftpListen, "127.0.0.2:3022"}}, "127.0.0.2", 3022, ""},
      {{{kEnvSftpListen, ":2222"}}, "0.0.0.0", 2222, ""},
      {{{kEnvSftpListen, "127.0.0.1"}}, "", 0, "TVL_CORE_SFTP_LISTEN: "},
      {{{kEnvSftpListen, "127.0.0.1:0"}}, "", 0, "TVL_CORE_SFTP_LISTEN: "},
      {{{kEnvListenHost, "no host"}}, "", 0, "TVL_CORE_LISTEN_HOST: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SetOnly(c.env));
    auto a = LoadSftpListen();
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().msg.starts_with(c.error)) << a.error().msg;
      // A failed result holds no address, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(a->first, c.host);
    EXPECT_EQ(a->second, c.port);
  }
}

}  // namespace
}  // namespace tvl::core::pkg
