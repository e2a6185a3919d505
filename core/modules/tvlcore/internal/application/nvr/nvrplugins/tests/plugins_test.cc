// The stage plugins without a camera: the address's normalisation, the settings of
// each plugin, the sink descriptions, and the recording folder's rename and clean-up
// rules over small fixture files on an injected clock.
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/plugins.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/sutils/testing/sandbox_root.h"

namespace tvl::core::nvrplugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// FmtRtspURL rewrites RtspUrl in place. When the query holds both a user name and a password, they
// are copied in front of the host and the query itself stays as it was.
TEST(CameraAddressTest, NormalisesAddressesAndRefusesLaunchSyntax) {
  // Both values must be present and not empty, otherwise the address is left alone; of two user
  // names the first counts. In "a=1?username=u&password=p" the second question mark belongs to the
  // value of "a", so no user name is found. Values are decoded and encoded anew: "a+b" is read as
  // "a b" and written as "a%20b".
  struct Case {
    std::string in;
    std::string want;  // normalised address, or the error text
    bool ok;
  } cases[] = {
      {"rtsp://10.0.0.9:554/live", "rtsp://10.0.0.9:554/live", true},
      {"rtsp://10.0.0.9/live?username=admin&password=pw", "rtsp://admin:pw@10.0.0.9/live?username=admin&password=pw",
       true},
      {"rtsp://h/l?password=pw&username=a&username=b", "rtsp://a:pw@h/l?password=pw&username=a&username=b", true},
      {"rtsp://h/l?username=admin", "rtsp://h/l?username=admin", true},
      {"rtsp://h/l?username=admin&password=", "rtsp://h/l?username=admin&password=", true},
      {"rtsp://h/l?a=1?username=u&password=p", "rtsp://h/l?a=1?username=u&password=p", true},
      // Decoded user names and passwords are encoded again: no second "@", no "!",
      // no blank reaches the pipeline.
      {"rtsp://h/l?username=a%40evil&password=p%3Aq", "rtsp://a%40evil:p%3Aq@h/l?username=a%40evil&password=p%3Aq",
       true},
      {"rtsp://h/l?username=x%21udpsink&password=a+b", "rtsp://x%21udpsink:a%20b@h/l?username=x%21udpsink&password=a+b",
       true},
      {"rtsp://h/l?username=%22q&password=p", "rtsp://%22q:p@h/l?username=%22q&password=p", true},
      {"", "流地址不能为空", false},
      {"rtsp:/", "流地址格式不正确", false},
      {"http://h/l", "流地址格式不正确", false},
      {"rtsp://h/l live", "流地址格式不正确", false},
      {"rtsp://h/l\tx", "流地址格式不正确", false},
      {"rtsp://h/l!fakesink", "流地址格式不正确", false},
      {"rtsp://h/l\"x", "流地址格式不正确", false},
      {"rtsp://h/l'x", "流地址格式不正确", false},
      {"rtsp://h/l?username=%zz&password=p", "invalid URL escape \"%zz\"", false},
      {"rtsp://h/l?username=u;x&password=p", "invalid semicolon separator in query", false},
  };
  for (const auto& c : cases) {
    // Each case needs a new plugin because the call changes the address it holds.
    ReceiverRtspPlugin p;
    p.RtspUrl = c.in;
    auto s = p.FmtRtspURL();
    if (c.ok) {
      ASSERT_TRUE(s) << c.in << ": " << s.error().msg;
      EXPECT_EQ(p.RtspUrl, c.want) << c.in;
    } else {
      ASSERT_FALSE(s) << c.in;
      EXPECT_EQ(s.error().msg, c.want) << c.in;
    }
  }
}

