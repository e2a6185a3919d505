/*
 * Defines the tables of a space's database schema and puts them together into the lists used to
 * create or drop them. Each definition is built on first use in a function-local static, so later
 * calls share one object that lives until the program ends. The per-pool lists copy these shared
 * definitions and rename the copies, while the fixed per-space list points straight at them. Edge,
 * node and trash keep the same order in the name list and the table list, because the two are
 * matched by position.
 */
#include "os/internal/pkg/localmodel/usermodel.h"

namespace tvl::usermodel {

using namespace tvl::db;

// Each Col() ties a column name to a member pointer, a type and a JSON name. The SQL defaults
// repeat the initialisers of the struct, such as 1 for event_type and status, so a change to one
// needs the same change in the other.
const Table<AppEvent>& AppEvent::Def() {
  using T = AppEvent;
  // event_type and media_type form one index in that order, which serves a search by event type
  // alone or by both. priority is the one column listed here that may be NULL, to match its
  // std::optional member; an unset priority thus differs from 0.
  static const Table<T> t = Table<T>(std::string(kTableAppEvent))
      .WithModel()
      .Col("inode", &T::Inode, BigInt().NotNull().Default("0").Comment("inode").Json("inode"))
      .Col("src_ufi", &T::SrcUFI, Varchar(4096).NotNull().Default("''").Comment("src ufi").Json("srcUFI"))
      .Col("ufi", &T::UFI, Varchar(4096).NotNull().Default("''").Index().Comment("ufi").Json("ufi"))
      .Col("app_code", &T::AppCode, Varchar(255).NotNull().Default("''").Index().Comment("应用代码").Json("appCode"))
      .Col("event_type", &T::EventType, SmallInt().NotNull().Default("1").InIndex("event_media", 1).Comment("任务类型").Json("eventType"))
      .Col("media_type", &T::MediaType, Varchar(255).NotNull().Default("''").InIndex("event_media", 2).Comment("媒体类型").Json("mediaType"))
      .Col("description", &T::Description, Varchar(255).NotNull().Default("''").Comment("描述").Json("description"))
      .Col("event_code", &T::EventCode, Varchar(255).NotNull().Default("''").Comment("事件代码").Json("eventCode"))
      .Col("start_time", &T::StartTime, BigInt().NotNull().Default("0").Index().Comment("开始时间").Json("startTime"))
      .Col("finish_time", &T::FinishTime, BigInt().NotNull().Default("0").Comment("完成时间").Json("finishTime"))
      .Col("status", &T::Status, SmallInt().NotNull().Default("1").Index().Comment("任务状态").Json("status"))
      .Col("res_msg", &T::ResMsg, Varchar(255).NotNull().Default("''").Comment("任务返回信息").Json("resMsg"))
      .Col("priority", &T::Priority, SmallInt().Comment("优先级").Json("priority"))
      .Col("retry_times", &T::RetryTimes, Int().NotNull().Default("0").Comment("重试次数").Json("retryTimes"))
      .Col("with_avatar", &T::WithAvatar, Bool().NotNull().Default("false").Comment("事件是否通过替身处理").Json("withAvatar"));
  return t;
}

const Table<SyncTraceEntity>& SyncTraceEntity::Def() {
  using T = SyncTraceEntity;
  // space_id and inode together are unique: a second change to inode 42 in space 7 meets the
  // existing row, while inode 42 in space 8 gets its own. The key name comes from the shared
  // constant, so that an upsert can refer to the same index. inode has an index of its own as
  // well, since the unique one starts with space_id and does not help a search by inode alone.
  static const Table<T> t = Table<T>(std::string(kTableSyncTrace))
      .WithModel()
      .Col("space_id", &T::SpaceID, BigInt().NotNull().Default("0").Index().InUnique(std::string(kSyncTraceKey), 1).Comment("同步空间ID").Json("spaceId"))
      .Col("inode", &T::Inode, BigInt().NotNull().Default("0").Index().InUnique(std::string(kSyncTraceKey), 2).Comment("inode").Json("Inode"))
      .Col("ufi", &T::UFI, Varchar(4096).NotNull().Default("''").Comment("文件UFI").Json("ufi"))
      .Col("ssrid", &T::Ssrid, Varchar(128).NotNull().Default("''").Comment("单侧快速ID").Json("ssrid"))
      .Col("fcid", &T::Fcid, Varchar(128).NotNull().Default("''").Comment("文件内容ID").Json("fcid"))
      .Col("version", &T::Version, BigInt().NotNull().Default("1").Comment("文件版本").Json("version"));
  return t;
}

const Table<SyncSpaceHistoryEntity>& SyncSpaceHistoryEntity::Def() {
  using T = SyncSpaceHistoryEntity;
  // No unique key is declared on these columns, so repeated changes to one name are kept as
  // separate rows. The one-byte type fields are stored as SmallInt because PostgreSQL has no
  // smaller integer type.
  static const Table<T> t = Table<T>(std::string(kTableSyncSpaceHistory))
      .WithModel()
      .Col("space_id", &T::SpaceID, BigInt().NotNull().Default("0").Index().Comment("同步空间ID").Json("spaceId"))
      .Col("name", &T::Name, Varchar(255).NotNull().Default("''").Comment("文件名称").Json("name"))
      .Col("file_type", &T::FileType, SmallInt().NotNull().Default("0").Comment("文件类型").Json("fileType"))
      .Col("change_type", &T::ChangeType, SmallInt().NotNull().Default("0").Comment("变动类型").Json("changeType"));
  return t;
}

// The record type belongs to osentity, so its table comes from a free function and not from a
// static Def() member.
const Table<osentity::TarveEdge>& EdgeDef() {
  using T = osentity::TarveEdge;
  // The unique key "ptn" covers parent, type and name, so one parent may hold the same name twice
  // if the types differ; its order also suits listing a parent's children with higher types first.
  // mime_group leads two indexes, one for narrowing by mime_detail and one for reading a group
  // newest first. The "C" collation on full_path sorts by bytes, which lets PostgreSQL use the
  // index for prefix searches whatever the locale.
  static const Table<T> t = Table<T>(std::string(osentity::kTableMetaEdge))
      .Col("id", &T::ID, Typed("bigserial", "integer").PrimaryKey().AutoIncrement().Comment("ID").Json("id"))
      .Col("inode", &T::Inode, BigInt().NotNull().Default("0").Index().Comment("inode").Json("Inode"))
      .Col("parent", &T::Parent, BigInt().NotNull().Default("0").InUnique("ptn", 1).Comment("父级inode").Json("Parent"))
      .Col("type", &T::Type, SmallInt().NotNull().Default("0").InUnique("ptn", 2, "DESC").Comment("文件类型").Json("Type"))
      .Col("name", &T::Name, Varchar(255).NotNull().Default("''").InUnique("ptn", 3).Comment("文件名称").Json("Name"))
      .Col("full_path", &T::FullPath, Varchar(4096).NotNull().Default("''").Index("COLLATE \"C\"").Comment("全路径").Json("FullPath"))
      .Col("parent_path", &T::ParentPath, Varchar(4096).NotNull().Default("''").Comment("父级路径").Json("ParentPath"))
      .Col("mime_group", &T::MimeGroup, Varchar(255).NotNull().Default("''").InIndex("mime", 1).InIndex("mime_mtime", 1).Comment("媒体组").Json("MimeGroup"))
      .Col("mime_detail", &T::MimeDetail, Varchar(255).NotNull().Default("''").InIndex("mime", 2).Comment("媒体具体类型").Json("MimeDetail"))
      .Col("other_mime", &T::OtherMime, Bool().NotNull().Default("false").Comment("是否是其他类型").Json("OtherMime"))
      .Col("ext", &T::Ext, Varchar(255).NotNull().Default("''").Index().Comment("文件后缀名,带点").Json("Ext"))
      .Col("atime", &T::Atime, BigInt().NotNull().Default("0").Comment("文件最近访问时间").Json("Atime"))
      .Col("mtime", &T::Mtime, BigInt().NotNull().Default("0").InIndex("mime_mtime", 2, "DESC").Comment("文件最近内容修改时间").Json("Mtime"))
      .Col("ctime", &T::Ctime, BigInt().NotNull().Default("0").Comment("文件最近权限和属性修改时间").Json("Ctime"))
      .Col("length", &T::Length, BigInt().NotNull().Default("0").Comment("文件大小").Json("Length"))
      .Col("has_avatar", &T::HasAvatar, Bool().NotNull().Default("false").Comment("是否有替身").Json("HasAvatar"))
      .Col("ignore", &T::Ignore, SmallInt().NotNull().Default("0").Comment("文件忽略状态").Json("Ignore"));
  return t;
}

const Table<osentity::TarveNode>& NodeDef() {
  using T = osentity::TarveNode;
  // The inode is the primary key without auto-increment, so the writer supplies it. There is one
  // node row per inode, whereas the edge table merely indexes its inode column, so several edges
  // can refer to one node.
  static const Table<T> t = Table<T>(std::string(osentity::kTableMetaNode))
      .Col("inode", &T::Inode, BigInt().NotNull().PrimaryKey().Comment("inode").Json("Inode"))
      .Col("hash1", &T::Hash1, Varchar(50).NotNull().Default("''").Index().Comment("快速hashv1").Json("Hash1"))
      .Col("hash2", &T::Hash2, Varchar(50).NotNull().Default("''").Index().Comment("快速hashv2").Json("Hash2"))
      .Col("hash3", &T::Hash3, Varchar(50).NotNull().Default("''").Index().Comment("full hash").Json("Hash3"))
      .Col("owner_username", &T::OwnerUsername, Varchar(30).NotNull().Default("''").Comment("文件所属用户").Json("OwnerUsername"));
  return t;
}

const Table<osentity::TarveTrash>& TrashDef() {
  using T = osentity::TarveTrash;
  using M = osentity::Model;
  // The three header columns are listed by hand through pointers to members of osentity::Model, in
  // place of WithModel(). The lambda lets the table be built in separate statements and still
  // initialise the static once. created_at and updated_at have no default, so an insert has to
  // supply both.
  static const Table<T> t = [] {
    Table<T> tt(std::string(osentity::kTableMetaTrash));
    tt.Col("id", &M::ID, Typed("bigserial", "integer").PrimaryKey().AutoIncrement().Comment("ID").Json("id"));
    tt.Col("created_at", &M::CreatedAt, BigInt().NotNull().Comment("创建时间").Json("createdAt"));
    tt.Col("updated_at", &M::UpdatedAt, BigInt().NotNull().Comment("更新时间").Json("updatedAt"));
    tt.Col("inode", &T::Inode, BigInt().NotNull().Default("0").Index().Comment("inode").Json("Inode"));
    tt.Col("last_full_path", &T::LastFullPath, Varchar(4096).NotNull().Default("''").Comment("文件删除前路径").Json("LastFullPath"));
    return tt;
  }();
  return t;
}

namespace {
std::string PoolTable(std::string_view base, std::string_view pool) {
  // The empty name and "syspool" mean the same pool and give the same tables, so a caller must not
  // treat them as two. Any other pool adds a suffix: "p2" turns tarve_meta_edge into
  // tarve_meta_edge_p2.
  if (pool.empty() || pool == "syspool") return std::string(base);
  return std::string(base) + "_" + std::string(pool);
}
}  // namespace

// PoolTables() matches these names to its definitions by index, so a new or moved entry has to
// change in both functions.
std::vector<std::string> PoolTableNames(std::string_view pool) {
  return {PoolTable(osentity::kTableMetaEdge, pool), PoolTable(osentity::kTableMetaNode, pool),
          PoolTable(osentity::kTableMetaTrash, pool)};
}

std::vector<TableDef> PoolTables(std::string_view pool) {
  auto names = PoolTableNames(pool);
  // The list holds copies, so the renaming below leaves the shared static definitions under their
  // base names; otherwise one pool's suffix would show up in the next pool's tables.
  std::vector<TableDef> out = {EdgeDef().Def(), NodeDef().Def(), TrashDef().Def()};
  for (size_t i = 0; i < out.size(); ++i) out[i].name = names[i];
  return out;
}

// The pointers refer to static definitions: the caller does not own them and they stay valid after
// the vector is gone. No copies are needed because these names do not depend on a pool.
std::vector<const TableDef*> SpaceTables() {
  return {&AppEvent::Def().Def(), &SyncTraceEntity::Def().Def(), &SyncSpaceHistoryEntity::Def().Def()};
}

}  // namespace tvl::usermodel
