// The "alipan" storage: an Alipan account's default drive as a backend of the virtual
// file system, through the provider's open-platform REST API.
//
//   auto a = std::make_shared<alipan::Alipan>();   // always owned by a shared_ptr
//   a->Assemble(uuid, config);                      // a login (uuid "") or a stored mount
//   a->MkdirAll("/docs/2024", 0);
//   auto f = a->Open("/docs/a.mp4");                // nothing fetched before the first Read
//
// Every provider call goes through the core server's shared REST client to the host of
// "TVL_ALIPAN_API_HOST" with the bearer token of the account, read under the record's
// lock, so that a call never mixes an old and a renewed token. Provider answers with an
// error status are errors of the operation (never an empty folder, "not found" or a
// success). The tokens reach the mount-config file only sealed (StoredConfig).
//
// A token loop (started by Assemble on a background task, ended by Destroy) renews the
// access token every half of its lifetime and writes the renewed tokens back. Its
// clock is replaceable (SetClock), so that tests step through its periods.
//
// Thread-safe after Assemble; a file handle serves one caller at a time.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/file_meta.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/chunk.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/clock.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/link_stream.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/token_loop.h"

namespace tvl::stratafs::alipan {

using jsonrec::from_json;
using jsonrec::to_json;

inline constexpr std::string_view kStorageType = "alipan";
inline constexpr std::string_view kNoNickname = "未设置昵称";
inline constexpr std::string_view kDescKey = "message.fs.alipan_desc";

// Error texts.
inline constexpr std::string_view kErrQRCode = "获取授权二维码失败";
inline constexpr std::string_view kErrQRCodeStatus = "获取授权二维码状态失败";
inline constexpr std::string_view kErrCodeToken = "获取授权凭证失败";
inline constexpr std::string_view kErrRefresh = "授权凭证失败";
inline constexpr std::string_view kErrInfo = "获取信息失败";
inline constexpr std::string_view kErrNotFound = "未找到文件信息";
inline constexpr std::string_view kErrNoParent = "父级目录不存在";
inline constexpr std::string_view kErrMkdir = "创建目录失败";
inline constexpr std::string_view kErrPathIsFile = "路径被文件占用";
inline constexpr std::string_view kErrRemove = "删除失败";
inline constexpr std::string_view kErrTargetTaken = "目的路径已被占用";
inline constexpr std::string_view kErrRename = "重命名失败";
inline constexpr std::string_view kErrDownload = netdisk::kErrDownload;
inline constexpr std::string_view kErrVideo = "获取视频信息失败";
inline constexpr std::string_view kErrVideoMeta = "获取视频元数据失败";
inline constexpr std::string_view kErrList = "获取文件列表失败";
inline constexpr std::string_view kErrSearch = "搜索失败";
inline constexpr std::string_view kErrUploadPath = "上传路径错误";
inline constexpr std::string_view kErrNotAFile = "接口错误";
inline constexpr std::string_view kErrCreateFile = "创建文件失败";
inline constexpr std::string_view kErrUpload = "上传文件失败";
inline constexpr std::string_view kErrComplete = "完成上传失败";
// A provider answer with an error status: "<operation>: <status> <provider code>".
inline constexpr std::string_view kCodeNotFound = "NotFound";

// Part sizes of the multipart upload.
inline constexpr int64_t kSmallPart = int64_t{4} << 20;
inline constexpr int64_t kLargePart = int64_t{16} << 20;
inline constexpr int64_t kLargeFile = int64_t{4} << 30;
// A download window after a seek.
inline constexpr int64_t kWindow = int64_t{4} << 20;
// A link with less left than this is renewed before its next download.
inline constexpr int64_t kLinkMarginSeconds = 60;

// ---- Provider records ---------------------------------------------------------

struct AuthReq {
  std::string ClientID, ClientSecret;
  std::vector<std::string> Scopes;
  int Width = 0, Height = 0;
  std::string CodeChallenge, CodeChallengeMethod;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = AuthReq;
    return std::make_tuple(F("client_id", &T::ClientID), F("client_secret", &T::ClientSecret), F("scopes", &T::Scopes),
                           F("width", &T::Width), F("height", &T::Height), F("code_challenge", &T::CodeChallenge),
                           F("code_challenge_method", &T::CodeChallengeMethod));
  }
};

