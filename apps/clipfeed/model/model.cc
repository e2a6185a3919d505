/*
 * Maps the app's three records to their tables and to JSON. Each Def() builds its field table
 * once, on first use, and the to_json functions write a record through that same table, so a
 * column added there also reaches the JSON.
 */
#include "apps/clipfeed/model/model.h"

namespace tvl::clipfeed::model {

namespace {
// Shared by the video and binding tables, so both store a UFI with the same length, default and
// index.
db::ColDecl UFIColumn() { return db::Varchar(4096).NotNull().Default("''").Index().Comment("文件").Json("ufi"); }
}  // namespace

const db::Table<ClipFeed>& ClipFeed::Def() {
  using namespace tvl::db;
  // Column and JSON names differ in places: "filename" is sent as "name" and "bit_rate" as
  // "bitRate".
  static const Table<ClipFeed> t = Table<ClipFeed>(std::string(kClipFeedTable))
                                       .WithModel()
                                       .Col("ufi", &ClipFeed::UFI, UFIColumn())
                                       .Col("filename", &ClipFeed::Name, Varchar(255).Comment("视频名").Json("name"))
                                       .Col("duration", &ClipFeed::Duration, Varchar(64).Comment("时长").Json("duration"))
                                       .Col("bit_rate", &ClipFeed::BitRate, Varchar(64).Comment("比特率").Json("bitRate"));
  return t;
}

const db::Table<ClipFeedType>& ClipFeedType::Def() {
  using namespace tvl::db;
  static const Table<ClipFeedType> t = Table<ClipFeedType>(std::string(kClipFeedTypeTable))
                                           .WithModel()
                                           .Col("name", &ClipFeedType::Name, Varchar(255).Comment("分类名").Json("name"));
  return t;
}

const db::Table<ClipFeedTypeBind>& ClipFeedTypeBind::Def() {
  using namespace tvl::db;
  static const Table<ClipFeedTypeBind> t =
      Table<ClipFeedTypeBind>(std::string(kClipFeedTypeBindTable))
          .WithModel()
          .Col("ufi", &ClipFeedTypeBind::UFI, UFIColumn())
          .Col("type_id", &ClipFeedTypeBind::TypeID, BigInt().Comment("type id").Json("typeId"));
  return t;
}

void to_json(nlohmann::json& j, const ClipFeed& c) {
  j = ClipFeed::Def().ToJson(c);
  // Has to follow the assignment above, which replaces the whole object.
  j["videoTypes"] = nullptr;
}
void to_json(nlohmann::json& j, const ClipFeedType& t) { j = ClipFeedType::Def().ToJson(t); }
void to_json(nlohmann::json& j, const ClipFeedTypeBind& b) { j = ClipFeedTypeBind::Def().ToJson(b); }

std::string NameOfUFI(std::string_view ufi) {
  // For "/dir/b.mp4" the last slash is at 4 and the name starts at 5; a UFI ending in a slash
  // gives an empty name.
  auto slash = ufi.rfind('/');
  return std::string(slash == std::string_view::npos ? ufi : ufi.substr(slash + 1));
}

}  // namespace tvl::clipfeed::model
