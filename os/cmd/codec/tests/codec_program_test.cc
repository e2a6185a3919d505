// The codec routes through the real `tarvelleos` as `make run` starts it: a sandbox
// root with the virtual appliance and its system pool, normal mode, real ffprobe and
// GStreamer, the task center on the program's own NATS and database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/codec/testing/sample_media.h"

namespace tvl::cmd {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

// The steps build on one another. The stream list is read first, while nothing is transcoded yet,
// the second request needs the finished result still on disk, and the cleaning comes after both
// because it removes that result.
TEST(CodecProgramTest, ListQueueFollowAndCleanThroughTheProgram) {
  TempRoot root;
  // Mode file, system pool and clip are all put in place before the program is started, so it
  // finds a complete appliance from its first read on.
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  auto media = osservice::codec::testing::SharedSampleMedia();
  ASSERT_TRUE(media) << media.error().Text();
  // This folder and the identifier below name the same place: user ann, namespace main and pool
  // syspool give /home/ann/main/syspool, and the rest of the identifier, films/a.mp4, is the path
  // inside it. The user and namespace are not in the identifier; they come from the headers.
  const std::string space = root.path() + "/home/ann/main/syspool/films";
  fs::create_directories(space);
  fs::copy_file(*media + "/" + osservice::codec::testing::kClipMp4, space + "/a.mp4");

  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

  const std::string ann = "x-username: ann\r\nx-namespace: main\r\nAccept-Language: en-US\r\n";
  const std::string ufi = "/ufi/pool/syspool/films/a.mp4";

  // The code is asserted rather than expected, because the next lines index into `data`, which a
  // failed answer leaves null.
  auto list = Json(Request(port, "GET", "/os/codec/stream/list?ufi=" + ufi, ann));
  ASSERT_EQ(list.value("code", ""), "A00200") << list.dump();
  EXPECT_EQ(list["data"]["fileName"], "a.mp4");
  // Entry 0 of stream 0 is the rendition that is requested below as videoStream 0 and videoLevel
  // 0, so it must not be cached yet.
  EXPECT_EQ(list["data"]["videoStreams"][0]["scaleList"][0]["cached"], false);
  auto bad = Json(Request(port, "GET", "/os/codec/stream/list", ann));
  EXPECT_EQ(bad.value("code", ""), "A00400");
  EXPECT_EQ(bad.value("msg", ""), "Parameter error");

  // The task store starts with the application; the request is taken once it runs.
  const std::string body = R"({"ufi":")" + ufi + R"(","videoStream":0,"videoLevel":0})";
  // Declared outside the lambda and filled by reference, so that the last answer can still be
  // printed when the wait runs out.
  nlohmann::json add;
  // The POST itself is repeated, and the loop ends at the first accepted answer. So one accepted
  // request precedes the wait for the file, and refusals during the start are tolerated for 60
  // seconds.
  ASSERT_TRUE(WaitUntil(
      [&] {
        add = Json(Request(port, "POST", "/os/codec/trans/add", ann + "Content-Type: application/json\r\n", body));
        return add.value("code", "") == "A00200";
      },
      std::chrono::seconds(60)))
      << add.dump() << root.Read("/stderr.txt");

  std::string result;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A result that is not there yet is an empty string and not an error, so emptiness is the
        // sign to poll again. The is_string check keeps an answer with null data from throwing in
        // get().
        auto r = Json(Request(port, "GET", "/os/codec/trans/file?ufi=" + ufi, ann));
        result = r["data"].is_string() ? r["data"].get<std::string>() : "";
        return !result.empty();
      },
      std::chrono::seconds(120)))
      << root.Read("/stderr.txt");
  // The result lies in the cache of the system pool and not beside the video in ann's folder. Its
  // name is built from the request: stream 0 and level 0 give vs0_vl0.mkv.
  EXPECT_TRUE(result.starts_with(root.path() + "/tarvelle/mnt/system/cache/")) << result;
  EXPECT_TRUE(result.ends_with("/vs0_vl0.mkv")) << result;
  EXPECT_TRUE(fs::is_regular_file(result));

  // The file is in place before the task center stores the task's end: the status
  // follows a moment later.
  nlohmann::json tasks;
  // The outer `data` belongs to the envelope and the inner one is the list of tasks. The list is
  // checked for being empty before its first entry is read. This is an expectation, so the checks
  // after it still run when the status stays behind.
  EXPECT_TRUE(WaitUntil(
      [&] {
        tasks = Json(Request(port, "GET", "/os/task/list?taskType=tarvelle_transcoding&status=all", ann));
        return tasks.value("code", "") == "A00200" && !tasks["data"]["data"].empty() &&
               tasks["data"]["data"][0]["status"] == "success";
      },
      std::chrono::seconds(30)))
      << tasks.dump();

  // The same body as before is now refused because its result exists. The message is the English
  // text, since the request names en-US and the program has its catalogues loaded.
  auto again = Json(Request(port, "POST", "/os/codec/trans/add", ann + "Content-Type: application/json\r\n", body));
  EXPECT_EQ(again.value("code", ""), "A00500");
  EXPECT_EQ(again.value("msg", ""), "Transcoding of this video file has been completed");

  // `result` still holds the path reported earlier, which lets the test look at the disk itself
  // instead of trusting the answer.
  auto clean = Json(Request(port, "GET", "/os/codec/cache/clean?ufi=" + ufi, ann));
  EXPECT_EQ(clean.value("code", ""), "A00200") << clean.dump();
  EXPECT_FALSE(fs::exists(result));

  // No wait is needed here: the route gives the same answer when nothing is published and when the
  // publications are not made yet. The text is a constant and not a catalogue key, so it stays
  // Chinese despite en-US.
  auto rtsp = Json(Request(port, "POST", "/os/codec/rtsp/close", ann));
  EXPECT_EQ(rtsp.value("code", ""), "A00500");
  EXPECT_EQ(rtsp.value("msg", ""), "尚未播放RTSP视频");
}

