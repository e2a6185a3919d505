// Probe replies read into hosts, and the stream addresses of a device with the route's
// error texts, against the fake camera on loopback.
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/onvif_handlers.h"

#include <gtest/gtest.h>

#include "core/modules/tvlcore/internal/application/nvr/onvif/testing/fake_camera.h"

namespace tvl::core::nvrplugins {
namespace {

using json = nlohmann::json;

// A ProbeMatches reply as devices send it, with the given XAddrs and Scopes texts.
std::string Match(const std::string& xaddrs, const std::string& scopes) {
  // Both texts go into the XML unescaped, so a case can place markup such as an XML comment inside
  // XAddrs. A bare ampersand or less-than sign in them would make the whole reply malformed.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Header/><SOAP-ENV:Body>"
         "<d:ProbeMatches><d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types>"
         "<d:Scopes>" + scopes + "</d:Scopes><d:XAddrs>" + xaddrs + "</d:XAddrs>"
         "</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
// The name scope stands between a type scope and a stray word, so it has to be found by its prefix
// and cut at the next blank. The cases expect "Door-Cam" from "Door-Cam_2": the underscore and
// what follows it are not part of the name.
const std::string kScopes = "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Door-Cam_2 x";

// Each case gives whole reply texts and the hosts wanted in reply order. A reply that yields no
// host is left out without an error, and two equal replies give two equal hosts, so nothing is
// merged at this level.
TEST(ParseProbeRepliesTest, HostsOfTheReplies) {
  struct Case {
    std::string what;
    std::vector<std::string> replies;
    std::vector<std::pair<std::string, std::string>> want;  // url, name
  };
  const Case cases[] = {
      {"one device", {Match("http://10.0.0.5:8080/onvif/device_service", kScopes)}, {{"10.0.0.5:8080", "Door-Cam"}}},
      {"several addresses: the first",
       {Match(" http://10.0.0.5/onvif/device_service http://[fd00::5]/onvif/device_service", kScopes)},
       {{"10.0.0.5", "Door-Cam"}}},
      {"comments skipped", {Match("<!-- main -->http://10.0.0.5:80/a", kScopes)}, {{"10.0.0.5:80", "Door-Cam"}}},
      {"no name scope", {Match("http://10.0.0.5/a", "onvif://www.onvif.org/type/video_encoder")}, {}},
      {"an empty name is none", {Match("http://10.0.0.5/a", "onvif://www.onvif.org/name/ x")}, {}},
      {"no path part", {Match("http://10.0.0.5:8080", kScopes)}, {{"10.0.0.5:8080", "Door-Cam"}}},
      {"no slash at all", {Match("10.0.0.5:8080", kScopes)}, {}},
      {"the same camera twice",
       {Match("http://10.0.0.5/a", kScopes), Match("http://10.0.0.5/a", kScopes)},
       {{"10.0.0.5", "Door-Cam"}, {"10.0.0.5", "Door-Cam"}}},
      {"not a probe match", {"<a><Body><Other/></Body></a>"}, {}},
      {"no replies", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseProbeReplies(c.replies);
    ASSERT_TRUE(got) << c.what << ": " << got.error().msg;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The hosts are flattened into pairs so that one comparison covers both fields, the count and
    // the order.
    for (const auto& h : *got) pairs.emplace_back(h.URL, h.Name);
    EXPECT_EQ(pairs, c.want) << c.what;
  }
}

TEST(ParseProbeRepliesTest, MalformedXMLGivesTheParsersText) {
  // The first reply is well formed and would give a host on its own. The second closes Envelope
  // while Body is still open, so the test shows that one malformed reply fails the whole call
  // instead of being skipped.
  auto got = ParseProbeReplies({Match("http://10.0.0.5/a", kScopes), "<Envelope><Body></Envelope>"});
  ASSERT_FALSE(got);
  // This is pugixml's own description of the parse error, passed on unchanged.
  EXPECT_EQ(got.error().msg, "Start-end tags mismatch");
}

TEST(OnvifJsonTest, KeysOfTheRoutes) {
  // The default nlohmann object keeps its keys sorted, so "name" is printed before "url" whatever
  // order the conversion sets them in.
  EXPECT_EQ(json(OnvifHost{"h:1", "n"}).dump(), R"({"name":"n","url":"h:1"})");
  EXPECT_EQ(json(OnvifDeviceStream{"t", "rtsp://x"}).dump(), R"({"profileToken":"t","rtspUrl":"rtsp://x"})");
}

// Gives each test its own camera, so modes and recorded requests do not carry over from one test
// to the next.
class DetectStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cam_ = onvif::testing::FakeCamera::Start("127.0.0.1", "", false, &why);
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use cam_ without
    // a null check.
    ASSERT_TRUE(cam_) << why;
  }
  Result<std::vector<OnvifDeviceStream>> Detect(const std::string& user, const std::string& password) {
    onvif::Options o;
    // The camera listens on loopback, which the default options refuse, as the last test of this
    // fixture shows. Accepting every address here lets the request reach it.
    o.allow = [](const std::string&) { return true; };
    return DetectStreams(cam_->HostPort(), user, password, o);
  }
  std::unique_ptr<onvif::testing::FakeCamera> cam_;
};

TEST_F(DetectStreamsTest, ProfilesWithStreamsAreListedInOrder) {
  // The middle profile has an empty stream address. It has to vanish from the list without an
  // error and without disturbing the order of the two around it.
  cam_->SetMode({{"profiles", {{{"token", "main"}, {"uri", "rtsp://10.0.0.5/main"}},
                               {{"token", "none"}, {"uri", ""}},
                               {{"token", "sub"}, {"uri", "rtsp://10.0.0.5/sub"}}}}});
  auto got = Detect("admin", "secret");
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(json(*got), json::parse(R"([{"profileToken":"main","rtspUrl":"rtsp://10.0.0.5/main"},
                                        {"profileToken":"sub","rtspUrl":"rtsp://10.0.0.5/sub"}])"));
}

TEST_F(DetectStreamsTest, FailuresAnswerTheRoutesTexts) {
  struct Case {
    std::string what;
    json profiles;
    std::string user, password;
    std::string want_error;  // "" = an empty list
  };
  // The outer braces make an array and the inner ones a single object, because nlohmann reads a
  // list of pairs that start with a string as an object.
  const json one = {{{"token", "main"}, {"uri", "rtsp://10.0.0.5/main"}}};
  // The wanted text tells which step failed: a refused login, an empty profile list and an
  // oversized answer end at the profiles, a faulty profile at its stream address. That last case
  // has a good profile in front of the bad one, so one failure discards the addresses already
  // read. The long name alone fills kMaxAnswer, and the XML around it takes the answer over the
  // bound.
  const Case cases[] = {
      {"wrong password", one, "admin", "nope", std::string(kErrOnvifProfiles)},
      {"no login", one, "", "", std::string(kErrOnvifProfiles)},
      {"no profiles", json::array(), "admin", "secret", std::string(kErrOnvifProfiles)},
      {"a stream address that cannot be read", {{{"token", "main"}, {"uri", "rtsp://x/"}}, {{"token", "bad"}, {"fault", true}}},
       "admin", "secret", std::string(kErrOnvifStream)},
      {"an answer above the bound", {{{"token", "a"}, {"name", std::string(onvif::kMaxAnswer, 'n')}, {"uri", "rtsp://x/"}}},
       "admin", "secret", std::string(kErrOnvifProfiles)},
      {"only empty stream addresses", {{{"token", "a"}, {"uri", ""}}, {{"token", "b"}, {"uri", ""}}}, "admin", "secret", ""},
  };
  for (const auto& c : cases) {
    cam_->SetMode({{"profiles", c.profiles}});
    auto got = Detect(c.user, c.password);
    // An empty text stands for success with nothing to list: profiles exist but none has a stream
    // address, which is different from a device without profiles.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().msg;
      EXPECT_TRUE(got->empty()) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().msg, c.want_error) << c.what;
    }
  }
}

TEST_F(DetectStreamsTest, NoAddressNoDeviceAndTheApplianceItself) {
  EXPECT_EQ(DetectStreams("", "admin", "secret").error().msg, kErrOnvifURLEmpty);
  // Port 1 on loopback normally has no listener. The address is explicitly allowed here, so the
  // error comes from the connection itself and not from the address rule.
  EXPECT_EQ(DetectStreams("127.0.0.1:1", "a", "b", {.allow = [](const std::string&) { return true; }}).error().msg,
            kErrOnvifConnect);
  cam_->ClearRequests();
  // No options are passed, so the default address rule applies and refuses loopback. The caller
  // sees the same text as for an unreachable device; only the camera's empty request list tells
  // the two apart.
  EXPECT_EQ(DetectStreams(cam_->HostPort(), "admin", "secret").error().msg, kErrOnvifConnect);
  EXPECT_TRUE(cam_->Requests().empty()) << "no request reaches the appliance's own address";
}

}  // namespace
}  // namespace tvl::core::nvrplugins
