// The RTSP publications on a real RTSP server on 127.0.0.1 (a free port), with the
// real media handler over a sandbox root; ffprobe plays the mounts as a viewer.
#include "os/internal/application/gstreamer-rtsp/rtsp_holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/curlhttp/shared.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/sandbox_root.h"
#include "os/internal/osservice/codec/codec_handler.h"
#include "os/internal/osservice/codec/testing/sample_media.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"
#include "os/internal/pkg/tarvehttp/registry.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::application::rtsp {
namespace {

namespace fs = std::filesystem;
namespace codec = osservice::codec;
using osentity::PlayParam;
using osentity::UserGroupNamespace;

constexpr char kUfi[] = "/ufi/pool/syspool/films/a.mp4";

// Stream indexes count from 0 within their kind, and -1 leaves that kind out: 0 for video with -1
// for audio asks for the picture without sound.
PlayParam Param(const std::string& user, const std::string& ufi = kUfi, int64_t video = 0, int64_t audio = 0) {
  PlayParam p;
  p.UGN = UserGroupNamespace{user, "", "main"};
  p.UFI = ufi;
  p.VideoStreamIndex = video;
  p.AudioStreamIndex = audio;
  p.VideoLevel = 0;
  return p;
}

// What ffprobe sees of an RTSP address: the codec names of its streams, or the error.
Result<std::vector<std::string>> Probe(const std::string& url) {
  // TCP keeps the media on the RTSP connection, and the time limit turns a mount that never
  // delivers into a failed command instead of a hung test.
  auto out = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                              "csv=p=0", url}),
      std::chrono::seconds(60)));
  if (!out.ok()) return Err(out.err.empty() ? out.status.error().Text() : out.err);
  std::vector<std::string> names;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line);
  }
  // Sorted, so the expected lists do not depend on the order of the streams: sound and picture
  // come out as aac, h264.
  std::sort(names.begin(), names.end());
  return names;
}

// The fixture holds the layer, the server thread and the holder, and the fields its fake
// dependencies answer from. SetUp makes the files and the codec handler; a test then calls Start,
// or starts the thread itself, and publishes through holder_. TearDown undoes this in an order
// that lets the thread end.
class RTSPTest : public sutils::testing::SandboxRootTest {
 protected:
  static void SetUpTestSuite() {
    auto made = codec::testing::SharedSampleMedia();
    ASSERT_TRUE(made) << made.error().Text();
    media_dir_ = new std::string(*made);
  }
  static void TearDownTestSuite() { delete media_dir_; }

  void SetUp() override {
    SandboxRootTest::SetUp();
    const std::string films = root_ + "/home/ann/main/syspool/films";
    fs::create_directories(films);
    fs::copy_file(*media_dir_ + "/" + codec::testing::kClipMp4, films + "/a.mp4");
    fs::copy_file(*media_dir_ + "/" + codec::testing::kClipNut, films + "/a.nut");
    fs::create_directories(root_ + "/home/bob/main/syspool/films");
    // Bob's file exists for real, so the test of a path leaving ann's space cannot pass merely
    // because the target is missing.
    fs::copy_file(*media_dir_ + "/" + codec::testing::kClipMp4, root_ + "/home/bob/main/syspool/films/a.mp4");
    fs::copy_file(*media_dir_ + "/" + codec::testing::kClipMp4, films + "/say \"hi\" \\ ! fakesink.mp4");
    tvlfs_ = std::make_shared<vfs::TvlFSHandler>(nullptr);
    auto d = codec::DefaultDeps(tvlfs_, nullptr);
    d.deinit_on_destroy = false;
    codec_ = std::make_shared<codec::CodecHandler>(std::move(d));
    ASSERT_TRUE(codec_->Init());
  }
  // DestroyServer must come before the join, because the thread sits in the main loop until that
  // loop quits. The thread's own copy of the holder pointer keeps the holder alive until then,
  // even though holder_ is reset first. The sandbox goes last, when the server thread has ended.
  void TearDown() override {
    holder_.reset();
    layer_.DestroyServer();
    if (server_.joinable()) server_.join();
    SandboxRootTest::TearDown();
  }