// The player and the publications exist once the application layer has started; an
// RTSP client plays a publication made through the program.
TEST(CodecProgramTest, HDMIAndRTSPRoutesThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  auto media = osservice::codec::testing::SharedSampleMedia();
  ASSERT_TRUE(media) << media.error().Text();
  const std::string space = root.path() + "/home/ann/main/syspool/films";
  fs::create_directories(space);
  fs::copy_file(*media + "/" + osservice::codec::testing::kClipMp4, space + "/a.mp4");

  const int port = FreePort();
  // The RTSP server gets a free port of its own through the environment, which the ffprobe client
  // below then connects to.
  const int rtsp_port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                           "TVL_RTSP_PORT=" + std::to_string(rtsp_port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

  // The device id matters for RTSP: a publication belongs to the calling device, and the close
  // further down finds it by the same header.
  const std::string ann = "x-username: ann\r\nx-namespace: main\r\nx-device-id: phone\r\nAccept-Language: en-US\r\n";
  const std::string json = ann + "Content-Type: application/json\r\n";
  const std::string body = R"({"ufi":"/ufi/pool/syspool/films/a.mp4","videoStream":0,"audioStream":0})";

  // No display is plugged into the virtual appliance.
  nlohmann::json out;
  // The wait looks for the end of "not ready" and not for success, because the final answer
  // expected here is a failure too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = Json(Request(port, "POST", "/os/codec/hdmi/out", json, body));
        return out.value("msg", "") != "hdmi player not ready";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(out.value("code", ""), "A00500");
  EXPECT_EQ(out.value("msg", ""), "drm not connected");
  // The body is checked before the display: a request without an identifier is a parameter error
  // even though no display is connected.
  EXPECT_EQ(Json(Request(port, "POST", "/os/codec/hdmi/out", json, "{}")).value("code", ""), "A00400");
  // Preferring and unpreferring succeed without a display; they need the player object and nothing
  // plugged in.
  EXPECT_EQ(Json(Request(port, "POST", "/os/codec/hdmi/prefer", ann)).value("code", ""), "A00200");
  EXPECT_EQ(Json(Request(port, "POST", "/os/codec/hdmi/unprefer", ann)).value("code", ""), "A00200");

  nlohmann::json pub;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pub = Json(Request(port, "POST", "/os/codec/rtsp/out", json, body));
        return pub.value("code", "") == "A00200";
      },
      std::chrono::seconds(60)))
      << pub.dump() << root.Read("/stderr.txt");
  const std::string mount = pub["data"].value("mountPoint", "");
  // The mount point joins user, namespace and publication id, so an id of 12 would give
  // /ann-main-12. The id differs per publication, hence the comparison with the field of the same
  // answer.
  EXPECT_EQ(mount, "/ann-main-" + pub["data"].value("uuid", ""));
  EXPECT_EQ(pub["data"].value("deviceId", ""), "phone");
  // A separate client process reads the stream over TCP and prints just the codec names. The
  // timeout turns a stream that never delivers into a failed test instead of a hanging one.
  // Finding both h264 and aac shows that the video and the audio stream of the request are
  // published.
  auto probe = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                              "csv=p=0", "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + mount}),
      std::chrono::seconds(60)));
  ASSERT_TRUE(probe.ok()) << probe.err;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;

  auto close = Json(Request(port, "POST", "/os/codec/rtsp/close", ann));
  EXPECT_EQ(close.value("code", ""), "A00200") << close.dump();
  // The second close proves that the first one removed the publication.
  auto again = Json(Request(port, "POST", "/os/codec/rtsp/close", ann));
  EXPECT_EQ(again.value("code", ""), "A00500");
  EXPECT_EQ(again.value("msg", ""), "尚未播放RTSP视频");
  auto unsupported = Json(Request(port, "POST", "/os/codec/rtsp/out", json,
                                  R"({"ufi":"/ufi/pool/syspool/films/none.mp4"})"));
  // The identifier is well formed but its file does not exist, so the failure comes from probing
  // the media and not from the parameter check.
  EXPECT_EQ(unsupported.value("code", ""), "A00500");
  EXPECT_EQ(unsupported.value("msg", ""), "Failed to retrieve media file information");  // the key's text
  // Without the identity headers the file layer refuses the owner: its text, no key.
  auto nobody = Json(Request(port, "POST", "/os/codec/rtsp/out",
                             "Accept-Language: en-US\r\nContent-Type: application/json\r\n", body));
  EXPECT_EQ(nobody.value("code", ""), "A00500") << nobody.dump();
  EXPECT_EQ(nobody.value("msg", ""), "Parameter error") << nobody.dump();
}

