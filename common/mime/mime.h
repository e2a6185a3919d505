// Media groups of MIME types, by which users filter file lists and apps subscribe to
// file events. The tables are built once and never change; thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::mime {

// Media-group texts.
using MediaType = std::string;
inline constexpr std::string_view kAll = "all";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kCompress = "compress";
inline constexpr std::string_view kImageVideo = "image-video";
inline constexpr std::string_view kDoc = "doc";
inline constexpr std::string_view kBT = "bt";
inline constexpr std::string_view kEbook = "ebook";
inline constexpr std::string_view kSoftware = "software";

// One group: its top-level types and its subtypes (empty: every subtype).
struct Mimes {
  std::vector<std::string> MimeGroups;
  std::set<std::string, std::less<>> MimeDetails;
};

// The 11 groups by name.
const std::map<std::string, Mimes, std::less<>>& MimeTable();

// "all" followed by every group that admits the type ("image/png" -> all, image,
// image-video). Subtypes match exactly, case included; parameters stay part of the
// subtype. Empty text -> ["all"]. A text without "/" has an empty subtype, so only the
// groups that admit every subtype of that top-level type follow "all". Treat the
// result as a set.
std::vector<std::string> MimeToMediaType(std::string_view mime_type);

}  // namespace tvl::mime
