// The core server's tables in every space schema ("tarve_" owner "_" namespace).
//
// Each record lists its columns once in Def(); the core's pool creates the tables from
// these definitions and callers read and write rows through tvl::db:
//
//   pool.Exec(ugn, [&](tvl::db::Handle& h) -> tvl::Status {
//     model::KV kv{.AppCode = "notes", .Type = "cfg", .Key = "theme", .Value = "\"dark\""};
//     return model::UpsertKV(h, kv);   // one row per (app code, key type, key)
//   });
//
// Tables are immutable once built and may be shared by all threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/table.h"
#include "common/osentity/owner_triple.h"

namespace tvl::core::model {

inline constexpr std::string_view kTableFileUploadHistory = "tarve_file_upload_history";
inline constexpr std::string_view kTableFileDownloadHistory = "tarve_file_download_history";
inline constexpr std::string_view kTableKV = "tarve_kv";
inline constexpr std::string_view kTableShareCode = "tarve_share_code";
inline constexpr std::string_view kTableMsgSession = "tarve_msg_session";
inline constexpr std::string_view kTableMsgSessionEntities = "tarve_msg_session_entities";
inline constexpr std::string_view kTableAppScanConfig = "tarve_app_scan_config";
inline constexpr std::string_view kTableAppScanHistory = "tarve_app_scan_history";

using MessageType = int16_t;       // 1 = text
using TriggerEventType = int16_t;  // 1 scan-event handler, 2 rsync handler
using TriggerMode = int16_t;       // 1 started through the scanner-trigger route
using TriggerStatus = int16_t;     // 1 running, 2 done, 3 failed

struct FileUploadHistory : db::Model {
  std::string Filename;
  std::string UFI;
  std::string OwnerUsername;
  static std::string_view TableName() { return kTableFileUploadHistory; }
  static const db::Table<FileUploadHistory>& Def();
};

struct FileDownloadHistory : db::Model {
  std::string DownloadBy;
  std::string DownloadComment;
  std::string Filename;
  std::string UFI;
  std::string OwnerUsername;
  static std::string_view TableName() { return kTableFileDownloadHistory; }
  static const db::Table<FileDownloadHistory>& Def();
};

// One value of the key-value store; the same table lives in the system schema.
struct KV : db::Model {
  std::string AppCode;
  std::string Type;
  std::string Key;
  std::optional<std::string> Value;  // the stored JSON text
  static std::string_view TableName() { return kTableKV; }
  static const db::Table<KV>& Def();
};

// Writes kv as the one row of its (app code, key type, key): inserts it, or updates
// the value and update time of the row that holds the triple. Safe against
// concurrent first writes of the same key.
Status UpsertKV(db::Handle& h, KV& kv);

// One shared file in a share listing.
struct UFIDownload {
  std::string UFI;
  nlohmann::json FileInfo;
  int64_t DownloadTimes = 0;
};
void to_json(nlohmann::json& j, const UFIDownload& v);

struct UFIDownloadListRes {
  int Page = 0;
  int PageSize = 0;
  int64_t Total = 0;
  bool HasMore = false;
  std::string NextMarker;
  std::vector<UFIDownload> Data;
};
void to_json(nlohmann::json& j, const UFIDownloadListRes& v);

struct ShareCode {
  int64_t Id = 0;
  std::optional<std::string> Code;
  std::optional<bool> EnableVerifyCode;
  std::optional<std::string> VerifyCode;
  std::optional<int64_t> CreateTime;
  std::optional<int64_t> ExpireAt;
  std::optional<int64_t> Duration;  // validity in ms
  int64_t Views = 0;
  std::optional<std::string> UFIs;  // JSON array of UFI texts
  // Not stored.
  std::vector<nlohmann::json> UFIEntities;
  std::vector<UFIDownload> UFIDownloads;
  static std::string_view TableName() { return kTableShareCode; }
  static const db::Table<ShareCode>& Def();
  // The row's JSON with "ufisArr" and "ufiDownloads".
  nlohmann::json ToJson() const;
};

struct MessageSessionEntity : db::Model {
  ::tvl::core::model::MessageType MessageType = 1;
  bool IsSender = false;
  std::string SessionId;
  std::string UUID;
  std::optional<std::string> FromUsername;
  std::optional<std::string> Content;
  std::string ReplyToUUID;
  // Not stored.
  std::shared_ptr<MessageSessionEntity> ReplyToEntity;
  nlohmann::json MessageTypeExt;
  static std::string_view TableName() { return kTableMsgSessionEntities; }
  static const db::Table<MessageSessionEntity>& Def();
  nlohmann::json ToJson() const;
};

struct MessageSession : db::Model, osentity::UserGroupNamespaceOrmExtend {
  std::string SessionId;
  bool WithRobot = false;
  std::string RobotCode;
  std::string RobotDesc;
  std::string AppCode;
  bool Enable = false;  // never sent
  int64_t LatestMsgTime = 0;
  // Not stored.
  std::optional<MessageSessionEntity> LatestMsgEntity;
  std::string SelfAvatarURI;
  std::string OtherAvatarURI;
  static std::string_view TableName() { return kTableMsgSession; }
  static const db::Table<MessageSession>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
  nlohmann::json ToJson() const;
};

struct AppScanConfig : db::Model {
  std::optional<std::string> AppCode;
  std::string StorageType;
  std::string ScanPUFI;
  std::optional<nlohmann::json> Payload;
  ::tvl::core::model::TriggerEventType TriggerEventType = 0;
  int64_t LastScanTimestamp = 0;
  static std::string_view TableName() { return kTableAppScanConfig; }
  static const db::Table<AppScanConfig>& Def();
};

struct AppScanHistory : db::Model {
  std::optional<int64_t> AppScanConfigID;
  ::tvl::core::model::TriggerMode TriggerMode = 0;
  std::optional<nlohmann::json> Payload;
  ::tvl::core::model::TriggerStatus Status = 1;
  std::optional<std::string> ErrMsg;
  int64_t LastScanTimestamp = 0;
  static std::string_view TableName() { return kTableAppScanHistory; }
  static const db::Table<AppScanHistory>& Def();
};

// The eight space tables in creation order.
std::vector<const db::TableDef*> SpaceTables();

}  // namespace tvl::core::model