struct AuthResp {
  std::string QrCodeURL, Sid;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("qrCodeUrl", &AuthResp::QrCodeURL), F("sid", &AuthResp::Sid));
  }
};

struct QRCodeStatus {
  std::string Status, AuthCode;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("status", &QRCodeStatus::Status), F("authCode", &QRCodeStatus::AuthCode));
  }
};

struct ParseCodeToAccessTokenReq {
  std::string ClientID, ClientSecret, GrantType, Code, RefreshToken, CodeVerifier;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = ParseCodeToAccessTokenReq;
    return std::make_tuple(F("client_id", &T::ClientID), F("client_secret", &T::ClientSecret),
                           F("grant_type", &T::GrantType), F("code", &T::Code), F("refresh_token", &T::RefreshToken),
                           F("code_verifier", &T::CodeVerifier));
  }
};

struct AccessToken {
  std::string TokenType, Token, RefreshToken;
  int64_t ExpiresIn = 0;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = AccessToken;
    return std::make_tuple(F("token_type", &T::TokenType), F("access_token", &T::Token),
                           F("refresh_token", &T::RefreshToken), F("expires_in", &T::ExpiresIn));
  }
};

struct VipInfo {
  std::string Identity, Level, Expire;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("identity", &VipInfo::Identity), F("level", &VipInfo::Level),
                           F("expire", &VipInfo::Expire));
  }
};

struct UserInfo : VipInfo {
  std::string Id, Name, Avatar;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = UserInfo;
    return std::make_tuple(F("id", &T::Id), F("name", &T::Name), F("avatar", &T::Avatar), E<VipInfo>());
  }
};

struct DriveInfo {
  std::string UserID, Name, Avatar, DefaultDriveID, ResourceDriveID, BackupDriveID, FolderID;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = DriveInfo;
    return std::make_tuple(F("user_id", &T::UserID), F("name", &T::Name), F("avatar", &T::Avatar),
                           F("default_drive_id", &T::DefaultDriveID), F("resource_drive_id", &T::ResourceDriveID),
                           F("backup_drive_id", &T::BackupDriveID), F("folder_id", &T::FolderID));
  }
};

struct PersonalSpaceInfo {
  int64_t UsedSize = 0, TotalSize = 0;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("used_size", &PersonalSpaceInfo::UsedSize),
                           F("total_size", &PersonalSpaceInfo::TotalSize));
  }
};
struct SpaceInfo {
  PersonalSpaceInfo Personal;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("personal_space_info", &SpaceInfo::Personal));
  }
};

struct FileListItem {
  std::string DriveID, FileID, ParentFileID, Name;
  int64_t Size = 0;
  std::string FileExtension, ContentHash, Category, Type, Thumbnail, URL, CreatedAt, UpdatedAt;
  bool IsFolder() const { return Type == "folder"; }
  static auto JsonFields() {
    using namespace jsonrec;
    using T = FileListItem;
    return std::make_tuple(F("drive_id", &T::DriveID), F("file_id", &T::FileID),
                           F("parent_file_id", &T::ParentFileID), F("name", &T::Name), F("size", &T::Size),
                           F("file_extension", &T::FileExtension), F("content_hash", &T::ContentHash),
                           F("category", &T::Category), F("type", &T::Type), F("thumbnail", &T::Thumbnail),
                           F("url", &T::URL), F("created_at", &T::CreatedAt), F("updated_at", &T::UpdatedAt));
  }
};

struct FileListResponse {
  std::vector<FileListItem> Items;
  std::string NextMarker;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("items", &FileListResponse::Items), O("next_marker", &FileListResponse::NextMarker));
  }
};

struct DownloadLink {
  std::string URL, Expiration, Method;
  // True when the link has less than `seconds` left at `now_ms` (or its expiry does
  // not parse).
  bool IsLinkExpiringSoon(int64_t seconds, int64_t now_ms) const;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("url", &DownloadLink::URL), F("expiration", &DownloadLink::Expiration),
                           F("method", &DownloadLink::Method));
  }
};

struct UploadPartInfo {
  int64_t PartNumber = 0;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(O("part_number", &UploadPartInfo::PartNumber));
  }
};

