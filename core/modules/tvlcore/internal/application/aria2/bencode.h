// The BitTorrent metainfo of a torrent file, decoded from its bencoded form with bounds
// on size, depth and item count, so a hostile file cannot exhaust memory or stack.
//
//   auto bt = aria2::ParseBTContent(bytes);   // error: not bencode, above a bound
//   nlohmann::json j = *bt;                   // {"announce","announceList",...,"info"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::core::aria2 {

// Largest torrent file read or decoded.
inline constexpr size_t kMaxTorrentBytes = 8u << 20;
// Deepest nesting of lists and dictionaries.
inline constexpr int kMaxBencodeDepth = 32;
// Most values in one file.
inline constexpr size_t kMaxBencodeItems = 1u << 20;

struct BitTorrentFile {
  std::vector<std::string> Path;
  int64_t Length = 0;
};

struct BitTorrentContent {
  std::string Announce;
  std::vector<std::vector<std::string>> AnnounceList;
  std::string CreatedBy;
  int64_t CreationDate = 0;
  std::string Comment;
  struct {
    std::string Name;
    int64_t Length = 0;
    std::vector<BitTorrentFile> Files;
  } Info;
};

void to_json(nlohmann::json& j, const BitTorrentContent& v);

// Decodes a torrent's metainfo; the first error ("ParseBTContent error: ..." is
// logged): input above kMaxTorrentBytes, malformed bencode, a dictionary that is not
// one at the top, nesting or items above their bounds, a known key of the wrong kind.
Result<BitTorrentContent> ParseBTContent(std::string_view data);

}  // namespace tvl::core::aria2
