// The ONVIF client against the fake camera on loopback (the address policy opened for
// it), and the checks it makes before anything is sent.
#include "core/modules/tvlcore/internal/application/nvr/onvif/onvif.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "core/modules/tvlcore/internal/application/nvr/onvif/testing/fake_camera.h"

namespace tvl::core::onvif {
namespace {

using testing::FakeCamera;
using json = nlohmann::json;

// EVP_DecodeBlock counts padding as zero bytes: the 24 characters of the nonce below give 18, and
// the two "=" take that back to 16.
std::string Unbase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  out.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  return out;
}

// The nonce is decoded first because PasswordDigest hashes raw bytes.
TEST(PasswordDigestTest, MatchesTheUserNameTokenProfileExample) {
  EXPECT_EQ(PasswordDigest(Unbase64("LKcI3S/PgrHPNiW2alOIhk=="), "2010-09-16T07:50:45Z", "userpassword"),
            "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
}

TEST(PinnedURLTest, AddressesAreCheckedAndPinnedOrRefused) {
  const AddressPolicy all = [](const std::string&) { return true; };
  struct Case {
    std::string address;
    AddressPolicy policy;
    std::string want;  // "" = refused
  };
  // The first three rows show what is kept: port, path, query and IPv6 brackets, with the scheme
  // rewritten in lower case. The RemoteOnly rows parse well and fail on the policy alone, while
  // the later rows let every address through, so the refusal must come from the scheme, the user
  // information, the port, the empty host or the lookup. The ".invalid" domain is reserved and
  // does not resolve.
  const Case cases[] = {
      {"http://127.0.0.1:8080/onvif/media", all, "http://127.0.0.1:8080/onvif/media"},
      {"HTTP://127.0.0.1/x?y", all, "http://127.0.0.1/x?y"},
      {"http://[::1]:81/p", all, "http://[::1]:81/p"},
      {"http://127.0.0.1:8080/onvif/media", RemoteOnly, ""},
      {"http://localhost:80/", RemoteOnly, ""},
      {"http://[::1]/", RemoteOnly, ""},
      {"http://169.254.1.1/", RemoteOnly, ""},
      {"http://0.0.0.0/", RemoteOnly, ""},
      {"https://127.0.0.1/", all, ""},
      {"http://user:pw@127.0.0.1/", all, ""},
      {"http://127.0.0.1:8a/", all, ""},
      {"http:///path", all, ""},
      {"http://no-such-host.invalid/", all, ""},
  };
  for (const auto& c : cases) {
    auto r = PinnedURL(c.address, c.policy);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.address << " gave " << (r ? *r : "");
    } else {
      // ASSERT leaves the test here, before the line below would read a result that is not there.
      ASSERT_TRUE(r) << c.address << ": " << r.error().msg;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Every test gets its own camera process, so modes and recorded requests do not carry over.
class OnvifDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cam_ = FakeCamera::Start("127.0.0.1", "", false, &why);
    // A fatal failure in SetUp skips the test body, which may therefore use cam_ unchecked.
    ASSERT_TRUE(cam_) << why;
    // The "&" in the first address checks that escaping survives the trip through XML, and the
    // empty second one that a missing stream address is no error.
    cam_->SetMode({{"profiles", {{{"token", "main"}, {"name", "Main"}, {"uri", "rtsp://192.168.77.1:8554/cam?a=1&b=2"}},
                                 {{"token", "sub"}, {"name", "Sub"}, {"uri", ""}}}}});
  }
  // The camera listens on loopback, which the default policy refuses.
  Options Open() {
    Options o;
    o.allow = [](const std::string&) { return true; };
    return o;
  }
  std::unique_ptr<FakeCamera> cam_;
};

TEST_F(OnvifDeviceTest, ReadsProfilesAndStreamsWithTheRightLogin) {
  auto dev = Device::Connect(cam_->HostPort(), "admin", "secret", Open());
  ASSERT_TRUE(dev) << dev.error().msg;
  EXPECT_EQ((*dev)->MediaAddress(), "http://" + cam_->HostPort() + "/onvif/media_service");
  auto profiles = (*dev)->GetProfiles();
  ASSERT_TRUE(profiles) << profiles.error().msg;
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ((*profiles)[0].token, "main");
  EXPECT_EQ((*profiles)[0].name, "Main");
  EXPECT_EQ((*profiles)[1].token, "sub");
  auto main = (*dev)->GetStreamUri("main");
  ASSERT_TRUE(main) << main.error().msg;
  EXPECT_EQ(*main, "rtsp://192.168.77.1:8554/cam?a=1&b=2");
  auto sub = (*dev)->GetStreamUri("sub");
  ASSERT_TRUE(sub) << sub.error().msg;
  EXPECT_EQ(*sub, "");
  // Every call went to the device's own paths, each signed with the user's token.
  std::vector<std::string> seen;
  // A missing key reads as "", so an unsigned call would show up as an entry without "admin" and
  // break the comparison.
  for (const auto& r : cam_->Requests()) seen.push_back(r.value("path", "") + " " + r.value("action", "") + " " + r.value("user", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"/onvif/device_service GetCapabilities admin",
                                            "/onvif/media_service GetProfiles admin",
                                            "/onvif/media_service GetStreamUri admin",
                                            "/onvif/media_service GetStreamUri admin"}));
}

TEST_F(OnvifDeviceTest, LoginFailuresAndUnknownProfilesAreErrors) {
  struct Case {
    std::string user, password;
  };
  // A wrong password, an unknown user and no login at all, where the last sends no security
  // header.
  for (const Case& c : {Case{"admin", "wrong"}, Case{"other", "secret"}, Case{"", ""}}) {
    auto dev = Device::Connect(cam_->HostPort(), c.user, c.password, Open());
    // Connect succeeds even with a bad login, because the camera answers GetCapabilities without
    // one; the login is first tested by GetProfiles.
    ASSERT_TRUE(dev) << "the capabilities need no login: " << dev.error().msg;
    auto profiles = (*dev)->GetProfiles();
    ASSERT_FALSE(profiles) << c.user << "/" << c.password;
    EXPECT_NE(profiles.error().msg.find("Sender not Authorized"), std::string::npos) << profiles.error().msg;
  }
  // The login is right this time, so the unknown token is what makes GetStreamUri fail. The scheme
  // and path also show that Connect keeps just host and port.
  auto dev = Device::Connect("http://" + cam_->HostPort() + "/ignored/path", "admin", "secret", Open());
  ASSERT_TRUE(dev) << dev.error().msg;
  EXPECT_FALSE((*dev)->GetStreamUri("nope"));
}

TEST_F(OnvifDeviceTest, NoDeviceThereOrTheApplianceItselfFailsToConnect) {
  // The policy is open in these three, so they fail for other reasons: no answer on port 1, an
  // empty address and a foreign scheme.
  EXPECT_FALSE(Device::Connect("127.0.0.1:1", "admin", "secret", Open()));
  EXPECT_FALSE(Device::Connect("", "admin", "secret", Open()));
  EXPECT_FALSE(Device::Connect("rtsp://" + cam_->HostPort(), "admin", "secret", Open()));
  // With the default policy the loopback device is the appliance itself: refused
  // before a request is sent.
  cam_->ClearRequests();
  // Three spellings of the same loopback address: numeric, by name and as IPv4 mapped into IPv6.
  // Each must be recognised after resolution.
  for (const std::string& url : {cam_->HostPort(), "localhost:" + std::to_string(cam_->Port()),
                                 "http://[::ffff:127.0.0.1]:" + std::to_string(cam_->Port())}) {
    EXPECT_FALSE(Device::Connect(url, "admin", "secret")) << url;
  }
  // The log was cleared after SetUp, so a single request from the loop would show here.
  EXPECT_TRUE(cam_->Requests().empty());
}

}  // namespace
}  // namespace tvl::core::onvif