  // The lambdas read the fixture's fields at call time, so a test can change net_err_, strategy_
  // or bind_answer_ after Start and the next publication sees it.
  RTSPDeps Deps() {
    RTSPDeps d;
    d.tvlfs = [this] { return std::static_pointer_cast<osservice::TvlFSService>(tvlfs_); };
    d.codec = [this] { return std::static_pointer_cast<osservice::CodecService>(codec_); };
    d.network_info = [this]() -> Result<std::vector<osentity::EthernetDeviceInfo>> {
      if (!net_err_.empty()) return Err(net_err_);
      return ifaces_;
    };
    d.frp_enabled = [this] { return frp_enabled_; };
    d.frp_strategy = [this]() -> Result<DeviceClusterStrategy> { return strategy_; };
    d.bind_port = [this](const std::string& service, const std::string& address) -> Result<int64_t> {
      binds_.push_back(service + "@" + address);
      return bind_answer_;
    };
    d.support_relay_host = "support.relay.test";
    d.layer = &layer_;
    // Port 0 lets the system choose, so parallel runs do not collide; Start learns the real number
    // from WaitReady.
    d.port = "0";
    d.address = "127.0.0.1";
    d.ready_wait = std::chrono::seconds(10);
    return d;
  }
  // Starts the server on its own thread and makes the holder on it.
  void Start() {
    holder_ = std::make_shared<RTSPHolder>(Deps());
    server_ = std::thread([h = holder_] { (void)h->SetupGstreamerServer(); });
    auto port = layer_.WaitReady(std::chrono::seconds(10));
    ASSERT_TRUE(port);
    port_ = *port;
  }
  std::string URL(const osentity::PlayerEntity& e) {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + e.MountPoint;
  }

  static std::string* media_dir_;
  std::shared_ptr<vfs::TvlFSHandler> tvlfs_;
  std::shared_ptr<codec::CodecHandler> codec_;
  ServerLayer layer_;
  std::thread server_;
  std::shared_ptr<RTSPHolder> holder_;
  int port_ = 0;

  std::vector<osentity::EthernetDeviceInfo> ifaces_;
  std::string net_err_;
  bool frp_enabled_ = false;
  DeviceClusterStrategy strategy_;
  Result<int64_t> bind_answer_ = int64_t{0};
  std::vector<std::string> binds_;
};
std::string* RTSPTest::media_dir_ = nullptr;

TEST_F(RTSPTest, AViewerPlaysThePublicationAsH264AndAAC) {
  Start();
  auto e = holder_->VideoOut("dev1", Param("ann"));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->MountPoint, "/ann-main-" + e->UUID);
  EXPECT_EQ(e->DeviceID, "dev1");
  EXPECT_TRUE(e->Pipeline.starts_with("( filesrc location=")) << e->Pipeline;
  auto streams = Probe(URL(*e));
  ASSERT_TRUE(streams) << streams.error().Text();
  EXPECT_EQ(*streams, (std::vector<std::string>{"aac", "h264"}));
  // Each viewer gets its own pipeline: a second viewer plays too.
  auto again = Probe(URL(*e));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *streams);
}

TEST_F(RTSPTest, ASecondPublicationOfTheDeviceReplacesTheFirst) {
  Start();
  auto first = holder_->VideoOut("dev1", Param("ann"));
  ASSERT_TRUE(first) << first.error().Text();
  // The same owner and device give the same key, ann-main-dev1, while the mount point carries a
  // fresh UUID. That is why one entry remains, the old address no longer plays and the new one
  // does, now without sound.
  auto second = holder_->VideoOut("dev1", Param("ann", kUfi, 0, -1));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(first->UUID, second->UUID);
  auto entities = holder_->Entities();
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities.begin()->first, "ann-main-dev1");
  EXPECT_EQ(entities.begin()->second.UUID, second->UUID);
  EXPECT_FALSE(Probe(URL(*first)));
  auto streams = Probe(URL(*second));
  ASSERT_TRUE(streams) << streams.error().Text();
  EXPECT_EQ(*streams, (std::vector<std::string>{"h264"}));
}

