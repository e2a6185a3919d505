/*
 * Checks the texts and tables the gstmedia helpers give out, from demuxers and pad names to
 * encoder chains and quoted launch values. Most tests loop over a local table of inputs and wanted
 * results. Installed elements are faked through an ElementCheck, so the choices do not depend on
 * the machine; the registry look-up and the quoting test use the real GStreamer. Probes are built
 * in memory and cache files in a temporary directory, so no media file is needed.
 */
#include "os/internal/pkg/gstmedia/media_tables.h"

#include <gtest/gtest.h>
#include <gst/gst.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/jsonrec/jsonrec.h"
#include "os/internal/pkg/gstmedia/gst_util.h"

namespace tvl::gstmedia {
namespace {

// An element check that knows exactly these factories.
ElementCheck Only(std::set<std::string> names) {
  // The closure owns the set, so the check outlives this call. The copy to std::string is needed
  // because the set has no look-up by string_view.
  return [names = std::move(names)](std::string_view n) { return names.count(std::string(n)) > 0; };
}

// "mov" and "matroska" are part of a listed name yet give nothing, so matching by prefix or
// splitting at the commas would break these cases.
TEST(MediaTables, DemuxerByWholeFormatName) {
  struct Case {
    std::string format;
    std::optional<std::string> want;
  } cases[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", "qtdemux"}, {"matroska,webm", "matroskademux"}, {"avi", "avidemux"},
      {"asf", "asfdemux"},  {"flv", "flvdemux"},  {"mpegts", "tsdemux"},  {"rm", "rmdemux"},
      {"mxf", "mxfdemux"},  {"ogg", "oggdemux"},  {"mov", std::nullopt},  {"nut", std::nullopt},
      {"", std::nullopt},   {"matroska", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DemuxerOf(c.format), c.want) << c.format;
}

// decodebin is the answer both when a codec's own element is not installed (h264 with none) and
// when none of the listed VA elements serves the codec (mpeg4 with all).
TEST(MediaTables, DecoderChoiceFallsBackToDecodebin) {
  const auto all = Only({"vah264dec", "vah265dec", "vavp8dec", "vavp9dec", "vaav1dec", "vampeg2dec"});
  const auto none = Only({});
  struct Case {
    std::string codec;
    const ElementCheck& installed;
    std::string want;
  } cases[] = {
      {"h264", all, "vah264dec"},       {"hevc", all, "vah265dec"},     {"vp8", all, "vavp8dec"},
      {"vp9", all, "vavp9dec"},         {"av1", all, "vaav1dec"},       {"mpeg2video", all, "vampeg2dec"},
      {"h264", none, "decodebin"},      {"hevc", none, "decodebin"},    {"mpeg4", all, "decodebin"},
      {"default", none, "decodebin"},   {"", all, "decodebin"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetVideoDecoder(c.codec, c.installed), c.want) << c.codec;
  // The registry itself: an element no plugin provides is not installed.
  EXPECT_FALSE(ElementInstalled("tvlnosuchdecoder"));
  // Asks the real registry, so the machine needs the GStreamer base plugins, which bring
  // decodebin.
  EXPECT_TRUE(ElementInstalled("decodebin"));
}

// Index and OriginIndex hold different values so that a mix-up shows: mp4 and matroska pads use
// Index (video_1, not video_3). For mpegts the name comes from ID, in hex padded to four digits,
// so 0x101 becomes 0101.
TEST(MediaTables, PadNamesPerFormat) {
  osentity::VideoStream v;
  v.Index = 1;
  v.OriginIndex = 3;
  v.ID = "0x1011";
  osentity::AudioStream a;
  a.Index = 2;
  a.OriginIndex = 4;
  a.ID = "0x101";
  struct Case {
    std::string format, video, audio;
  } cases[] = {
      {"flv", "video", "audio"},
      {"mxf", "track_5", "track_6"},
      {"ogg", "", ""},
      {"mpegts", "video_0_1011", "audio_0_0101"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "video_1", "audio_2"},
      {"matroska,webm", "video_1", "audio_2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetVideoStreamName(c.format, v), c.video) << c.format;
    EXPECT_EQ(GetAudioStreamName(c.format, a), c.audio) << c.format;
  }
  // Stream ids with their own base: decimal and octal prefixes too.
  for (auto [id, want] : {std::pair{"256", "video_0_0100"}, std::pair{"0x100", "video_0_0100"},
                          std::pair{"010", "video_0_0008"}, std::pair{"", "video_0_0000"}}) {
    // The prefix picks the base: 256 and 0x100 are the same id and give 0100, while 010 is octal,
    // thus 8 and 0008. An empty id counts as 0.
    v.ID = id;
    EXPECT_EQ(GetVideoStreamName("mpegts", v), want) << id;
  }
}

osentity::Stream Probed(int64_t w, int64_t h) {
  osentity::Stream s;
  s.CodecType = "video";
  s.Width = w;
  s.Height = h;
  return s;
}

// A level fixes the shorter side and the other follows in proportion: 1920 * 960 / 1080 = 1706.7,
// rounded to 1707. Levels above the source's shorter side are left out, so 720 has one level and
// 719 none. The encoder gets the width rounded up to a multiple of 256 and the height to one of
// 16: 1707 becomes 1792 (7 * 256), 1080 becomes 1088 (68 * 16).
TEST(MediaTables, ScaleLevelsAndEncoderSizes) {
  struct Level {
    int64_t w, h;          // listed size
    int64_t ew, eh, kbps;  // what the encoder gets
  };
  struct Case {
    int64_t w, h;
    std::vector<Level> want;
  } cases[] = {
      {1920, 1080, {{1280, 720, 1280, 720, 2048}, {1707, 960, 1792, 960, 3072}, {1920, 1080, 2048, 1088, 4096}}},
      {1080, 1920, {{720, 1280, 768, 1280, 2048}, {960, 1707, 1024, 1712, 3072}, {1080, 1920, 1280, 1920, 4096}}},
      {1280, 720, {{1280, 720, 1280, 720, 2048}}},
      {719, 1280, {}},
      {1280, 700, {}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    auto list = GetVideoScale(Probed(c.w, c.h), 0, "");
    ASSERT_EQ(list.size(), c.want.size()) << c.w << "x" << c.h;
    osentity::VideoStream v;
    v.OriginWidth = c.w;
    v.OriginHeight = c.h;
    v.ScaleList = list;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].Level, static_cast<int64_t>(i));
      EXPECT_EQ(list[i].Width, c.want[i].w) << c.w << "x" << c.h << " level " << i;
      EXPECT_EQ(list[i].Height, c.want[i].h) << c.w << "x" << c.h << " level " << i;
      EXPECT_FALSE(list[i].Cached);
      auto [ew, eh, bps] = v.GetWidthAndHeight(static_cast<int64_t>(i));
      EXPECT_EQ(ew, c.want[i].ew) << c.w << "x" << c.h << " level " << i;
      EXPECT_EQ(eh, c.want[i].eh) << c.w << "x" << c.h << " level " << i;
      EXPECT_EQ(bps / 1024, c.want[i].kbps);
    }
  }
  EXPECT_EQ(GetVideoScale(Probed(1920, 1080), 0, "")[1].Resolution, 960);
  EXPECT_EQ(GetVideoScale(Probed(1920, 1080), 0, "")[2].MaxBps, 4194304);
}

TEST(MediaTables, CachedFlagFollowsTheResultOfThatStreamAndLevel) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, and dir is
  // copied from it afterwards.
  char tmpl[] = "/tmp/tvl-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/vs1_vl1.mkv") << "x";
  std::ofstream(dir + "/vs1_vl0.mkv_temp") << "x";  // a running transcoding is not a result
  std::ofstream(dir + "/vs0_vl2.mkv") << "x";
  // Index 1 selects the vs1_ names, so the finished level 2 of stream 0 must not mark level 2
  // here.
  auto list = GetVideoScale(Probed(1920, 1080), 1, dir);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].Cached);
  EXPECT_TRUE(list[1].Cached);
  EXPECT_FALSE(list[2].Cached);
  std::filesystem::remove_all(dir);
}

