// The relay's pure parts: configuration files as golden texts read back with toml++,
// the public URL forms, the address rule, TOML escaping, the 0600 write and the
// registry calls' queries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "os/internal/osservice/network/relay.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using osentity::DeviceClusterInfoDetail;
using osentity::WithSubConf;

// Checks how a relay node's record becomes a configuration text, a public URL and a file on disk,
// and how the registry is asked for such nodes. The texts are compared whole and then parsed again
// with toml++, so both the exact form and the meaning are fixed. The registry functions take the
// call as a parameter, which lets a recording double keep the requests and supply the replies. The
// port in the configuration depends on an environment variable, so the test that changes it puts
// the old value back.
constexpr char kUUID[] = "0123456789abcdef0123456789abcdef";

// Builds a record with the members these tests need; the others keep their defaults. A web port of
// 0 stands for none given.
DeviceClusterInfoDetail Node(std::string address, int64_t port, int64_t speed, std::string token, int64_t web = 0) {
  DeviceClusterInfoDetail n;
  n.Address = std::move(address);
  n.Port = port;
  n.SpeedLimit = speed;
  n.Token = std::move(token);
  n.WebPort = web;
  return n;
}

const char kCommon[] =
    "serverAddr = \"a.relay.example\"\n"
    "serverPort = 7000\n"
    "auth.token = \"t0k\"\n"
    "transport.protocol = \"tcp\"\n"
    "transport.poolCount = 50\n"
    "\n";

// Ends before the bandwidth line because that line differs between the cases. Port 40101 is the
// default, so the golden texts hold only while the core's relay listener setting is unset or names
// that port. It is a std::string so that kCommon can be joined to it with a plus sign.
const std::string kHttp = std::string(
    "[[proxies]]\n"
    "name = \"0123456789abcdef0123456789abcdef\"\n"
    "type = \"http\"\n"
    "localPort = 40101\n"
    "subdomain = \"0123456789abcdef0123456789abcdef\"\n");