struct UploadFileInfoReq {
  std::string DriveID, ParentFileID, Name, Type, CheckNameMode;
  std::vector<UploadPartInfo> PartInfoList;
  std::string PreHash;
  int64_t Size = 0;
  std::string LocalCreatedAt, LocalModifiedAt;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = UploadFileInfoReq;
    return std::make_tuple(F("drive_id", &T::DriveID), F("parent_file_id", &T::ParentFileID), F("name", &T::Name),
                           F("type", &T::Type), F("check_name_mode", &T::CheckNameMode),
                           O("part_info_list", &T::PartInfoList), O("pre_hash", &T::PreHash), O("size", &T::Size),
                           O("local_created_at", &T::LocalCreatedAt), O("local_modified_at", &T::LocalModifiedAt));
  }
};

struct PartInfoResp {
  int64_t PartNumber = 0;
  std::string UploadURL;
  int64_t PartSize = 0;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("part_number", &PartInfoResp::PartNumber), F("upload_url", &PartInfoResp::UploadURL),
                           F("part_size", &PartInfoResp::PartSize));
  }
};

struct UploadFileInfoResp {
  std::string DriveID, FileID, Status, ParentFileID, UploadID, FileName;
  bool Available = false, Exist = false, RapidUpload = false;
  std::vector<PartInfoResp> PartInfoList;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = UploadFileInfoResp;
    return std::make_tuple(F("drive_id", &T::DriveID), F("file_id", &T::FileID), F("status", &T::Status),
                           F("parent_file_id", &T::ParentFileID), O("upload_id", &T::UploadID),
                           F("file_name", &T::FileName), F("available", &T::Available), F("exist", &T::Exist),
                           F("rapid_upload", &T::RapidUpload), F("part_info_list", &T::PartInfoList));
  }
};

struct CompleteFileInfoResp {
  std::string DriveID, FileID, Name;
  int64_t Size = 0;
  std::string FileExtension, ContentHash, Category, Type, CreatedAt, UpdatedAt;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = CompleteFileInfoResp;
    return std::make_tuple(F("drive_id", &T::DriveID), F("file_id", &T::FileID), F("name", &T::Name),
                           F("size", &T::Size), F("file_extension", &T::FileExtension),
                           F("content_hash", &T::ContentHash), F("category", &T::Category), F("type", &T::Type),
                           F("created_at", &T::CreatedAt), F("updated_at", &T::UpdatedAt));
  }
};

struct LiveTranscodingTask {
  std::string TemplateID, Status, URL, Description;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = LiveTranscodingTask;
    return std::make_tuple(F("template_id", &T::TemplateID), F("status", &T::Status), F("url", &T::URL),
                           F("description", &T::Description));
  }
};
struct LiveTranscodingSubtitleTask {
  std::string Language, Status, URL;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = LiveTranscodingSubtitleTask;
    return std::make_tuple(F("language", &T::Language), F("status", &T::Status), F("url", &T::URL));
  }
};
struct VideoPreviewPlayInfo {
  std::string Category;
  std::vector<LiveTranscodingTask> Tasks;
  std::vector<LiveTranscodingSubtitleTask> SubtitleTasks;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = VideoPreviewPlayInfo;
    return std::make_tuple(F("category", &T::Category), F("live_transcoding_task_list", &T::Tasks),
                           F("live_transcoding_subtitle_task_list", &T::SubtitleTasks));
  }
};
struct VideoPreview {
  std::string DomainID, DriveID, FileID;
  VideoPreviewPlayInfo PlayInfo;
  std::string PlayCursor;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = VideoPreview;
    return std::make_tuple(F("domain_id", &T::DomainID), F("drive_id", &T::DriveID), F("file_id", &T::FileID),
                           F("video_preview_play_info", &T::PlayInfo), F("play_cursor", &T::PlayCursor));
  }
};
struct TranscodingTasksDTO {
  std::vector<LiveTranscodingTask> Tasks;
  std::vector<LiveTranscodingSubtitleTask> SubtitleTasks;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("transcoding_tasks", &TranscodingTasksDTO::Tasks),
                           F("transcoding_subtitle_tasks", &TranscodingTasksDTO::SubtitleTasks));
  }
};
struct PlayMetaTask {
  std::string TemplateID, Status;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("template_id", &PlayMetaTask::TemplateID), F("status", &PlayMetaTask::Status));
  }
};
struct VideoPreviewPlayMeta {
  std::string Category;
  std::vector<PlayMetaTask> Tasks;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(F("category", &VideoPreviewPlayMeta::Category),
                           F("live_transcoding_task_list", &VideoPreviewPlayMeta::Tasks));
  }
};
struct VideoPreviewMeta {
  std::string DomainID, DriveID, FileID;
  VideoPreviewPlayMeta PlayMeta;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = VideoPreviewMeta;
    return std::make_tuple(F("domain_id", &T::DomainID), F("drive_id", &T::DriveID), F("file_id", &T::FileID),
                           F("video_preview_play_meta", &T::PlayMeta));
  }
};