TEST_F(RTSPTest, TwoDevicesPublishSideBySideAndCloseApart) {
  Start();
  // One publishes the sound alone and the other the picture alone, so a mix-up of the two mounts
  // would show in the codec names.
  auto a = holder_->VideoOut("dev1", Param("ann", kUfi, -1, 0));
  auto b = holder_->VideoOut("dev2", Param("ann", kUfi, 0, -1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(holder_->Entities().size(), 2u);
  auto sa = Probe(URL(*a));
  ASSERT_TRUE(sa) << sa.error().Text();
  EXPECT_EQ(*sa, (std::vector<std::string>{"aac"}));

  ASSERT_TRUE(holder_->UmountVideo("ann", "", "main", "dev1"));
  EXPECT_FALSE(Probe(URL(*a)));
  auto sb = Probe(URL(*b));
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ(*sb, (std::vector<std::string>{"h264"}));

  auto again = holder_->UmountVideo("ann", "", "main", "dev1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kErrNotPlaying);
  // Another owner's close does not reach ann's publication.
  EXPECT_FALSE(holder_->UmountVideo("bob", "", "main", "dev2"));
  EXPECT_EQ(holder_->Entities().size(), 1u);
}

TEST_F(RTSPTest, APublicationWithoutDeviceIsKeyedByTheOwnerAlone) {
  Start();
  // An empty device is a valid key part: the key ends in the dash, and a second publication
  // without a device replaces the first just as with a named one.
  auto a = holder_->VideoOut("", Param("ann"));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(holder_->Entities().begin()->first, "ann-main-");
  auto b = holder_->VideoOut("", Param("ann", kUfi, 0, -1));
  ASSERT_TRUE(b);
  ASSERT_EQ(holder_->Entities().size(), 1u);
  EXPECT_EQ(holder_->Entities().begin()->second.UUID, b->UUID);
  EXPECT_TRUE(holder_->UmountVideo("ann", "", "main", ""));
}

TEST_F(RTSPTest, LocalAddressesOnePerInterfaceWithAnIPv4Address) {
  // eth1 has no IPv4 address, so three interfaces give two local addresses, in the order of the
  // list.
  for (auto [name, ip] : std::vector<std::pair<const char*, const char*>>{
           {"eth0", "192.168.77.10"}, {"eth1", ""}, {"bond0", "10.1.2.3"}}) {
    osentity::EthernetDeviceInfo i;
    i.Name = name;
    i.IPv4 = ip;
    ifaces_.push_back(i);
  }
  Start();
  auto e = holder_->VideoOut("dev1", Param("ann"));
  ASSERT_TRUE(e) << e.error().Text();
  const std::string port = std::to_string(port_);
  EXPECT_EQ(e->LocalURI, (std::vector<std::string>{"rtsp://192.168.77.10:" + port + e->MountPoint,
                                                    "rtsp://10.1.2.3:" + port + e->MountPoint}));
  EXPECT_EQ(e->RemoteURI, "");
  EXPECT_TRUE(binds_.empty());  // the relay is off: the registry is not asked

  // The interface list is needed for the local addresses, so when it cannot be read the
  // publication fails with that error text instead of returning an entity without addresses.
  net_err_ = "links cannot be read";
  auto failed = holder_->VideoOut("dev1", Param("ann"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "links cannot be read");
}

TEST_F(RTSPTest, RelayAddressesByStrategyMode) {
  struct Case {
    const char* name;
    int64_t mode;
    Result<int64_t> port;
    std::string want;  // "{}" stands for the mount point; "!" prefix: the error
  };
  // Modes 1 and 2 put the strategy's own address in the URI, while mode 3 uses support_relay_host.
  // A port of 0 or a refused binding leaves the remote address empty and the publication still
  // succeeds. An unknown mode is an error only when a port was assigned, as 4 with 7004 shows
  // against 9 with 0.
  const std::vector<Case> cases = {
      {"automatic", 1, int64_t{7001}, "rtsp://relay.example:7001{}"},
      {"specified", 2, int64_t{7002}, "rtsp://relay.example:7002{}"},
      {"single-node backup", 3, int64_t{7003}, "rtsp://support.relay.test:7003{}"},
      {"no port assigned", 1, int64_t{0}, ""},
      {"registry refuses", 2, std::unexpected(Error("bind refused")), ""},
      {"unknown mode with a port", 4, int64_t{7004}, "!未知的代理模式"},
      {"unknown mode without a port", 9, int64_t{0}, ""},
  };
  frp_enabled_ = true;
  strategy_.Address = "relay.example";
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // First comes a publication that is known to work, with mode 1 and port 0, so the case itself
    // has an earlier one of dev1 to replace or remove.
    strategy_.Mode = 1;
    bind_answer_ = int64_t{0};
    ASSERT_TRUE(holder_->VideoOut("dev1", Param("ann")));
    strategy_.Mode = c.mode;
    bind_answer_ = c.port;
    binds_.clear();
    auto e = holder_->VideoOut("dev1", Param("ann"));
    EXPECT_EQ(binds_, (std::vector<std::string>{"rtsp@relay.example"}));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Text(), c.want.substr(1));
      // The earlier publication of the device is gone, and no new one was made.
      EXPECT_TRUE(holder_->Entities().empty());
      continue;
    }
    ASSERT_TRUE(e) << e.error().Text();
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, e->MountPoint);
    EXPECT_EQ(e->RemoteURI, want);
  }
}

