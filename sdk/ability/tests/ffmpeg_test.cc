// The media probe's reading of the OS service's codec route, against a stand-in that
// answers as the route does (the real route and ffprobe: the example app's appliance
// test).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/ability/ffmpeg.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"

namespace tvl::sdk::ability {
namespace {

using json = nlohmann::json;

// One handler plays three outcomes of the route, picked by the "ufi" query: a full probe, a
// success without a format section, and a failure.
TEST(FFmpegTest, ReadsTheFormatSectionAndReportsTheServicesMessage) {
  testing::StandIn os;
  os.app().GET("/os/codec/ffmpeg/info", [](web::Context& c) {
    const std::string ufi = c.Query("ufi");
    if (ufi == "/ufi/pool-raw/syspool/clip.mp4") {
      c.JSON(200, json{{"code", "A00200"},
                       {"msg", "ok"},
                       {"data",
                        {{"streams", json::array({{{"index", 0}, {"codec_name", "mpeg4"}, {"codec_type", "video"},
                                                   {"width", 160}, {"height", 120},
                                                   {"tags", {{"language", "und"}, {"handler_name", "VideoHandler"}}}}})},
                         {"format",
                          {{"filename", "/home/x/clip.mp4"}, {"nb_streams", 1}, {"format_name", "mov,mp4"},
                           {"duration", "2.000000"}, {"size", "24576"}, {"bit_rate", "98304"}, {"probe_score", 100},
                           {"extra", "ignored"}}}}}});
    } else if (ufi == "/ufi/pool-raw/syspool/bare.mp4") {
      c.JSON(200, json{{"code", "A00200"}, {"msg", "ok"}, {"data", {{"streams", json::array()}}}});
    } else {
      // The failure also travels with HTTP status 200, so the probe can tell it from a success
      // only by the code in the body.
      c.JSON(200, json{{"code", "A00500"}, {"msg", "视频解析失败"}, {"data", nullptr}});
    }
  });
  ASSERT_TRUE(os.Start());
  testing::ScopedEnvironment env({{"TARVELLE_OS_LISTEN", os.Address()}});
  restclient::InitHttpClient();
  FFmpeg ff(restclient::GetOSServiceURL() + "/codec");
  const dto::UserGroupNamespace ugn{"ann", "ann", "main"};

  auto basic = ff.GetBasicInfo(ugn, "/ufi/pool-raw/syspool/clip.mp4");
  ASSERT_TRUE(basic) << basic.error().msg;
  EXPECT_EQ(*basic, (FFmpegBasicInfo{"2.000000", "24576", "98304"}));
  // The three values stay strings from the service's answer to the JSON form; nothing turns
  // "2.000000" into a number.
  EXPECT_EQ(json(*basic), json::parse(R"({"duration":"2.000000","size":"24576","bit_rate":"98304"})"));
  // The same answer, now read whole. The unlisted "extra" key in the format section must not make
  // the decoding fail.
  auto full = ff.getInfo(ugn, "/ufi/pool-raw/syspool/clip.mp4");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Streams.size(), 1u);
  EXPECT_EQ(full->Streams[0].CodecName, "mpeg4");
  EXPECT_EQ(full->Streams[0].Width, 160);
  EXPECT_EQ(full->Streams[0].Tags.HandlerName, "VideoHandler");
  ASSERT_TRUE(full->FormatInfo.has_value());
  EXPECT_EQ(full->FormatInfo->FormatName, "mov,mp4");

  // The request names the space in the plain identity headers and the file by "ufi".
  auto asked = os.Requests().front();
  // The first recorded request is that of GetBasicInfo; getInfo asked after it.
  EXPECT_EQ(asked.path, "/os/codec/ffmpeg/info");
  EXPECT_EQ(asked.Header("x-username"), "ann");
  EXPECT_EQ(asked.Header("x-namespace"), "main");

  // A missing format section is no error: the caller gets a value whose fields are all at their
  // defaults.
  auto bare = ff.GetBasicInfo(ugn, "/ufi/pool-raw/syspool/bare.mp4");
  ASSERT_TRUE(bare) << "a success without a format section";
  EXPECT_EQ(*bare, FFmpegBasicInfo{});

  // This path matches neither branch of the handler, so the failure answer comes back and its text
  // must arrive unchanged.
  auto failed = ff.GetBasicInfo(ugn, "/ufi/pool-raw/syspool/none.mp4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "视频解析失败");
}

}  // namespace
}  // namespace tvl::sdk::ability