// ---- Time stamps ----------------------------------------------------------------

// "2006-01-02T15:04:05.000Z" (UTC) of milliseconds since the epoch.
std::string FormatStamp(int64_t ms);
// The milliseconds of such a stamp (fractions optional); nullopt when it does not parse.
std::optional<int64_t> ParseStamp(std::string_view s);
// The milliseconds of a stamp, -62135596800000 (year 1) when it does not parse.
int64_t StampMillis(std::string_view s);

// ---- Clock of the token loop ---------------------------------------------------

using Clock = netdisk::Clock;
// The clock of every token loop started from now on (empty: the system clock).
void SetClock(std::shared_ptr<Clock> c);
std::shared_ptr<Clock> CurrentClock();

// ---- Login side (package operations) ---------------------------------------------

// The QR code of a new authorisation. The argument is not used.
Result<AuthResp> GetVerifyQRCode(std::string_view unused = {});
Result<QRCodeStatus> GetVerifyQRCodeStatus(std::string_view sid);
// The tokens of a confirmed login's code. The first argument is not used.
Result<AccessToken> ParseCodeToAccessToken(std::string_view unused, std::string_view code);
Result<AccessToken> RefreshAccessToken(std::string_view code_verifier, std::string_view refresh_token);

// The part size of a copy of `size` bytes and the part count.
int64_t PartSize(int64_t size);
int64_t PartCount(int64_t size);

// ---- The backend ---------------------------------------------------------------