TEST_F(RTSPTest, RefusalsOfFilesAndCodecs) {
  Start();
  struct Case {
    const char* name;
    std::string ufi;
    std::string want;
  };
  // The third path climbs from ann's syspool folder through main and ann up to /home and then into
  // bob's tree, where the file does exist. Its want is empty, so only the refusal is checked and
  // not the key of the error.
  const std::vector<Case> cases = {
      {"container outside the demuxer table", "/ufi/pool/syspool/films/a.nut", "error.codec.unsupported_video_format"},
      {"missing file", "/ufi/pool/syspool/films/none.mp4", "error.codec.query_media_info_fail"},
      {"path leaving the space", "/ufi/pool/syspool/../../../bob/main/syspool/films/a.mp4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = holder_->VideoOut("dev1", Param("ann", c.ufi));
    ASSERT_FALSE(e);
    if (!c.want.empty()) {
      EXPECT_EQ(e.error().i18n_key, c.want) << e.error().Text();
    }
  }
  EXPECT_TRUE(holder_->Entities().empty());
}

TEST_F(RTSPTest, AQuoteInTheFileNameStaysInsideTheLocation) {
  Start();
  auto e = holder_->VideoOut("dev1", Param("ann", "/ufi/pool/syspool/films/say \"hi\" \\ ! fakesink.mp4"));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_NE(e->Pipeline.find(R"(location="/)"), std::string::npos);
  // Quotes and backslashes are each preceded by a backslash, so the launch parser reads the name
  // back whole. Unescaped, the first quote would end the location and the exclamation mark would
  // link a fakesink element.
  EXPECT_NE(e->Pipeline.find(R"(say \"hi\" \\ ! fakesink.mp4")"), std::string::npos) << e->Pipeline;
  auto streams = Probe(URL(*e));
  ASSERT_TRUE(streams) << streams.error().Text();
  EXPECT_EQ(*streams, (std::vector<std::string>{"aac", "h264"}));
}

TEST_F(RTSPTest, APublicationWaitsForAServerStillStartingAndFailsWithoutOne) {
  // No server at all: the publication fails after the bounded wait.
  auto d = Deps();
  // A short wait keeps the test quick; the lower bound below shows that the holder really waited
  // and did not refuse at once.
  d.ready_wait = std::chrono::milliseconds(300);
  holder_ = std::make_shared<RTSPHolder>(d);
  const auto t0 = std::chrono::steady_clock::now();
  auto e = holder_->VideoOut("dev1", Param("ann"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), kErrServerNotReady);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_TRUE(holder_->Entities().empty());

  // A server that comes up while the publication waits serves it.
  holder_ = std::make_shared<RTSPHolder>(Deps());
  // The server starts about 300 ms into the wait, well inside the 10 s that Deps gives. The late
  // thread writes server_, so it is joined before the main thread touches that member, and before
  // an assertion can leave the test with a joinable thread.
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_ = std::thread([h = holder_] { (void)h->SetupGstreamerServer(); });
  });
  auto ok = holder_->VideoOut("dev1", Param("ann"));
  late.join();
  ASSERT_TRUE(ok) << ok.error().Text();
  port_ = *layer_.WaitReady(std::chrono::seconds(1));
  auto streams = Probe(URL(*ok));
  ASSERT_TRUE(streams) << streams.error().Text();

  // After the stop, nothing is mounted on a server that does not exist.
  layer_.DestroyServer();
  // Joining here leaves server_ not joinable, so TearDown skips its own join; its second
  // DestroyServer finds the members already cleared.
  server_.join();
  auto after = holder_->VideoOut("dev2", Param("ann"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), kErrServerNotReady);
}

// The relay switch and strategy from the settings rows, the port from the registry
// (the local stand-in on 127.0.0.1 with its test CA).
TEST(RTSPRelay, SettingsAndThePortBindingOfTheRegistry) {
  namespace kt = ::tvl::kup::testing;
  auto reg = kt::LocalRegistry::Start();
  kt::TempRoot root;
  root.Write("/oem/tarvelle-sn", "SN-TEST-0001\n");
  kt::ScopedEnv url("REGISTRY_URL_ENV", reg->BaseURL());
  curlhttp::ClientConfig c = curlhttp::DefaultClientConfig();
  c.ca_file = reg->CAFile();
  c.connect_timeout = std::chrono::seconds(5);
  c.timeout = std::chrono::seconds(20);
  curlhttp::SetClientsForTesting(c, c);
  // A fixed device identity stands in for the machine's own; the last line of the test takes the
  // override away again so that it does not reach later tests.
  tarvehttp::SetDeviceUUIDSourceForTesting([] { return std::string("0123456789abcdef0123456789abcdef"); });

  osservice::TvlService svc;
  auto settings = std::make_shared<osservice::fakes::MemSetting>();
  svc.setting = settings;
  auto d = DefaultDeps(svc);

  // Without rows: the relay is on, in automatic mode.
  EXPECT_TRUE(d.frp_enabled());
  auto none = d.frp_strategy();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Mode, 1);
  ASSERT_TRUE(settings->SetSetting("network-frp", "disable", true));
  EXPECT_FALSE(d.frp_enabled());
  ASSERT_TRUE(settings->SetSetting("network-frp", "qovr-strategy", {{"mode", 2}, {"address", "node7.example"}}));
  auto set = d.frp_strategy();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Mode, 2);
  EXPECT_EQ(set->Address, "node7.example");

  reg->SetMode({{"forward", {{"data", {{"assignPort", 7100}}}}}});
  reg->ClearRequests();
  auto port = d.bind_port("rtsp", "node7.example:7000");
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_EQ(*port, 7100);
  auto reqs = reg->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/tvl/frp/bind/port");
  // The service goes as domain, and the colon in the address is percent-encoded, so
  // node7.example:7000 becomes node7.example%3A7000.
  EXPECT_EQ(reqs[0]["query"], "domain=rtsp&address=node7.example%3A7000");

  reg->SetMode({{"forward", {{"code", "A00500"}, {"msg", "no free port"}}}});
  auto refused = d.bind_port("rtsp", "node7.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no free port");
  // An answer without assignPort is a success with port 0. The -1 could only come from an error,
  // so 0 tells the two apart.
  reg->SetMode({{"forward", {{"data", {{"other", 1}}}}}});
  EXPECT_EQ(d.bind_port("rtsp", "node7.example").value_or(-1), 0);
  tarvehttp::SetDeviceUUIDSourceForTesting(nullptr);
}