TEST(RelayConf, GoldenTextsOfTheStartsReadBack) {
  WithSubConf data;
  data.RTSP = true;
  WithSubConf meta;
  // The options' own limit wins over the node's speed: the meta case has speed 10 and still
  // expects 256KB, not 10MB.
  meta.BandWidthLimit = "256KB";
  meta.IsMeta = true;
  struct Case {
    const char* name;
    DeviceClusterInfoDetail node;
    WithSubConf opts;
    // The RTSP section needs both the option and a port other than 0. The meta case has the port
    // without the option, the second data case the option without the port, and neither gets the
    // section.
    int64_t rtsp_port;
    std::string want;
  } cases[] = {
      {"data node with the registry's RTSP port", Node("a.relay.example", 7000, 10, "t0k"), data, 41554,
       kCommon + kHttp +
           "transport.bandwidthLimit = \"10MB\"\n\n"
           "[[proxies]]\n"
           "name = \"0123456789abcdef0123456789abcdef-rtsp\"\n"
           "type = \"tcp\"\n"
           "localIP = \"127.0.0.1\"\n"
           "localPort = 8554\n"
           "remotePort = 41554\n"
           "transport.bandwidthLimit = \"10MB\"\n\n"},
      {"data node without a port (binding failed), speed 0", Node("a.relay.example", 7000, 0, "t0k"), data, 0,
       kCommon + kHttp + "transport.bandwidthLimit = \"2MB\"\n\n"},
      {"meta node", Node("a.relay.example", 7000, 10, "t0k"), meta, 41554,
       kCommon + kHttp + "transport.bandwidthLimit = \"256KB\"\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrpConfExtras ex;
    ex.uuid = kUUID;
    ex.rtsp_port = c.rtsp_port;
    std::string text = FrpConfText(c.node, c.opts, ex);
    EXPECT_EQ(text, c.want);
    // Dotted keys come back as nested tables, so auth.token is read as token inside auth. The
    // defaults used below differ from the expected values, so a missing key fails the comparison.
    auto t = toml::parse(text);
    EXPECT_EQ(t["serverAddr"].value_or(std::string()), c.node.Address);
    EXPECT_EQ(t["serverPort"].value_or(int64_t{0}), c.node.Port);
    EXPECT_EQ(t["auth"]["token"].value_or(std::string()), c.node.Token);
    EXPECT_EQ(t["transport"]["poolCount"].value_or(int64_t{0}), 50);
    auto* proxies = t["proxies"].as_array();
    ASSERT_NE(proxies, nullptr);
    EXPECT_EQ(proxies->size(), (c.opts.RTSP && c.rtsp_port) ? 2u : 1u);
    EXPECT_EQ((*proxies)[0].as_table()->at_path("localPort").value_or(int64_t{0}), 40101);
  }
}

TEST(RelayConf, PeerToPeerSectionsOnlyWhenAskedAndNeverWithoutAKey) {
  WithSubConf o;
  o.P2P = true;
  FrpConfExtras ex;
  ex.uuid = kUUID;
  // Only 8080 is usable: the second entry is not a number and 70000 is above 65535. Bad entries
  // are dropped while the rest of the text is still written.
  ex.p2p_ports = {"8080", "x; rm -rf /", "70000"};
  auto node = Node("a.relay.example", 7000, 3, "t");
  auto t = toml::parse(FrpConfText(node, o, ex));
  auto* proxies = t["proxies"].as_array();
  ASSERT_NE(proxies, nullptr);
  ASSERT_EQ(proxies->size(), 2u) << "the main proxy and the one valid port; no xtcp without a key";
  EXPECT_EQ((*proxies)[1].as_table()->at_path("localPort").value_or(int64_t{0}), 8080);
  ex.p2p_secret = "s3cret";
  t = toml::parse(FrpConfText(node, o, ex));
  // The array has to be fetched again, since the earlier pointer led into the table that the
  // assignment has just replaced.
  proxies = t["proxies"].as_array();
  ASSERT_EQ(proxies->size(), 3u);
  auto& x = *(*proxies)[2].as_table();
  EXPECT_EQ(x["name"].value_or(std::string()), std::string(kUUID) + "-p2p_tvl");
  EXPECT_EQ(x["type"].value_or(std::string()), "xtcp");
  EXPECT_EQ(x["secretKey"].value_or(std::string()), "s3cret");
  // without the option nothing of it is written
  o.P2P = false;
  // The key and the ports are still set here, so the option alone decides whether the sections are
  // written.
  EXPECT_EQ(FrpConfText(node, o, ex).find("p2p"), std::string::npos);
}

TEST(RelayConf, StringsAreEscapedSoTheyCannotAddKeys) {
  // Unescaped, the fourth string would end its value at the line break and add a second key and a
  // table. Reading the same string back from a table of size 1 rules that out; the others cover
  // quotes, backslashes, tabs and control characters.
  for (std::string s : {std::string("plain"), std::string("q\"uote"), std::string("back\\slash"),
                        std::string("new\nline = 1\n[x]"), std::string("ctl\x01\x7f"), std::string("tab\there")}) {
    SCOPED_TRACE(s);
    auto t = toml::parse("k = " + TomlString(s));
    EXPECT_EQ(t["k"].value_or(std::string("<missing>")), s);
    EXPECT_EQ(t.size(), 1u);
  }
}

// The scheme is https in each case. Web ports 0, 80 and 443 add nothing to the host, while 8443 is
// appended; an IPv6 address gets brackets so that its colons do not run into the port.
TEST(RelayConf, PublicURLForms) {
  struct Case {
    std::string address;
    int64_t web;
    std::string want;
  } cases[] = {
      {"a.relay.example", 0, "https://a.relay.example/U/tvl"},
      {"a.relay.example", 80, "https://a.relay.example/U/tvl"},
      {"a.relay.example", 443, "https://a.relay.example/U/tvl"},
      {"a.relay.example", 8443, "https://a.relay.example:8443/U/tvl"},
      {"10.1.2.3", 9000, "https://10.1.2.3:9000/U/tvl"},
      {"fd00::1", 8443, "https://[fd00::1]:8443/U/tvl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrpPublicURL(Node(c.address, 7000, 0, "", c.web), "U"), c.want);
  }
  // Speed 0 does not mean unlimited or blocked but falls back to 2MB, as in the second golden
  // case.
  EXPECT_EQ(FrpSpeedText(0), "2MB");
  EXPECT_EQ(FrpSpeedText(10), "10MB");
  EXPECT_EQ(FrpConfPath("a.relay.example"), "/tarvelle/app/frp/frpc-a.relay.example.toml");
}

TEST(RelayConf, NodeAddressesAreHostNamesOrIPs) {
  for (const char* ok : {"a", "a.relay.localhost", "node-1.example.com", "10.0.0.1", "::1", "fd00::1:2",
                         "A0.B-1.c"}) {
    EXPECT_TRUE(ValidNodeAddress(ok)) << ok;
  }
  // The address becomes part of the configuration file's name, so slashes and parent folders must
  // be refused. The bracketed IPv6 form is refused as well, because the URL function adds the
  // brackets itself.
  for (const char* bad : {"", "-a", "a-", "a..b", ".a", "a.", "../etc/passwd", "a/b", "a b", "a,b", "a\"b",
                          "a\nb", "a;b", "a*", "[::1]", " a"}) {
    EXPECT_FALSE(ValidNodeAddress(bad)) << bad;
  }
  // A single label may have 63 characters and no more.
  EXPECT_FALSE(ValidNodeAddress(std::string(64, 'a')));
  EXPECT_TRUE(ValidNodeAddress(std::string(63, 'a')));
  std::string long_name;
  // Each label is short, but 64 times 4 characters plus the last one make 257, which is too long
  // for a whole host name.
  for (int i = 0; i < 64; ++i) long_name += "abc.";
  long_name += "x";
  EXPECT_FALSE(ValidNodeAddress(long_name));
}

TEST(RelayConf, SecretFileIsOwnerOnlyAndReplacedWhole) {
  // The process id keeps test runs that happen at the same time out of each other's folder.
  std::string dir = fs::temp_directory_path() / ("relay-conf-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string path = dir + "/frp/frpc-a.toml";
  // The frp folder does not exist yet, so the write has to create it.
  ASSERT_TRUE(WriteSecretFile(path, "first = 1\n"));
  ::chmod(path.c_str(), 0644);
  ::umask(022);
  // The file was widened to 0644 just before, so the 0600 found below shows that a rewrite does
  // not keep the old mode.
  ASSERT_TRUE(WriteSecretFile(path, "second = 2\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "second = 2\n");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // a folder in the way: an error, nothing written
  fs::create_directories(dir + "/blocked.toml");
  EXPECT_FALSE(WriteSecretFile(dir + "/blocked.toml", "x"));
  fs::remove_all(dir);
}

// A registry double that records each call and answers from a script.
struct Recorded {
  std::vector<tarvehttp::RegistryRequest> calls;
  restjson::Response<json> answer{"A00200", json::object(), "ok"};
  // The returned function holds a pointer to this object, which must outlive it. It reads answer
  // at call time, so a test can change the reply between calls.
  RegistryCall Fn() {
    return [this](tarvehttp::RegistryRequest& r) {
      calls.push_back(r);
      return answer;
    };
  }
};

TEST(RelayRegistry, QueriesAreEncodedAndCarryTheDeviceToken) {
  Recorded rec;
  rec.answer = {"A00200", json{{"address", "a.relay.example"}, {"token", "t"}, {"refreshFailedCluster", true}}, "ok"};
  // The channel contains an ampersand and an equals sign, which would start a new parameter if
  // they were not encoded. The excluded addresses are joined with a comma that is encoded too, as
  // %2C.
  auto n = getOptimalFrpNodeInfo(rec.Fn(), "ch&x=1", 2, {"a.relay.example", "b.relay.example"});
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(n->Address, "a.relay.example");
  EXPECT_TRUE(n->RefreshFailedCluster);
  (void)getOptimalFrpNodeInfo(rec.Fn(), "", 1, {});
  (void)getFrpNodeInfoByAddress(rec.Fn(), "ch", "x&y");
  (void)BindTarveExportServerPort(rec.Fn(), "rtsp", "a b");
  (void)UnbindTarveExportServerPort(rec.Fn(), "openvpn");
  (void)ListFrpNodes(rec.Fn(), "ch");
  // Rows follow the order of the calls above, and the order of parameters is part of the
  // comparison. A space becomes %20 and not a plus sign, and an empty channel or exclude list
  // still sends its key.
  struct Want {
    std::string path, query;
  } want[] = {
      {"/frp/device/cluster/optimal", "channel=ch%26x%3D1&type=2&excludes=a.relay.example%2Cb.relay.example"},
      {"/frp/device/cluster/optimal", "channel=&type=1&excludes="},
      {"/frp/device/cluster/particular", "address=x%26y&channel=ch"},
      {"/frp/bind/port", "domain=rtsp&address=a%20b"},
      {"/frp/unbind/port", "domain=openvpn"},
      {"/frp/device/cluster/list", "channel=ch&type=1"},
  };
  // Stops the test on a different count, since the loop indexes the recorded calls by the size of
  // the table.
  ASSERT_EQ(rec.calls.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(rec.calls[i].Path, want[i].path);
    EXPECT_EQ(rec.calls[i].Query, want[i].query);
    EXPECT_EQ(rec.calls[i].Method, "POST");
    EXPECT_TRUE(rec.calls[i].WithToken);
  }
}

TEST(RelayRegistry, RepliesAndFailures) {
  Recorded rec;
  // port binding: the assigned port; an error code gives the reply's message
  rec.answer = {"A00200", json{{"id", 3}, {"deviceUuid", "u"}, {"assignPort", 41554}}, "ok"};
  auto p = BindTarveExportServerPort(rec.Fn(), "rtsp", "a");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 41554);
  // The same failing reply serves the next calls too, and each reports it in its own way: binding
  // with the reply's message, unbinding and the lookup by address as a false result, the list as
  // empty.
  rec.answer = {"A00500", std::nullopt, "端口已用完"};
  p = BindTarveExportServerPort(rec.Fn(), "rtsp", "a");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().msg, "端口已用完");
  EXPECT_FALSE(UnbindTarveExportServerPort(rec.Fn(), "openvpn"));
  EXPECT_FALSE(getFrpNodeInfoByAddress(rec.Fn(), "", "a"));
  EXPECT_TRUE(ListFrpNodes(rec.Fn(), "").empty());
  // success without a record is no node
  rec.answer = {"A00200", std::nullopt, "ok"};
  EXPECT_FALSE(getOptimalFrpNodeInfo(rec.Fn(), "", 1, {}));
  // a list of data nodes
  rec.answer = {"A00200", json::array({json{{"address", "a"}, {"type", 1}, {"webPort", 443}}}), "ok"};
  auto l = ListFrpNodes(rec.Fn(), "");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].WebPort, 443);
  // a record of the wrong shape
  rec.answer = {"A00200", json{{"address", 5}}, "ok"};
  EXPECT_FALSE(getOptimalFrpNodeInfo(rec.Fn(), "", 1, {}));
}

// The relay reaches the core on its listener for relayed requests, named by the core's
// setting; a setting that names no usable port falls back to the default.
TEST(RelayConf, CorePortFollowsTheCoresRelayListenerSetting) {
  const std::string name(kEnvCoreRelayListen);
  const char* before = std::getenv(name.c_str());
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string saved = before ? before : "";
  struct Case {
    const char* value;  // nullptr: unset
    // The host part does not matter, it may be empty or a bracketed IPv6 address. Falling back to
    // 40101 covers a missing or empty port, 0, 65536 as the first number out of range, a port with
    // a letter in it and one with six digits.
    int port;
  } cases[] = {
      {nullptr, 40101},          {"127.0.0.1:40155", 40155}, {":40123", 40123},  {"[::1]:40124", 40124},
      {"127.0.0.1", 40101},      {"127.0.0.1:", 40101},      {"127.0.0.1:0", 40101},
      {"127.0.0.1:65536", 40101}, {"127.0.0.1:4x", 40101},   {"127.0.0.1:123456", 40101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(name.c_str(), c.value, 1);
    } else {
      unsetenv(name.c_str());
    }
    EXPECT_EQ(FrpCorePort(), c.port);
    FrpConfExtras ex;
    ex.uuid = "u1";
    DeviceClusterInfoDetail node;
    node.Address = "relay.example";
    node.Port = 7000;
    // Checks that the configuration text uses the same port as FrpCorePort, so the two cannot
    // drift apart.
    auto t = toml::parse(FrpConfText(node, WithSubConf{}, ex));
    EXPECT_EQ((*t["proxies"].as_array())[0].as_table()->at_path("localPort").value_or(int64_t{0}), c.port);
  }
  // The null check keeps a variable that was set to an empty string apart from one that was not
  // set at all. Without this step, later tests in the same process would see the last case's
  // value.
  if (before) {
    setenv(name.c_str(), saved.c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace tvl::osservice
