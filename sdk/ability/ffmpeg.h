// The media probe: a video's properties as the OS service's codec routes read them
// with ffprobe (GET "/os/codec/ffmpeg/info" with the query "ufi" and the space).
//
//   auto info = app->Ability->ffmpeg->GetBasicInfo(ugn, ufi);
//   if (info) use(info->Duration, info->Size, info->BitRate);   // "12.345000", "1048576", "680000"
//
// Failures carry the OS service's "msg" (its translated probe failure, for a file it
// cannot probe or that does not exist) or the REST client's transport text. A success
// without probe data or without a format section gives empty texts. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::ability {

inline constexpr std::string_view kFFmpegInfoRoute = "/ffmpeg/info";

struct StreamTags {
  std::string Language, HandlerName, VendorID;
};

// One stream as ffprobe writes it (the keys the SDK reads).
struct Stream {
  int64_t Index = 0;
  std::string CodecName, CodecLongName, Profile, CodecType, CodecTagString, CodecTag;
  int64_t Width = 0, Height = 0, CodedWidth = 0, CodedHeight = 0, HasBFrames = 0, Level = 0, Refs = 0;
  std::string PixFmt, ID, RFrameRate, AvgFrameRate, TimeBase, StartTime, Duration, BitRate, NbFrames;
  int64_t StartPts = 0, DurationTs = 0, Channels = 0;
  std::string SampleFmt, SampleRate, ChannelLayout;
  StreamTags Tags;
};

struct FormatTags {
  std::string MajorBrand, MinorVersion, CompatibleBrands, Encoder, Description;
};

struct Format {
  int64_t NbStreams = 0, NbPrograms = 0, ProbeScore = 0;
  std::string FormatName, FormatLongName, StartTime, Duration, Size, BitRate;
  FormatTags Tags;
};

struct FFProbeInfo {
  std::vector<Stream> Streams;
  std::optional<Format> FormatInfo;  // "format"
};
void from_json(const nlohmann::json& j, FFProbeInfo& p);

// The three texts of the format section, as ffprobe writes them.
struct FFmpegBasicInfo {
  std::string Duration;  // "duration": seconds with decimals
  std::string Size;      // "size": bytes
  std::string BitRate;   // "bit_rate": bits per second
  bool operator==(const FFmpegBasicInfo&) const = default;
};
void to_json(nlohmann::json& j, const FFmpegBasicInfo& b);

class FFmpeg {
 public:
  // `gateway_addr`: the OS service's base URL followed by "/codec".
  explicit FFmpeg(std::string gateway_addr) : gateway_addr_(std::move(gateway_addr)) {}
  const std::string& GatewayAddr() const { return gateway_addr_; }

  Result<FFmpegBasicInfo> GetBasicInfo(const dto::UserGroupNamespace& ugn, const std::string& ufi) const;
  Result<FFProbeInfo> getInfo(const dto::UserGroupNamespace& ugn, const std::string& ufi) const;

 private:
  std::string gateway_addr_;
};

}  // namespace tvl::sdk::ability