// The scaler and the encoder are chosen separately: vapostproc decides the first, and the hardware
// variant prefers vah264enc, then vah264lpenc, then x264enc. The software variant takes x264enc
// even where VA encoders exist. A turn is an extra element after the size caps, so these stay
// 1280x720, and its text is the same for 90, 180 and 270. The rate is 2097152 / 1024 = 2048.
TEST(MediaTables, EncoderChains) {
  const auto none = Only({});
  const auto va = Only({"vapostproc", "vah264enc", "vah264lpenc"});
  const auto lp = Only({"vapostproc", "vah264lpenc"});
  const auto post_only = Only({"vapostproc"});
  struct Case {
    const char* what;
    const ElementCheck& installed;
    int64_t rotate;
    bool hw;
    std::string want;
  } cases[] = {
      {"hw, VA everywhere", va, 0, true, "vapostproc ! video/x-raw,width=1280,height=720,format=NV12 ! vah264enc bitrate=2048"},
      {"hw, low-power encoder only", lp, 0, true,
       "vapostproc ! video/x-raw,width=1280,height=720,format=NV12 ! vah264lpenc bitrate=2048"},
      {"hw, rotated", va, 270, true,
       "vapostproc ! video/x-raw,width=1280,height=720,format=NV12 ! vapostproc video-direction=8 ! vah264enc "
       "bitrate=2048"},
      {"hw without a VA encoder", post_only, 0, true,
       "vapostproc ! video/x-raw,width=1280,height=720,format=NV12 ! x264enc speed-preset=ultrafast bitrate=2048"},
      {"hw without any VA element", none, 90, true,
       "videoconvert ! videoscale ! video/x-raw,width=1280,height=720 ! videoflip video-direction=8 ! x264enc "
       "speed-preset=ultrafast bitrate=2048"},
      {"sw with vapostproc", va, 0, false,
       "vapostproc ! video/x-raw,width=1280,height=720,format=NV12 ! x264enc speed-preset=ultrafast bitrate=2048"},
      {"sw, rotated, no VA", none, 180, false,
       "videoconvert ! videoscale ! video/x-raw,width=1280,height=720 ! videoflip video-direction=8 ! x264enc "
       "speed-preset=ultrafast bitrate=2048"},
  };
  for (const auto& c : cases) {
    std::string got = c.hw ? GetHWVideoEncoder(1280, 720, 2097152, c.rotate, c.installed)
                           : GetSWVideoEncoder(1280, 720, 2097152, c.rotate, c.installed);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The rate is kbit/s, truncated.
  EXPECT_NE(GetSWVideoEncoder(16, 16, 2047, 0, none).find("bitrate=1"), std::string::npos);
}

// Index counts within a kind while OriginIndex keeps ffprobe's number, so the second video stream
// has 1 and 4. The data stream enters no list. Stream 0 has two rotations and a rotate tag that
// disagree, which shows that the last side-data entry decides.
TEST(MediaTables, StreamListFromAProbe) {
  auto probe = jsonrec::Parse<osentity::FFProbeInfo>(R"({"streams":[
      {"index":0,"codec_name":"h264","codec_type":"video","id":"0x100","width":1920,"height":1080,
       "tags":{"handler_name":"VideoHandler","rotate":"90"},
       "side_data_list":[{"side_data_type":"Display Matrix","rotation":90},{"side_data_type":"Display Matrix","rotation":-90}]},
      {"index":1,"codec_name":"aac","codec_type":"audio","id":"0x101","channels":2,"channel_layout":"stereo",
       "tags":{"language":"eng","title":"Main","handler_name":"SoundHandler"}},
      {"index":2,"codec_name":"bin_data","codec_type":"data"},
      {"index":3,"codec_name":"subrip","codec_type":"subtitle","tags":{"language":"deu"}},
      {"index":4,"codec_name":"mjpeg","codec_type":"video","width":300,"height":300,
       "tags":{"rotate":"90"},"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90},{"side_data_type":"x"}]},
      {"index":5,"codec_name":"aac","codec_type":"audio"}],
    "format":{"filename":"/home/a/main/syspool/films/b.mp4","format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"2.000000"}})");
  ASSERT_TRUE(probe) << probe.error().Text();
  auto m = MediaInfoOf(*probe, "");
  EXPECT_EQ(m.FileName, "b.mp4");
  EXPECT_EQ(m.FormatName, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(m.Duration, "2.000000");
  ASSERT_EQ(m.VideoStreams.size(), 2u);
  ASSERT_EQ(m.AudioStreams.size(), 2u);
  ASSERT_EQ(m.SubtitleStreams.size(), 1u);
  EXPECT_EQ(m.VideoStreams[0].Rotate, 270);  // the last entry, -90 + 360
  EXPECT_EQ(m.VideoStreams[0].ScaleList.size(), 3u);
  EXPECT_EQ(m.VideoStreams[0].ID, "0x100");
  EXPECT_EQ(m.VideoStreams[1].Index, 1);
  EXPECT_EQ(m.VideoStreams[1].OriginIndex, 4);
  EXPECT_EQ(m.VideoStreams[1].Rotate, 0);  // the last entry has no rotation; the tag is not read
  EXPECT_TRUE(m.VideoStreams[1].ScaleList.empty());
  EXPECT_EQ(m.AudioStreams[0].Language, "eng");
  EXPECT_EQ(m.AudioStreams[0].Title, "Main");
  EXPECT_EQ(m.AudioStreams[0].Channels, 0);  // the list leaves them out
  EXPECT_EQ(m.AudioStreams[0].ChannelLayout, "");
  EXPECT_EQ(m.AudioStreams[1].Index, 1);
  EXPECT_EQ(m.AudioStreams[1].OriginIndex, 5);
  EXPECT_EQ(m.SubtitleStreams[0].OriginIndex, 3);
  EXPECT_EQ(m.SubtitleStreams[0].Language, "deu");
  // Empty lists are [] in the reply, never null.
  auto empty = jsonrec::ToJson(MediaInfoOf(osentity::FFProbeInfo{}, ""));
  EXPECT_EQ(empty["videoStreams"], nlohmann::json::array());
  EXPECT_EQ(empty["subtitleStreams"], nlohmann::json::array());
}

// Without the escapes, a quote in a name would end the value early and a following ! would start
// another element, while a trailing backslash would swallow the closing quote. Spaces and ! need
// no escape inside quotes.
TEST(LaunchQuoting, ValuesStayOneValue) {
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {"/a/b.mp4", R"("/a/b.mp4")"},
      {R"(/a/x" ! fakesink name="evil.mp4)", R"("/a/x\" ! fakesink name=\"evil.mp4")"},
      {R"(/a/back\slash.mp4)", R"("/a/back\\slash.mp4")"},
      {R"(/a/end\)", R"("/a/end\\")"},
      {"/a/space and ! bang.mp4", R"("/a/space and ! bang.mp4")"},
  };
  EnsureGstInit();
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteLaunchValue(c.in), c.quoted);
    // GStreamer reads the quoted value back as the same text, in one filesrc.
    GError* err = nullptr;
    // The pipeline is parsed but never started, so filesrc opens nothing and the paths need not
    // exist.
    GstElement* p = gst_parse_launch(("filesrc name=src location=" + c.quoted + " ! fakesink").c_str(), &err);
    // The message is evaluated only when the check fails, so a null err is not followed.
    ASSERT_EQ(err, nullptr) << c.in << ": " << err->message;
    ASSERT_NE(p, nullptr);
    // Returns a reference of its own, which must be released separately from the pipeline's.
    GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
    ASSERT_NE(src, nullptr);
    gchar* loc = nullptr;
    g_object_get(src, "location", &loc, nullptr);
    EXPECT_EQ(std::string(loc ? loc : ""), c.in);
    g_free(loc);
    // filesrc and fakesink make two; a value that broke out of its quotes could add a third.
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(p)), 2) << c.in;
    gst_object_unref(src);
    gst_object_unref(p);
  }
}

}  // namespace
}  // namespace tvl::gstmedia
