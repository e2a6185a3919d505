/*
 * Ties the model structs to their table columns and JSON names, and stores key-value rows. Each
 * Def builds its table description on the first call and then returns the same object; SpaceTables
 * collects these descriptions in one list. The ToJson methods start from the columns in Def and
 * add members that are not stored in the table. UpsertKV writes its own SQL, and its conflict
 * target depends on the unique index declared in KV::Def.
 */
#include "core/internal/model/model.h"

#include "common/db/crud.h"

namespace tvl::core::model {

using namespace tvl::db;

namespace {
// id, created_at (indexed), updated_at: the history tables' header.
template <class T>
Table<T>& HistoryHeader(Table<T>& t) {
  // created_at is indexed and updated_at is not; apart from that and their names the two differ
  // only in which automatic time flag is set.
  ColDecl created = BigInt().NotNull().Index().Json("createdAt");
  created.auto_create_time = true;
  ColDecl updated = BigInt().NotNull().Json("updatedAt");
  updated.auto_update_time = true;
  // The columns are added to the caller's table and that same table is returned, so the caller can
  // go on chaining its own.
  return t.Col("id", &Model::ID, Typed("bigserial", "integer").PrimaryKey().AutoIncrement().Json("id"))
      .Col("created_at", &Model::CreatedAt, created)
      .Col("updated_at", &Model::UpdatedAt, updated);
}
}  // namespace

const Table<FileUploadHistory>& FileUploadHistory::Def() {
  // A local static is initialised once, even when several threads make the first call together.
  // The lambda is there because HistoryHeader needs a table it can change, while the finished one
  // is const.
  static const Table<FileUploadHistory> t = [] {
    Table<FileUploadHistory> t{std::string(kTableFileUploadHistory)};
    // The JSON name of owner_username is "username", so it does not follow the column name here.
    HistoryHeader(t)
        .Col("filename", &FileUploadHistory::Filename, Varchar(255).NotNull().Default("''").Json("filename"))
        .Col("ufi", &FileUploadHistory::UFI, Varchar(4096).NotNull().Default("''").Json("ufi"))
        .Col("owner_username", &FileUploadHistory::OwnerUsername, Varchar(30).NotNull().Default("''").Json("username"));
    return t;
  }();
  return t;
}

const Table<FileDownloadHistory>& FileDownloadHistory::Def() {
  static const Table<FileDownloadHistory> t = [] {
    Table<FileDownloadHistory> t{std::string(kTableFileDownloadHistory)};
    // filename, ufi and owner_username are declared exactly as in the upload table; a new width or
    // JSON name there has to be repeated here if the two are to stay alike.
    HistoryHeader(t)
        .Col("download_by", &FileDownloadHistory::DownloadBy, Varchar(30).NotNull().Default("''").Json("downloadBy"))
        .Col("download_comment", &FileDownloadHistory::DownloadComment, Varchar(255).NotNull().Default("''").Json("downloadComment"))
        .Col("filename", &FileDownloadHistory::Filename, Varchar(255).NotNull().Default("''").Json("filename"))
        .Col("ufi", &FileDownloadHistory::UFI, Varchar(4096).NotNull().Default("''").Json("ufi"))
        .Col("owner_username", &FileDownloadHistory::OwnerUsername, Varchar(30).NotNull().Default("''").Json("username"));
    return t;
  }();
  return t;
}

// The id, created_at and updated_at columns that UpsertKV relies on are not listed here; they come
// in through WithModel.
const Table<KV>& KV::Def() {
  // The triple is unique: the store keeps one row per key, and concurrent first
  // writes of one key meet at this index instead of leaving two rows.
  static const Table<KV> t = Table<KV>(std::string(kTableKV))
      .WithModel()
      .Col("app_code", &KV::AppCode, Varchar(255).InUnique("kv", 1).Json("appCode"))
      .Col("key_type", &KV::Type, Varchar(255).InUnique("kv", 2).Json("type"))
      .Col("k", &KV::Key, Varchar(255).InUnique("kv", 3).Json("key"))
      .Col("v", &KV::Value, Text().Json("value"));
  return t;
}

// Inserts or updates in a single statement, so there is no gap between looking for the row and
// writing it. Say a row was created at 1000 and is written again at 5000 with CreatedAt 0: 5000 is
// sent for both times, the conflict branch replaces only v and updated_at, and RETURNING brings
// back 1000, which ends up in kv.
Status UpsertKV(Handle& h, KV& kv) {
  int64_t now = NowMillis();
  if (kv.CreatedAt == 0) kv.CreatedAt = now;
  kv.UpdatedAt = now;
  // The table and column names are spelled out by hand and must match KV::Def and kTableKV. The
  // values are bound by position, so their order has to follow the column list; a missing Value is
  // stored as NULL.
  auto rows = h.Query(
      "INSERT INTO \"tarve_kv\" (\"created_at\",\"updated_at\",\"app_code\",\"key_type\",\"k\",\"v\") "
      "VALUES (?,?,?,?,?,?) ON CONFLICT (\"app_code\",\"key_type\",\"k\") "
      "DO UPDATE SET \"v\" = EXCLUDED.\"v\", \"updated_at\" = EXCLUDED.\"updated_at\" RETURNING \"id\", \"created_at\"",
      {kv.CreatedAt, kv.UpdatedAt, kv.AppCode, kv.Type, kv.Key,
       kv.Value ? Value(*kv.Value) : Value(nullptr)});
  // On failure the error is passed up, and kv keeps the times set above although its ID was not
  // filled in.
  if (!rows) return Err(rows.error());
  if (!rows->Empty()) {
    kv.ID = static_cast<uint64_t>(rows->Int(0, 0));
    kv.CreatedAt = rows->Int(0, 1);
  }
  return Ok();
}

// nlohmann finds to_json through the namespace of its argument, so these overloads must stay in
// the namespace of the types they convert.
void to_json(nlohmann::json& j, const UFIDownload& v) {
  j = {{"ufi", v.UFI}, {"fileInfo", v.FileInfo}, {"downloads", v.DownloadTimes}};
}

void to_json(nlohmann::json& j, const UFIDownloadListRes& v) {
  j = {{"page", v.Page},           {"pageSize", v.PageSize},     {"total", v.Total},
       {"hasMore", v.HasMore},     {"nextMarker", v.NextMarker}, {"data", v.Data}};
}

const Table<ShareCode>& ShareCode::Def() {
  // This table does without WithModel and declares its own id and times. create_time has no
  // automatic time flag here, unlike created_at in the history tables. The index on code is not a
  // unique one, so the database accepts the same code twice.
  static const Table<ShareCode> t = Table<ShareCode>(std::string(kTableShareCode))
      .Col("id", &ShareCode::Id, Typed("bigserial", "integer").PrimaryKey().AutoIncrement().Json("id"))
      .Col("code", &ShareCode::Code, Varchar(50).Index().Json("code"))
      .Col("enable_verify_code", &ShareCode::EnableVerifyCode, Bool().Json("enableVerifyCode"))
      .Col("verify_code", &ShareCode::VerifyCode, Varchar(255).Json("verifyCode"))
      .Col("create_time", &ShareCode::CreateTime, BigInt().Json("createTime"))
      .Col("expire_at", &ShareCode::ExpireAt, BigInt().Json("expireAt"))
      .Col("duration", &ShareCode::Duration, BigInt().Json("duration"))
      .Col("views", &ShareCode::Views, BigInt().Default("0").Json("views"))
      .Col("ufis", &ShareCode::UFIs, Text().Json("ufis"));
  return t;
}

nlohmann::json ShareCode::ToJson() const {
  // The stored text column "ufis" stays in the result, next to the two lists added below.
  nlohmann::json j = Def().ToJson(*this);
  j["ufisArr"] = UFIEntities;
  j["ufiDownloads"] = UFIDownloads;
  return j;
}

const Table<MessageSessionEntity>& MessageSessionEntity::Def() {
  // reply_to_uuid holds the uuid of another message but is called "replyToId" in JSON. An empty
  // string, the default, takes the place of NULL.
  static const Table<MessageSessionEntity> t = Table<MessageSessionEntity>(std::string(kTableMsgSessionEntities))
      .WithModel()
      .Col("message_type", &MessageSessionEntity::MessageType, SmallInt().NotNull().Default("1").Json("messageType"))
      .Col("is_sender", &MessageSessionEntity::IsSender, Bool().NotNull().Default("false").Json("isSender"))
      .Col("session_id", &MessageSessionEntity::SessionId, Varchar(50).NotNull().Default("''").Index().Json("sessionId"))
      .Col("uuid", &MessageSessionEntity::UUID, Varchar(50).NotNull().Default("''").Index().Json("uuid"))
      .Col("from_username", &MessageSessionEntity::FromUsername, Varchar(50).Json("fromUsername"))
      .Col("content", &MessageSessionEntity::Content, Text().Json("content"))
      .Col("reply_to_uuid", &MessageSessionEntity::ReplyToUUID, Varchar(50).NotNull().Default("''").Index().Json("replyToId"));
  return t;
}

nlohmann::json MessageSessionEntity::ToJson() const {
  nlohmann::json j = Def().ToJson(*this);
  // A missing entity gives JSON null, so the key is present either way. A set one is written with
  // its own reply inside: if A answers B and B answers C, the result is nested three deep, so the
  // chain must end somewhere.
  j["replyToEntity"] = ReplyToEntity ? ReplyToEntity->ToJson() : nlohmann::json();
  j["messageTypeExt"] = MessageTypeExt;
  return j;
}

const Table<MessageSession>& MessageSession::Def() {
  // Among the columns listed here, enable is the one declared without a Json name.
  static const Table<MessageSession> t = Table<MessageSession>(std::string(kTableMsgSession))
      .WithModel()
      .Col("session_id", &MessageSession::SessionId, Varchar(50).NotNull().Default("''").Index().Json("sessionId"))
      .Col("with_robot", &MessageSession::WithRobot, Bool().NotNull().Default("false").Json("withRobot"))
      .Col("robot_code", &MessageSession::RobotCode, Varchar(50).NotNull().Default("''").Json("robotCode"))
      .Col("robot_desc", &MessageSession::RobotDesc, Varchar(255).NotNull().Default("''").Json("robotDesc"))
      .Col("app_code", &MessageSession::AppCode, Varchar(50).NotNull().Default("''").Index().Json("appCode"))
      .WithOwner()
      .Col("enable", &MessageSession::Enable, Bool().NotNull().Default("false"))
      .Col("latest_msg_time", &MessageSession::LatestMsgTime, BigInt().NotNull().Default("0").Index().Json("latestMsgTime"));
  return t;
}

nlohmann::json MessageSession::ToJson() const {
  nlohmann::json j = Def().ToJson(*this);
  // The key is written as null for a session without a latest message. The avatar keys below end
  // in "Path" although the members hold URIs.
  j["latestMsgEntity"] = LatestMsgEntity ? LatestMsgEntity->ToJson() : nlohmann::json();
  j["selfAvatarPath"] = SelfAvatarURI;
  j["otherAvatarPath"] = OtherAvatarURI;
  return j;
}

const Table<AppScanConfig>& AppScanConfig::Def() {
  // scan_pufi, trigger_event_type and last_scan_timestamp are NOT NULL without a default, so an
  // insert has to supply them; payload may stay empty.
  static const Table<AppScanConfig> t = Table<AppScanConfig>(std::string(kTableAppScanConfig))
      .WithModel()
      .Col("app_code", &AppScanConfig::AppCode, Varchar(255).Index().Json("appCode"))
      .Col("storage_type", &AppScanConfig::StorageType, Varchar(255).NotNull().Default("''").Index().Json("storageType"))
      .Col("scan_pufi", &AppScanConfig::ScanPUFI, Varchar(4096).NotNull().Json("scanPUFI"))
      .Col("payload", &AppScanConfig::Payload, Jsonb().Json("payload"))
      .Col("trigger_event_type", &AppScanConfig::TriggerEventType, SmallInt().NotNull().Json("triggerEventType"))
      .Col("last_scan_timestamp", &AppScanConfig::LastScanTimestamp, BigInt().NotNull().Json("lastScanTimestamp"));
  return t;
}

const Table<AppScanHistory>& AppScanHistory::Def() {
  // app_scan_config_id is a plain indexed number with no foreign key declared here, so this
  // definition does not tie a history row to an existing configuration.
  static const Table<AppScanHistory> t = Table<AppScanHistory>(std::string(kTableAppScanHistory))
      .WithModel()
      .Col("app_scan_config_id", &AppScanHistory::AppScanConfigID, BigInt().Index().Json("appScanConfigID"))
      .Col("trigger_mode", &AppScanHistory::TriggerMode, SmallInt().NotNull().Json("triggerMode"))
      .Col("payload", &AppScanHistory::Payload, Jsonb().Json("payload"))
      .Col("status", &AppScanHistory::Status, SmallInt().NotNull().Default("1").Json("status"))
      .Col("err_msg", &AppScanHistory::ErrMsg, Text().Json("errMsg"))
      .Col("last_scan_timestamp", &AppScanHistory::LastScanTimestamp, BigInt().NotNull().Json("lastScanTimestamp"));
  return t;
}

// The first Def() gives the typed table and the second its TableDef, which lets tables of
// different models share one list. The pointers lead into function statics and stay valid until
// the program ends. A new model has to be added here by hand.
std::vector<const TableDef*> SpaceTables() {
  return {&FileUploadHistory::Def().Def(), &FileDownloadHistory::Def().Def(), &KV::Def().Def(),
          &ShareCode::Def().Def(),         &MessageSession::Def().Def(),      &MessageSessionEntity::Def().Def(),
          &AppScanConfig::Def().Def(),     &AppScanHistory::Def().Def()};
}

}  // namespace tvl::core::model
