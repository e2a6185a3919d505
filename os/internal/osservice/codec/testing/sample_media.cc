/*
 * Generates small test videos with ffmpeg from synthetic pictures and tones, so no media files
 * need to be stored. MakeSampleMedia fills a given folder, first with the directly encoded clips
 * and then with the rotated and broken ones, which are derived from the first clip.
 * SharedSampleMedia wraps it for several processes: it builds in a private folder, marks that as
 * complete and renames it into the shared place.
 */
#include "os/internal/osservice/codec/testing/sample_media.h"

#include <stdlib.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/sutils/cmd.h"

namespace tvl::osservice::codec::testing {

namespace {

namespace fs = std::filesystem;

// Puts the common flags before the caller's: "-y" overwrites an existing output without asking,
// and "-nostdin" keeps ffmpeg from reading the terminal. A run is limited to 60 seconds.
Status FFmpeg(std::vector<std::string> args) {
  std::vector<std::string> all{"-v", "error", "-y", "-nostdin"};
  all.insert(all.end(), args.begin(), args.end());
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("ffmpeg", std::move(all)), std::chrono::seconds(60)));
}

// Video("1280x720", 2) gives "testsrc2=size=1280x720:rate=15:duration=2", which is 30 frames.
std::vector<std::string> Video(const std::string& size, int seconds) {
  return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=15:duration=" + std::to_string(seconds)};
}
std::vector<std::string> Tone(int hz, int seconds) {
  return {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(hz) + ":duration=" + std::to_string(seconds)};
}
std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<std::string> kH264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

// A copy of `src` whose media data (everything after the "mdat" box type) is zeroed.
Status ZeroMediaData(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = data.find("mdat");
  if (at == std::string::npos) return Err("no mdat box in " + src.string());
  // The four letters of the box type stay: with "mdat" found at offset 100, zeroing starts at 104
  // and runs to the end of the file. Whatever must stay readable therefore has to come before this
  // box.
  for (size_t i = at + 4; i < data.size(); ++i) data[i] = 0;
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  out << data;
  return out ? Ok() : Err("cannot write " + dst.string());
}

}  // namespace

Result<std::string> MakeSampleMedia(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto p = [&](const char* name) { return (fs::path(dir) / name).string(); };
  struct Clip {
    const char* name;
    std::vector<std::string> args;
  };
  // The subtitle file has to exist before the loop runs, because the Matroska clip takes it as its
  // third input.
  const std::string srt = p("subtitle.srt");
  {
    std::ofstream s(srt);
    s << "1\n00:00:00,000 --> 00:00:00,900\nhello\n";
  }
  // Clips with several audio tracks or a subtitle name their streams with "-map", since ffmpeg by
  // default picks just one stream of a kind.
  const std::vector<Clip> clips{
      {kClipMp4, Cat({Video("1280x720", 2), Tone(440, 2), kH264, {"-c:a", "aac", "-shortest", p(kClipMp4)}})},
      {kTwoAudioMp4, Cat({Video("1280x720", 1), Tone(440, 1), Tone(880, 1), {"-map", "0:v", "-map", "1:a", "-map", "2:a"},
                          kH264, {"-c:a", "aac", "-metadata:s:a:1", "language=deu", p(kTwoAudioMp4)}})},
      {kClipMkv, Cat({Video("1280x720", 1), Tone(440, 1), {"-i", srt, "-map", "0:v", "-map", "1:a", "-map", "2:s"}, kH264,
                      {"-c:a", "aac", "-c:s", "srt", "-metadata:s:s:0", "language=eng", p(kClipMkv)}})},
      {kClipTs, Cat({Video("1280x720", 1), Tone(440, 1), kH264, {"-c:a", "aac", p(kClipTs)}})},
      {kClipFlv, Cat({Video("1280x720", 1), Tone(440, 1), kH264, {"-c:a", "aac", p(kClipFlv)}})},
      {kClipAvi, Cat({Video("1280x720", 1), Tone(440, 1), {"-c:v", "mpeg4", "-c:a", "pcm_s16le", p(kClipAvi)}})},
      {kPortraitMp4, Cat({Video("720x1280", 1), Tone(440, 1), kH264, {"-c:a", "aac", p(kPortraitMp4)}})},
      {kSmallMp4, Cat({Video("320x240", 1), Tone(440, 1), kH264, {"-c:a", "aac", p(kSmallMp4)}})},
      {kClipNut, Cat({Video("1280x720", 1), {"-c:v", "mpeg4", p(kClipNut)}})},
  };
  for (const auto& c : clips) {
    // A clip that is already there is kept, so a repeated call on the same folder makes only what
    // is absent.
    if (fs::exists(p(c.name), ec)) continue;
    if (auto st = FFmpeg(c.args); !st) return Err(std::string(c.name) + ": " + st.error().Text());
  }
  if (!fs::exists(p(kRotatedMp4), ec)) {
    // The "rotate" tag of 270 is written as a display matrix of -90 degrees.
    if (auto st = FFmpeg({"-i", p(kClipMp4), "-c", "copy", "-t", "1", "-metadata:s:v:0", "rotate=270", p(kRotatedMp4)});
        !st) {
      return Err(std::string(kRotatedMp4) + ": " + st.error().Text());
    }
  }
  if (!fs::exists(p(kBrokenMp4), ec)) {
    const std::string front = p("faststart.mp4");
    // "+faststart" moves the index in front of the media data. Zeroing then leaves the index
    // whole, so the file still describes its streams but holds no decodable frames.
    if (auto st = FFmpeg({"-i", p(kClipMp4), "-c", "copy", "-movflags", "+faststart", front}); !st) {
      return Err(std::string(kBrokenMp4) + ": " + st.error().Text());
    }
    if (auto st = ZeroMediaData(front, p(kBrokenMp4)); !st) return std::unexpected(st.error());
    fs::remove(front, ec);
  }
  return dir;
}

Result<std::string> SharedSampleMedia() {
  // A new version of the clips gets a new folder name.
  const std::string dir = (fs::temp_directory_path() / "tvl-sample-media-v1").string();
  const std::string marker = dir + "/.complete";
  std::error_code ec;
  if (fs::exists(marker, ec)) return dir;
  std::string tmpl = (fs::temp_directory_path() / "tvl-sample-media-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return Err("mkdtemp failed");
  auto made = MakeSampleMedia(tmpl);
  // The marker is written before the rename, so the shared folder appears under its final name
  // with the marker already inside. Both folders lie in the same temporary directory, which lets a
  // plain rename do this in one step; it fails if a non-empty folder is already there.
  if (made) std::ofstream(tmpl + "/.complete") << "1";
  // Another process may have put its folder in place first: then this one goes.
  if (!made || ::rename(tmpl.c_str(), dir.c_str()) != 0) fs::remove_all(tmpl, ec);
  if (!made) return made;
  // After a lost race this accepts the other process's folder, provided it carries the marker. A
  // rename that failed for another reason ends here as an error.
  if (!fs::exists(marker, ec)) return Err("sample media folder " + dir + " is incomplete");
  return dir;
}

}  // namespace tvl::osservice::codec::testing