class Alipan : public fs::FS,
               public fs::StatFS,
               public fs::ReadDirInfoFS,
               public fs::ReadFileFS,
               public fs::ChunkFS,
               public fs::CopyFS,
               public fs::StoredConfigFS,
               public fs::TokenFS,
               public std::enable_shared_from_this<Alipan> {
 public:
  Alipan() = default;
  ~Alipan() override;

  // The record's JSON (the backend part of its mount configuration), tokens clear;
  // no "name" and no "avatar".
  nlohmann::json ToJSON() const;

  // FS
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
  Status Chmod(std::string_view, uint32_t) override { return Unsupported(); }
  Status Chtimes(std::string_view, int64_t, int64_t) override { return Unsupported(); }
  Result<fs::FilePtr> Create(std::string_view) override { return Unsupported(); }
  std::shared_ptr<fs::FSDescription> Description() override;
  Status Destroy() override;
  Status Mkdir(std::string_view path, uint32_t mode) override;
  Status MkdirAll(std::string_view path, uint32_t mode) override;
  std::string Name() override;
  Result<fs::FilePtr> Open(std::string_view path) override;
  Result<fs::FilePtr> OpenFile(std::string_view path, int flag, uint32_t mode) override;
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view path) override;
  Status Rename(std::string_view from, std::string_view to) override;

  // Capabilities
  Result<fs::TarveFileDetailInfoV2> Stat(std::string_view path) override;
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override;
  Result<std::string> ReadFile(std::string_view) override { return Unsupported(); }
  Result<std::string> StartChunker(fs::ChunkTask& t) override;
  Status UploadChunk(std::stop_token stop, fs::ChunkTask& t, const fs::Chunk& c, web::Context& body) override;
  Status ConcatChunks(std::stop_token stop, fs::ChunkTask& t) override;
  Status AbortChunker(fs::ChunkTask&) override { return Ok(); }
  Result<int64_t> Copy(fs::File& src, std::string_view dst, std::stop_token stop,
                       const fs::CopyProgress& progress) override;
  nlohmann::json StoredConfig() const override;
  Status TakeTokens(fs::FS& fresh) override;

  // Account queries.
  Result<UserInfo> GetUserInfo();
  Result<VipInfo> GetVipInfo();
  Result<DriveInfo> GetDriveInfo();
  Result<SpaceInfo> GetSpaceInfo();

  // The item of a path ("/" an empty item). Errors: "未找到文件信息" when the provider
  // knows no such path, a provider error otherwise.
  Result<FileListItem> GetFileInfoByPath(std::string_view path);
  // One page of a folder's listing (see ReadDirInfo).
  Result<fs::DirPage> PageList(const osentity::FileListOptionsV2& opts);
  // One page of a search by name in the whole drive; the flag tells that more follow.
  Result<std::pair<std::vector<fs::TarveFileBasicInfoV2>, bool>> PageListByName(
      const osentity::FileListOptionsV2& opts);

  Result<VideoPreview> GetVideoPreviewPlayInfo(std::string_view path);
  Result<VideoPreviewMeta> GetVideoPreviewPlayMeta(std::string_view path, std::string_view template_id);
  Result<TranscodingTasksDTO> GetVideoTranscodingTasksDTO(std::string_view path);

  // One refresh of the tokens; renewed tokens are saved with the mount configuration.
  // False when the refresh failed (nothing changed).
  bool DoRefresh();

  // What the token loop and tests read.
  std::string UUID() const;
  std::string DefaultDriveID() const;
  AccessToken Tokens() const;
  int64_t LastRefreshTime() const;
  const std::optional<osentity::UserGroupNamespace>& Owner() const { return common_.UGN; }

  // The download link of an item (used by the file handles).
  Result<DownloadLink> GetDownloadLink(const FileListItem& item);
  // The bearer token of now.
  std::string Bearer() const;

 private:
  friend class AlipanFile;
  static std::unexpected<Error> Unsupported() { return std::unexpected(Error(std::string(fs::kErrUnsupported))); }

  // A call of the API with `body` (null: none) and the bearer token. An error (`what`
  // with the status and the provider's code) for no answer or an error status.
  Status CallRaw(const std::string& method, std::string_view path, const nlohmann::json& body,
                 std::string_view what, core::tarvehttp::RestReply& rep);
  // The same with the answer decoded into `out`; an answer that does not decode is an
  // error too.
  template <class T>
  Status Call(const std::string& method, std::string_view path, const nlohmann::json& body, T& out,
              std::string_view what) {
    core::tarvehttp::RestReply rep;
    if (auto s = CallRaw(method, path, body, what, rep); !s) return s;
    auto j = nlohmann::json::parse(rep.body, nullptr, false);
    auto v = jsonrec::Decode<T>(j);
    if (j.is_discarded() || !v) return Err(std::string(what) + ": " + std::to_string(rep.status) + " bad answer");
    out = std::move(*v);
    return Ok();
  }
  // An account record: POST without a body ("获取信息失败" when it fails).
  template <class T>
  Result<T> Fetch(std::string_view path) {
    T out{};
    if (auto s = Call("POST", path, nullptr, out, kErrInfo); !s) return std::unexpected(s.error());
    return out;
  }
  // The folder id of a parent path ("root" for "/").
  Result<std::string> FolderID(std::string_view path);
  Status CreateFolder(const std::string& parent_id, const std::string& name, std::string* new_id);
  Result<UploadFileInfoResp> CreateFile(UploadFileInfoReq req);
  Status Complete(const std::string& file_id, const std::string& upload_id, CompleteFileInfoResp* out);
  fs::TarveFileBasicInfoV2 Entry(const FileListItem& it, const std::string& parent_path, bool times) const;
  fs::TarveFileDetailInfoV2 RootRecord() const;
  // The detail record of the item at `path`.
  fs::TarveFileDetailInfoV2 Detail(const FileListItem& it, const std::string& path) const;
  void LoopRefreshToken(std::stop_token stop, std::shared_ptr<Clock> clock);
  bool DoRefresh(int64_t now_ms);
  std::string NickLocked() const;

  mutable std::mutex mu_;  // guards everything below
  fs::CommonParameters common_;
  int64_t last_refresh_time_ = 0;
  int64_t auth_time_ = 0;
  std::string device_code_;
  AccessToken token_;
  UserInfo user_;
  DriveInfo drive_;
  SpaceInfo space_;
  netdisk::TokenLoop loop_;  // the token task; Destroy waits for its end
};

}  // namespace tvl::stratafs::alipan
