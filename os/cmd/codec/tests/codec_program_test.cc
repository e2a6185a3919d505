// The codec routes through the real `tarvelleos` as `make run` starts it: a sandbox
// root with the virtual appliance and its system pool, normal mode, real ffprobe and
// GStreamer, the task center on the program's own NATS and database.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/codec/testing/sample_media.h"

namespace tvl::cmd {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

nlohmann::json Json(const RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

TEST(CodecProgramTest, ListQueueFollowAndCleanThroughTheProgram) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  auto media = osservice::codec::testing::SharedSampleMedia();
  ASSERT_TRUE(media) << media.error().Text();
  const std::string space = root.path() + "/home/ann/main/syspool/films";
  fs::create_directories(space);
  fs::copy_file(*media + "/" + osservice::codec::testing::kClipMp4, space + "/a.mp4");

  const int port = FreePort();
  OSProgram program(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");

  const std::string ann = "x-username: ann\r\nx-namespace: main\r\nAccept-Language: en-US\r\n";
  const std::string ufi = "/ufi/pool/syspool/films/a.mp4";

  auto list = Json(Request(port, "GET", "/os/codec/stream/list?ufi=" + ufi, ann));
  ASSERT_EQ(list.value("code", ""), "A00200") << list.dump();
  EXPECT_EQ(list["data"]["fileName"], "a.mp4");
  EXPECT_EQ(list["data"]["videoStreams"][0]["scaleList"][0]["cached"], false);
  auto bad = Json(Request(port, "GET", "/os/codec/stream/list", ann));
  EXPECT_EQ(bad.value("code", ""), "A00400");
  EXPECT_EQ(bad.value("msg", ""), "Parameter error");

  // The task store starts with the application; the request is taken once it runs.
  const std::string body = R"({"ufi":")" + ufi + R"(","videoStream":0,"videoLevel":0})";
  nlohmann::json add;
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
        auto r = Json(Request(port, "GET", "/os/codec/trans/file?ufi=" + ufi, ann));
        result = r["data"].is_string() ? r["data"].get<std::string>() : "";
        return !result.empty();
      },
      std::chrono::seconds(120)))
      << root.Read("/stderr.txt");
  EXPECT_TRUE(result.starts_with(root.path() + "/tarvelle/mnt/system/cache/")) << result;
  EXPECT_TRUE(result.ends_with("/vs0_vl0.mkv")) << result;
  EXPECT_TRUE(fs::is_regular_file(result));

  auto tasks = Json(Request(port, "GET", "/os/task/list?taskType=tarvelle_transcoding&status=all", ann));
  ASSERT_EQ(tasks.value("code", ""), "A00200") << tasks.dump();
  ASSERT_FALSE(tasks["data"]["data"].empty()) << tasks.dump();
  EXPECT_EQ(tasks["data"]["data"][0]["status"], "success") << tasks.dump();

  auto again = Json(Request(port, "POST", "/os/codec/trans/add", ann + "Content-Type: application/json\r\n", body));
  EXPECT_EQ(again.value("code", ""), "A00500");
  EXPECT_EQ(again.value("msg", ""), "Transcoding of this video file has been completed");

  auto clean = Json(Request(port, "GET", "/os/codec/cache/clean?ufi=" + ufi, ann));
  EXPECT_EQ(clean.value("code", ""), "A00200") << clean.dump();
  EXPECT_FALSE(fs::exists(result));

  auto rtsp = Json(Request(port, "POST", "/os/codec/rtsp/close", ann));
  EXPECT_EQ(rtsp.value("code", ""), "A00500");
  EXPECT_EQ(rtsp.value("msg", ""), "尚未播放RTSP视频");
}

}  // namespace
}  // namespace tvl::cmd