TEST(RTSPLaunch, TextsForVideoOnlySoundOnlyAndBoth) {
  osentity::MediaInfo info;
  info.FormatName = "mov,mp4,m4a,3gp,3g2,mj2";
  osentity::VideoStream v;
  v.CodecName = "h264";
  v.OriginWidth = 1280;
  v.OriginHeight = 720;
  v.ID = "0x1";
  info.VideoStreams.push_back(v);
  osentity::AudioStream a;
  a.CodecName = "aac";
  a.Index = 1;
  info.AudioStreams.push_back(a);
  // Reports the two VA elements as not installed, so the texts do not depend on the plugins of the
  // machine that runs the test.
  auto installed = [](std::string_view f) { return f != "vapostproc" && f != "vah264dec"; };
  auto text = [&](int64_t video, int64_t audio) {
    PlayParam p = Param("ann", kUfi, video, audio);
    p.VideoLevel = 7;  // outside the scale list: the stream's own size, rounded up
    auto t = BuildLaunch(info, "/h/a.mp4", p, installed);
    EXPECT_TRUE(t);
    return t.value_or("");
  };
  const std::string head = "filesrc location=\"/h/a.mp4\" ! qtdemux name=dec ";
  // Pad, decoder and encoder parts come from the gstmedia helpers, so this test fixes how the
  // pieces are put together and leaves the choice of elements to those helpers.
  const std::string video =
      "dec." + gstmedia::GetVideoStreamName(info.FormatName, v) + " ! queue ! " + gstmedia::GetVideoDecoder("h264", installed) + " ! " +
      gstmedia::GetSWVideoEncoder(1280, 720, osentity::kDefaultVideoBps, 0, installed) +
      " ! h264parse ! queue ! rtph264pay name=pay0 pt=96 ";
  const std::string audio =
      "dec." + gstmedia::GetAudioStreamName(info.FormatName, a) + " ! queue ! decodebin ! audioconvert ! audioresample ! voaacenc ! queue ! rtpmp4apay name=pay1 pt=97 ";
  EXPECT_EQ(text(0, 0), head + video + audio);
  EXPECT_EQ(text(0, -1), head + video);
  // Sound alone is the mount's first stream.
  std::string alone = audio;
  // Only the payloader's name changes, nine characters for nine; the payload type stays 97. The
  // RTSP server looks for payloaders from pay0 upward, so sound without a picture must take that
  // name.
  alone.replace(alone.find("name=pay1"), 9, "name=pay0");
  // Index 3 is past the single video stream and simply drops the picture; on the next line -1 and
  // 5 match nothing, which leaves just the source and the demuxer.
  EXPECT_EQ(text(3, 0), head + alone);
  EXPECT_EQ(text(-1, 5), head);
}

}  // namespace
}  // namespace tvl::application::rtsp
