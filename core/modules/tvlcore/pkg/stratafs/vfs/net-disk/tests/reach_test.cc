// The shared REST client finds the providers through the settings of the
// installation: pointed at the local stand-in (as `make run` does), a login's token
// call and a bearer call of each provider role reach it over verified TLS.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/internal/tarvehttp/rest.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::netdisk {
namespace {

TEST(CloudSettingsReachTheStandIn, EveryProviderHostAndTheTestCA) {
  auto fake = core::tarvehttp::testing::CloudFake::Start();
  for (const auto& s : kCloudSettings) {
    if (std::string_view(s.env).ends_with("_HOST")) ::setenv(std::string(s.env).c_str(), fake->Host().c_str(), 1);
  }
  ::setenv("TVL_REGISTRY_CA_FILE", fake->CAFile().c_str(), 1);
  core::tarvehttp::RestClient rest(core::tarvehttp::RestConfigFromSettings());
  auto acc = fake->Account("alipan", "nick");

  auto user = rest.Do({.url = HostURL(kAlipanAPIHost) + "/oauth/users/info", .bearer = acc["access_token"]});
  ASSERT_TRUE(user) << user.error().msg;
  EXPECT_EQ(user->status, 200);
  auto baidu = rest.Do({.url = HostURL(kBaiduOAuthHost) + "/oauth/2.0/device/code?response_type=device_code&client_id=" +
                                Value(kBaiduAppKey) + "&scope=basic,netdisk"});
  ASSERT_TRUE(baidu) << baidu.error().msg;
  EXPECT_EQ(baidu->status, 200) << baidu->body;
  auto google = rest.Do({.method = "POST",
                         .url = HostURL(kGoogleOAuthHost) + "/device/code",
                         .body = "client_id=" + Value(kGoogleClientID) + "&scope=email",
                         .content_type = "application/x-www-form-urlencoded"});
  ASSERT_TRUE(google) << google.error().msg;
  EXPECT_EQ(google->status, 200) << google->body;
  for (const auto& s : kCloudSettings) ::unsetenv(std::string(s.env).c_str());
  ::unsetenv("TVL_REGISTRY_CA_FILE");
}

}  // namespace
}  // namespace tvl::stratafs::netdisk
