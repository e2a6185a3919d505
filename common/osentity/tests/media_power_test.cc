/*
 * Checks the output size chosen for a video stream, the key that identifies a player, the JSON of
 * media probing, and the rules for timed power switching. Video sizes come from a list of quality
 * levels and are rounded up to fixed steps, with the original size as the fallback. Power rules
 * are compared by time, checked within a day, and then checked again as a full week. Two small
 * builders, Stream1080 and Rule, keep the cases short.
 */
#include <gtest/gtest.h>

#include "common/osentity/media.h"
#include "common/osentity/power.h"

namespace tvl::osentity {
namespace {

using nlohmann::json;

// Builds a 1920x1080 source. Without levels it leads to the fallback on the original size.
VideoStream Stream1080(std::vector<VideoScale> levels = {}) {
  VideoStream v;
  v.OriginWidth = 1920;
  v.OriginHeight = 1080;
  v.ScaleList = std::move(levels);
  return v;
}

// Widths are rounded up to a multiple of 256 and heights to a multiple of 16, so the original
// 1920x1080 becomes 2048x1088. An index below zero or past the last level gives that original size
// with a bit rate of 4194304, not an error.
TEST(VideoStream, OutputSizeOfLevel) {
  VideoScale l720{0, 720, 1280, 720, false, 2000000};
  // This level has no width, so it is derived from the source ratio: 480 * 1920 / 1080 = 853,
  // rounded up to 1024.
  VideoScale l480{1, 480, 0, 480, false, 1000000};
  struct Case {
    const char* what;
    VideoStream v;
    int64_t index;
    std::tuple<int64_t, int64_t, int64_t> want;
  } cases[] = {
      {"no levels", Stream1080(), 0, {2048, 1088, 4194304}},
      {"level 720", Stream1080({l720}), 0, {1280, 720, 2000000}},
      {"level 480: 853 up to 1024", Stream1080({l720, l480}), 1, {1024, 480, 1000000}},
      {"negative index", Stream1080({l720}), -1, {2048, 1088, 4194304}},
      {"index == count", Stream1080({l720}), 1, {2048, 1088, 4194304}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.GetWidthAndHeight(c.index), c.want) << c.what;
}

// The ratio can't be formed when the original height is 0. The original width is then used in its
// place: 1290 rounds up to 1536, which is 6 * 256. With a width of 0 as well, the result is 0 and
// nothing is divided.
TEST(VideoStream, ZeroOriginHeightDoesNotDivide) {
  VideoStream v;
  v.OriginWidth = 1290;
  v.OriginHeight = 0;
  v.ScaleList = {VideoScale{0, 720, 0, 720, false, 5}};
  EXPECT_EQ(v.GetWidthAndHeight(0), std::make_tuple(int64_t{1536}, int64_t{720}, int64_t{5}));
  v.OriginWidth = 0;
  EXPECT_EQ(v.GetWidthAndHeight(0), std::make_tuple(int64_t{0}, int64_t{720}, int64_t{5}));
}

// A step of 0 returns the value unchanged, which avoids a division by zero. Rounding goes towards
// the larger number for negative values too, so -17 becomes -16 and not -32.
TEST(VideoStream, AlignUp) {
  struct Case {
    int64_t v, step, want;
  } cases[] = {{17, 16, 32}, {32, 16, 32}, {1280, 256, 1280}, {1290, 256, 1536}, {0, 16, 0}, {5, 0, 5}, {-17, 16, -16}};
  for (const auto& c : cases) EXPECT_EQ(VideoStream::AlignUp(c.v, c.step), c.want) << c.v << "/" << c.step;
}

// The first part of the key is the group if there is one, otherwise the user. Members of a group
// on the same device therefore share a key, as "group-common-d1" for bob shows.
TEST(PlayerEntity, KeyUsesOwnerOfTriple) {
  PlayerEntity p;
  p.UGN = UserGroupNamespace{"alice", "", "main"};
  p.DeviceID = "d1";
  EXPECT_EQ(p.String(), "alice-main-d1");
  p.UGN = UserGroupNamespace{"bob", "group", "common"};
  EXPECT_EQ(p.String(), "group-common-d1");
  // The pipeline text is for use inside the process. The whole dump is searched, so it may not
  // appear under any key.
  p.Pipeline = "filesrc ! decodebin";
  EXPECT_FALSE(jsonrec::ToJson(p).dump().find("filesrc") != std::string::npos);
}

TEST(MediaJson, FFProbeStreamOmitsEmptyVideoAndAudioKeys) {
  // ffprobe gives some numbers as text, among them "sample_rate" and "duration", while width and
  // channels are real numbers. The field types have to follow this, or the parse would fail.
  auto info = jsonrec::Parse<FFProbeInfo>(R"({"streams":[
      {"index":0,"codec_name":"h264","codec_type":"video","width":1920,"height":1080,"pix_fmt":"yuv420p",
       "r_frame_rate":"25/1","start_pts":0,"disposition":{"default":1,"attached_pic":0},
       "tags":{"language":"und","handler_name":"VideoHandler","rotate":"90"},
       "side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]},
      {"index":1,"codec_name":"aac","codec_type":"audio","sample_rate":"48000","channels":2,"channel_layout":"stereo",
       "disposition":{"default":1},"tags":{"language":"eng"}}],
    "format":{"filename":"a.mp4","nb_streams":2,"duration":"10.000000","probe_score":100,"tags":{"encoder":"Lavf"}}})");
  ASSERT_TRUE(info.has_value()) << info.error().msg;
  ASSERT_EQ(info->Streams.size(), 2u);
  EXPECT_EQ(info->Streams[0].SideDataList.at(0).Rotation, -90);
  EXPECT_EQ(info->FormatInfo->Tags.Encoder, "Lavf");

  json video = jsonrec::ToJson(info->Streams[0]);
  EXPECT_EQ(video["width"], 1920);
  EXPECT_FALSE(video.contains("sample_rate"));
  EXPECT_FALSE(video.contains("channels"));
  EXPECT_EQ(video["tags"]["rotate"], "90");
  json audio = jsonrec::ToJson(info->Streams[1]);
  EXPECT_FALSE(audio.contains("width"));
  EXPECT_FALSE(audio.contains("side_data_list"));
  EXPECT_FALSE(audio["tags"].contains("rotate"));
  EXPECT_EQ(audio["channels"], 2);
  // A start time of 0 is a real value and is kept, even though this stream's unset width is
  // dropped. The rule for leaving out empty values therefore differs from field to field.
  EXPECT_TRUE(audio.contains("start_pts"));
}

TEST(MediaJson, PlayParamExtParams) {
  PlayParam p;
  p.UFI = "/ufi/1/x";
  json j = jsonrec::ToJson(p);
  EXPECT_FALSE(j.contains("extParams"));
  EXPECT_TRUE(j["ugn"].is_null());
  auto back = jsonrec::Parse<PlayParam>(R"({"ufi":"u","videoStream":1,"videoLevel":2,"extParams":{"seek":3}})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ExtParams["seek"], 3);
  EXPECT_EQ(back->VideoLevel, 2);
}

PowerRule Rule(int64_t h, int64_t m, int64_t s, PowerOperationType op = kPowerOn) { return PowerRule{h, m, s, op}; }

// The result is the difference in the first unit that differs, not a distance in seconds. For
// 8:30:00 against 8:45:10 it is 30 - 45 = -15, and one second across the hour from 8:59:59 to
// 9:00:00 gives 1 for the hour. Use the sign for ordering. The operation is ignored, so on and off
// at the same time compare as equal.
TEST(PowerRule, Compare) {
  EXPECT_EQ(Rule(8, 30, 0).Compare(Rule(8, 45, 10)), -15);
  EXPECT_EQ(Rule(8, 30, 20).Compare(Rule(8, 30, 5)), 15);
  EXPECT_EQ(Rule(9, 0, 0).Compare(Rule(8, 59, 59)), 1);
  EXPECT_EQ(Rule(9, 0, 0, kPowerOn).Compare(Rule(9, 0, 0, kPowerOff)), 0);
}

// Within a day, neighbouring rules must alternate between on and off. An empty day and a single
// rule of either kind are valid, since there is no neighbour to clash with.
TEST(PowerSchedule, ValidateRules) {
  PowerDaySchedule ok{Rule(7, 0, 0, kPowerOn), Rule(12, 0, 0, kPowerOff), Rule(13, 0, 0, kPowerOn)};
  EXPECT_TRUE(ok.ValidateRules().has_value());
  EXPECT_TRUE(PowerDaySchedule{}.ValidateRules().has_value());
  EXPECT_TRUE(PowerDaySchedule{Rule(1, 0, 0, kPowerOff)}.ValidateRules().has_value());
  PowerDaySchedule twice{Rule(7, 0, 0, kPowerOff), Rule(8, 0, 0, kPowerOff)};
  ASSERT_FALSE(twice.ValidateRules().has_value());
  EXPECT_EQ(twice.ValidateRules().error().msg, "存在连续的相同操作");

  // A week needs exactly one entry per day, although the entries may be empty: seven empty days
  // pass and six fail.
  PowerWeekSchedule six(6);
  ASSERT_FALSE(six.ValidateRules().has_value());
  EXPECT_EQ(six.ValidateRules().error().msg, "周规则需要全部配置");
  EXPECT_TRUE(PowerWeekSchedule(7).ValidateRules().has_value());
  PowerWeekSchedule bad(7);
  // One bad day in the middle is enough to fail the week, and its message is passed on unchanged.
  bad[3] = twice;
  ASSERT_FALSE(bad.ValidateRules().has_value());
  EXPECT_EQ(bad.ValidateRules().error().msg, "存在连续的相同操作");
}

TEST(PowerSchedule, JsonRoundTrip) {
  // The mode and the operations are stored as plain numbers, so renumbering the enums would change
  // the meaning of saved schedules.
  auto s = jsonrec::Parse<PowerSchedule>(R"({"mode":2,"daySchedule":[],"weekSchedule":[[{"hour":8,"minute":0,
      "second":0,"operation":1}],[],[],[],[],[],[{"hour":23,"minute":30,"second":0,"operation":2}]]})");
  ASSERT_TRUE(s.has_value()) << s.error().msg;
  EXPECT_EQ(s->Mode, kPowerScheduleWeekly);
  ASSERT_EQ(s->WeekSchedule.size(), 7u);
  EXPECT_EQ(s->WeekSchedule[6][0].Minute, 30);
  EXPECT_TRUE(s->WeekSchedule.ValidateRules().has_value());
  json j = jsonrec::ToJson(*s);
  EXPECT_EQ(j["weekSchedule"][0][0]["operation"], 1);
  EXPECT_EQ(j["daySchedule"], json::array());
}

}  // namespace
}  // namespace tvl::osentity