// Covers how each plugin reads its JSON settings. An empty settings text behaves like one without
// the address for the receiver, and like one without a rotation time for the storage plugin.
TEST(CameraPluginSettingsTest, ReadsEachPluginsSettings) {
  ReceiverRtspPlugin r;
  EXPECT_EQ(r.Assemble(R"({"rtspUrl":""})").error().msg, "流URI不能为空");
  EXPECT_EQ(r.Assemble("").error().msg, "流URI不能为空");
  EXPECT_FALSE(r.Assemble(R"({"rtspUrl":5})"));
  ASSERT_TRUE(r.Assemble(R"({"rtspUrl":"rtsp://h/l"})"));
  EXPECT_EQ(r.RtspUrl, "rtsp://h/l");

  // Ten is the lower limit as well as the default: 0 and 5 are both raised to 10 without an error,
  // while 60 is kept.
  struct Rot {
    std::string raw;
    int want;
  } rotations[] = {{R"({"rotateConf":{}})", 10},
                   {R"({"rotateConf":{"rotationTime":0}})", 10},
                   {R"({"rotateConf":{"rotationTime":5}})", 10},
                   {R"({"rotateConf":{"rotationTime":10}})", 10},
                   {R"({"rotateConf":{"rotationTime":60}})", 60},
                   {"", 10}};
  for (const auto& c : rotations) {
    StorageTarvellePlugin s;
    ASSERT_TRUE(s.Assemble(c.raw)) << c.raw;
    EXPECT_EQ(s.RotateConf.RotationTime, c.want) << c.raw;
  }
  StorageTarvellePlugin s;
  ASSERT_TRUE(s.Assemble(R"({"rotateConf":{"maxSize":3,"maxAge":2,"rotationTime":30}})"));
  EXPECT_EQ(s.RotateConf.MaxSize, 3);
  EXPECT_EQ(s.RotateConf.MaxAge, 2);
  // A value of the wrong JSON type is refused, not read as zero, which would mean no size limit.
  EXPECT_FALSE(s.Assemble(R"({"rotateConf":{"maxSize":"big"}})"));

  HDMIViewerPlugin v;
  ASSERT_TRUE(v.Assemble(R"({"type":"raw"})"));
  EXPECT_EQ(v.Type, "raw");
  EXPECT_FALSE(v.Assemble("[1"));
}

TEST(CameraSinkTest, FollowTheCodecAndQuoteTheRecordingPath) {
  // The time limit is given in seconds and written in nanoseconds, so 10 becomes 10000000000. The
  // "%d" is left for splitmuxsink to fill with the segment number, and the blank in the path is
  // held by the quotes.
  EXPECT_EQ(StorageSink("h264", 10, "/r/nvr/a b/1700"),
            "application/x-rtp ! rtph264depay ! h264parse ! splitmuxsink max-size-time=10000000000 "
            "location=\"/r/nvr/a b/1700-%d.mp4\" ");
  EXPECT_EQ(StorageSink("hevc", 60, "/r/x"),
            "application/x-rtp ! rtph265depay ! h265parse ! splitmuxsink max-size-time=60000000000 "
            "location=\"/r/x-%d.mp4\" ");
  // Without the C++ escapes the path is /r/q\"x. Its backslash and its quote each get a backslash
  // of their own, giving /r/q\\\"x, so the quote cannot end the location value early.
  EXPECT_EQ(StorageSink("h265", 60, "/r/q\\\"x"),
            "application/x-rtp ! rtph265depay ! h265parse ! splitmuxsink max-size-time=60000000000 "
            "location=\"/r/q\\\\\\\"x-%d.mp4\" ");
  // A codec without a recording chain gives an empty text and no error, unlike ViewerSink, which
  // returns an error for the same codec.
  EXPECT_EQ(StorageSink("mjpeg", 10, "/r/x"), "");
  EXPECT_EQ(StorageSink("", 10, "/r/x"), "");

  EXPECT_EQ(*ViewerSink("raw", "h264"),
            "application/x-rtp, payload=96 ! rtph264depay ! h264parse ! mppvideodec ! queue  ! waylandsink "
            "fullscreen=true ");
  // "hevc" and "h265" are two names for one codec and must lead to the same pipeline.
  EXPECT_EQ(*ViewerSink("raw", "hevc"), *ViewerSink("raw", "h265"));
  EXPECT_NE(ViewerSink("raw", "hevc")->find("rtph265depay ! h265parse"), std::string::npos);
  EXPECT_EQ(ViewerSink("rgb", "h264").error().msg, "未知的查看类型:rgb");
  EXPECT_EQ(ViewerSink("raw", "mjpeg").error().msg, "此视频编码暂无法处理类型:mjpeg");
}

TEST(CameraCodecTest, OnlyTheListedCodecsCount) {
  // The list also holds audio codecs, so being listed does not mean that a video sink exists for
  // the codec. The comparison is case-sensitive: "H264" is refused below.
  for (auto c : {"h264", "h265", "hevc", "aac", "ac3", "eac3", "opus", "dts", "pcm_mulaw"}) EXPECT_TRUE(SupportedCodec(c));
  for (auto c : {"mjpeg", "vp8", "H264", ""}) EXPECT_FALSE(SupportedCodec(c));
}

// A recording folder of fixture segments with chosen sizes and modification times,
// and a plugin whose clock stands at `now_`.
class CameraRecordFolderTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    // The folder is built from root_, which belongs to the base fixture, so the base has to be set
    // up first.
    SandboxRootTest::SetUp();
    folder_ = root_ + "/rec";
    fs::create_directories(folder_);
    // The clock reads now_ at each call, so a test that moves now_ moves the plugin's time as
    // well.
    plugin_.Now = [this] { return now_; };
  }
  // Writes a file and dates it `age` before now_. Using an existing name replaces that file's
  // content and time.
  void Segment(const std::string& name, size_t bytes, std::chrono::seconds age) {
    const std::string p = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement. Were it still open, its late
    // write would replace the modification time set below.
    std::ofstream(p) << std::string(bytes, 'x');
    const auto t = std::chrono::system_clock::to_time_t(now_ - age);
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
    return out;
  }

  // The same instant in milliseconds, 1750000000000, begins the segment names used in the tests.
  SysTime now_ = std::chrono::system_clock::from_time_t(1750000000);
  std::string folder_;
  StorageTarvellePlugin plugin_;
};

constexpr size_t kMiB = 1048576;

