// The records of the short-video app, one table each in every space's schema:
//   "faas_clipfeed"            one indexed video (ClipFeed)
//   "faas_clipfeed_type"       one named group of videos (ClipFeedType)
//   "faas_clipfeed_type_bind"  one video in one type, by UFI (ClipFeedTypeBind)
// Each begins with the common head (id, created_at, updated_at in milliseconds; both
// times are set on insert and again on every update).
//
//   nlohmann::json j = ClipFeed{...};      // "id","createdAt","updatedAt","ufi","name",
//                                          // "duration","bitRate","videoTypes" (null)
//
// Plain values; the field tables are immutable and shared by all threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/table.h"

namespace tvl::clipfeed::model {

inline constexpr std::string_view kClipFeedTable = "faas_clipfeed";
inline constexpr std::string_view kClipFeedTypeTable = "faas_clipfeed_type";
inline constexpr std::string_view kClipFeedTypeBindTable = "faas_clipfeed_type_bind";

struct ClipFeed : db::Model {
  std::string UFI;
  std::string Name;  // column "filename": the last element of the UFI's path when the row was made
  std::string Duration;
  std::string BitRate;
  static const db::Table<ClipFeed>& Def();
};
// The stored columns and "videoTypes": null (the list of types is never filled).
void to_json(nlohmann::json& j, const ClipFeed& c);

struct ClipFeedType : db::Model {
  std::string Name;
  static const db::Table<ClipFeedType>& Def();
};
void to_json(nlohmann::json& j, const ClipFeedType& t);

struct ClipFeedTypeBind : db::Model {
  std::string UFI;
  int64_t TypeID = 0;
  static const db::Table<ClipFeedTypeBind>& Def();
};
void to_json(nlohmann::json& j, const ClipFeedTypeBind& b);

// The last element of a UFI's path ("/ufi/pool-raw/syspool/a/b.mp4" -> "b.mp4"); the
// whole text when it has no "/".
std::string NameOfUFI(std::string_view ufi);

}  // namespace tvl::clipfeed::model