// With a display plugged into the virtual appliance, a video of a space plays on the
// program's own headless desktop.
TEST(CodecProgramTest, APlaybackOnTheDesktopThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  // The display is plugged before the program starts. TARVELLE_ROOT points the tool at this test's
  // sandbox, so that it changes the appliance which the program will use.
  auto plug = sutils::Cmd("simctl", {"display", "plug", "HDMI-A-1"});
  plug.env = std::vector<std::string>{"TARVELLE_ROOT=" + root.path(), std::string("PATH=") + std::getenv("PATH")};
  ASSERT_TRUE(sutils::RunCmd(std::move(plug)));
  auto media = osservice::codec::testing::SharedSampleMedia();
  ASSERT_TRUE(media) << media.error().Text();
  const std::string space = root.path() + "/home/ann/main/syspool/films";
  fs::create_directories(space);
  fs::copy_file(*media + "/" + osservice::codec::testing::kClipMp4, space + "/a.mp4");
  // One byte is enough, as this file is there to be refused and is never played.
  std::ofstream(space + "/song.mp3") << "x";

  const int port = FreePort();
  // The stand-in VA elements, as the run script puts them on the plugin path.
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                           std::string("GST_PLUGIN_PATH=") + TVL_TEST_BUILD_DIR + "/platform/sim/gst"});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  // The compositor's socket in the service's runtime folder.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root.path() + "/run/tarvelle/wayland-0"); }, std::chrono::seconds(60)))
      << root.Read("/sim/weston.log");

  const std::string json =
      "x-username: ann\r\nx-namespace: main\r\nx-device-id: tv\r\nContent-Type: application/json\r\n";
  nlohmann::json out;
  // The request that ends the wait is the playback itself. Waiting for success instead would hide
  // a playback error behind repeated attempts, so any other answer stops the loop and is judged
  // below.
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = Json(Request(port, "POST", "/os/codec/hdmi/out", json,
                           R"({"ufi":"/ufi/pool/syspool/films/a.mp4","videoStream":0,"audioStream":-1})"));
        return out.value("msg", "") != "hdmi player not ready";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(out.value("code", ""), "A00200") << out.dump() << root.Read("/stderr.txt");
  // An audio file is turned down with its own message, although a display is connected and the
  // player is ready.
  auto song = Json(Request(port, "POST", "/os/codec/hdmi/out", json, R"({"ufi":"/ufi/pool/syspool/films/song.mp3"})"));
  EXPECT_EQ(song.value("code", ""), "A00500");
  EXPECT_EQ(song.value("msg", ""), "unsupported");
}

}  // namespace
}  // namespace tvl::cmd