TEST_F(CameraRecordFolderTest, SizeRuleRemovesOldestFirstAndNeverTheSegmentBeingWritten) {
  Segment("2025-06-01-08:00:00.mp4", kMiB, 300s);  // oldest
  Segment("1750000000000-0.mp4", kMiB, 200s);
  Segment("1750000000000-1.mp4", kMiB, 100s);
  Segment("1750000000000-2.mp4", kMiB, 1s);  // being written
  Segment("notes.txt", 5 * kMiB, 400s);
  // The four segments take 4 MiB against a budget of 2. The two oldest go, which leaves exactly 2
  // MiB, and that is within the budget. The 5 MiB text file is neither counted nor removed; if it
  // counted, removal would not stop there. The last argument, 0, switches the age rule off.
  ASSERT_TRUE(plugin_.ClearFile(folder_, 2, 0));
  EXPECT_EQ(Names(), (std::set<std::string>{"1750000000000-1.mp4", "1750000000000-2.mp4", "notes.txt"}));

  // Over budget with only the written segment left: it stays.
  ASSERT_TRUE(plugin_.ClearFile(folder_, 1, 0));
  EXPECT_EQ(Names(), (std::set<std::string>{"1750000000000-2.mp4", "notes.txt"}));
  // The remaining segment grows to three times the budget and is still kept.
  Segment("1750000000000-2.mp4", 3 * kMiB, 1s);
  ASSERT_TRUE(plugin_.ClearFile(folder_, 1, 0));
  EXPECT_EQ(Names(), (std::set<std::string>{"1750000000000-2.mp4", "notes.txt"}));
}

// The age budget is in days: with 1, the segment of 25 hours goes and the one of 23 hours stays.
// Files that are not segments stay at any age.
TEST_F(CameraRecordFolderTest, AgeRuleRemovesSegmentsOlderThanTheBudget) {
  Segment("a-0.mp4", 10, 25h);
  Segment("b-0.mp4", 10, 23h);
  Segment("old.txt", 10, 100h);
  ASSERT_TRUE(plugin_.ClearFile(folder_, 0, 1));
  EXPECT_EQ(Names(), (std::set<std::string>{"b-0.mp4", "old.txt"}));
  // Two hours later the second segment is 25 hours old. It is removed although it is the only one
  // left, so the size rule's protection of the newest segment does not hold here.
  now_ += 2h;
  ASSERT_TRUE(plugin_.ClearFile(folder_, 0, 1));
  EXPECT_EQ(Names(), (std::set<std::string>{"old.txt"}));
}

// Zero means no limit for either budget, so even a segment of 1000 hours is kept.
TEST_F(CameraRecordFolderTest, NoBudgetsRemoveNothing) {
  Segment("1-0.mp4", kMiB, 1000h);
  Segment("1-1.mp4", kMiB, 1h);
  ASSERT_TRUE(plugin_.ClearFile(folder_, 0, 0));
  EXPECT_EQ(Names().size(), 2u);
}

// The new name comes from the modification time, not from the number in the old name. Segment -1
// is the most recently changed and keeps its name, while -2 is renamed despite its higher number.
TEST_F(CameraRecordFolderTest, RenameGivesFinishedSegmentsTheirDateNames) {
  Segment("1750000000000-0.mp4", 10, 20s);
  Segment("1750000000000-1.mp4", 10, 10s);
  Segment("1750000000000-2.mp4", 10, 20s);  // same second as -0: gets a suffix
  Segment("2020-01-01-00:00:00.mp4", 10, 1000h);
  // The wanted name is built with the same function the names are checked against, so the test
  // passes in any time zone.
  const std::string date = DateName(now_ - 20s);
  ASSERT_TRUE(plugin_.RenameRecordFile(folder_));
  EXPECT_EQ(Names(), (std::set<std::string>{date + ".mp4", date + "_1.mp4", "1750000000000-1.mp4",
                                            "2020-01-01-00:00:00.mp4"}));
  // Date names are final: a second pass changes nothing.
  now_ += 1h;
  ASSERT_TRUE(plugin_.RenameRecordFile(folder_));
  EXPECT_EQ(Names().size(), 4u);
  // The hour is taken off again to get back to the modification time of segment -1. That segment
  // has now received its date name too, so being the newest does not hold it back for good; the
  // count stays at four because a rename only replaces a name.
  EXPECT_TRUE(Names().contains(DateName(now_ - 1h - 10s) + ".mp4"));
}

// A folder that does not exist is reported as an error, not treated as an empty one.
TEST_F(CameraRecordFolderTest, MissingFolderIsAnError) {
  EXPECT_FALSE(plugin_.ClearFile(root_ + "/none", 1, 1));
  EXPECT_FALSE(plugin_.RenameRecordFile(root_ + "/none"));
}

TEST(CameraDateNameTest, LocalTimeInWholeSeconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1717229109 is 08:05:09 UTC on that day. The extra 700 ms must be cut off, not rounded up to
  // :10.
  EXPECT_EQ(DateName(std::chrono::system_clock::from_time_t(1717229109) + 700ms), "2024-06-01-08:05:09");
}

}  // namespace
}  // namespace tvl::core::nvrplugins
