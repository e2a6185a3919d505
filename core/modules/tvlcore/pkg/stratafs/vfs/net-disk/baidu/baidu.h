// The "baiduyun" storage: a Baidu Netdisk account as a backend of the virtual file
// system.
//
//   auto b = std::make_shared<baidu::Baiduyun>();   // always owned by a shared_ptr
//   b->Assemble("", config);                         // a login, or a stored mount
//   auto f = b->Open("/video/a.mp4");                // nothing fetched before the first Read
//
// Token refresh, delete, move, user info, quota and the three upload steps go through
// the process-wide open-API client (openxpanapi); listings, search, category lists,
// file metadata with download links, folder creation, the locate call and downloads
// are direct calls of the core server's shared REST client to the hosts of
// "TVL_BAIDU_API_HOST" and "TVL_BAIDU_UPLOAD_HOST". The access token travels as the
// query value "access_token", which the REST client keeps out of every log line and
// error text.
//
// Provider answers are checked: an "errno" that tells an error (an expired token, for
// one) is an error of the operation, never an empty folder or "not found"; a download
// answered with a status other than 200 or 206 is an error, never the file's bytes.
//
// A token task (started by Assemble, ended by Destroy) looks every 6 hours and
// refreshes the tokens when the last refresh is more than 21 days old (at once when
// there was none), then saves the mount configuration with the tokens sealed. Its
// clock, also the one of the listings' waits, is replaceable (SetClock).
//
// Thread-safe after Assemble; a file handle serves one caller at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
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
#include "core/modules/tvlcore/pkg/stratafs/fs/chunk.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/clock.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/link_stream.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/token_loop.h"

namespace tvl::openapi {
class APIClient;
}

namespace tvl::stratafs::baidu {

using jsonrec::from_json;
using jsonrec::to_json;

inline constexpr std::string_view kStorageType = "baiduyun";
inline constexpr std::string_view kDefaultName = "百度网盘";
inline constexpr std::string_view kDescKey = "message.fs.baidu_desc";

// Error texts.
inline constexpr std::string_view kErrInfo = "获取信息失败";
inline constexpr std::string_view kErrNoMeta = "未获取到文件信息";
inline constexpr std::string_view kErrNotFound = "未找到对应文件";
inline constexpr std::string_view kErrMkdir = "创建目录失败";
inline constexpr std::string_view kErrFull = "云端容量已满";
inline constexpr std::string_view kErrBadName = "文件或目录名错误或无权访问";
inline constexpr std::string_view kErrExists = "文件或目录已存在";
inline constexpr std::string_view kErrRemove = "删除失败";
inline constexpr std::string_view kErrRename = "重命名失败";
inline constexpr std::string_view kErrDownload = netdisk::kErrDownload;
inline constexpr std::string_view kErrInvalidWhence = "invalid whence";
inline constexpr std::string_view kErrInvalidOffset = "invalid offset";
// The provider's "errno" of an answer that is not a success: "<what>: errno <n>".
inline constexpr std::string_view kErrProvider = "网盘接口错误";
// Uploads.
inline constexpr std::string_view kErrTooLarge = "file too large";
inline constexpr std::string_view kErrNotAFile = "接口错误";
inline constexpr std::string_view kErrOverLimit = "文件大小超过单文件上限";
inline constexpr std::string_view kErrNoSpace = "容量不足";
inline constexpr std::string_view kErrStartUpload = "网盘上传任务开启失败";
inline constexpr std::string_view kErrLocate = "获取上传地址失败";
inline constexpr std::string_view kErrBlockWrite = "分片文件写入失败";
inline constexpr std::string_view kErrBlockUpload = "上传失败：";

// Provider answer codes.
inline constexpr int64_t kErrnoTooOften = 31034;
inline constexpr int64_t kErrnoExists = -8;
inline constexpr int64_t kErrnoFull = -10;
inline constexpr int64_t kErrnoBadName = -7;

// Timing of the token task and the listings' repetition.
inline constexpr int64_t kTickMs = int64_t{21600} * 1000;
inline constexpr int64_t kRefreshAgeMs = int64_t{1814400} * 1000;
inline constexpr int64_t kTooOftenWaitMs = 2000;
inline constexpr int kListTries = 3;
// Entries per page of a path's resolution and of a handle's Readdir.
inline constexpr int64_t kResolvePage = 100;

// Upload limits.
inline constexpr int64_t kMaxChunkedSize = 2147483647;
inline constexpr int64_t kSmallBlock = int64_t{4} << 20;
inline constexpr int64_t kLargeFile = int64_t{4} << 30;
// Blocks of one copy that travel at once (each in its own block file).
inline constexpr int kBlocksInFlight = 4;
// Where the blocks of an upload wait to be sent (under the sandbox root).
inline constexpr std::string_view kBlockDir = "/tarvelle/mnt/system/cache/baidu-netdisk";

// The largest file and the block size of a copy for a membership level.
struct CopyLimits {
  int64_t largest = 0;
  int64_t block = 0;
};
CopyLimits LimitsFor(int64_t vip_type);
// The block size of a copy of `size` bytes for a membership level.
int64_t BlockSizeFor(int64_t vip_type, int64_t size);

// The process-wide open-API client of every Baidu mount and login: made at start
// (InitOpenAPI, after the settings are read), else on first use.
std::shared_ptr<openapi::APIClient> OpenAPI();
void InitOpenAPI();
// Makes it again from the settings as they are now (tests).
void ResetOpenAPIForTesting();

// ---- Provider records -------------------------------------------------------------

struct ExtInfo {
  std::string BaiduName, NetdiskName, AvatarUrl;
  int64_t VipType = 0;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = ExtInfo;
    return std::make_tuple(F("baidu_name", &T::BaiduName), F("netdisk_name", &T::NetdiskName),
                           F("avatar_url", &T::AvatarUrl), F("vip_type", &T::VipType));
  }
};

// An entry of a listing, a category list or a search.
struct Entry {
  std::string ServerFilename, Path;
  uint64_t FsID = 0;
  int64_t IsDir = 0, Size = 0, ServerAtime = 0, ServerCtime = 0, ServerMtime = 0;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = Entry;
    return std::make_tuple(O("server_filename", &T::ServerFilename), O("path", &T::Path), O("fs_id", &T::FsID),
                           O("isdir", &T::IsDir), O("size", &T::Size), O("server_atime", &T::ServerAtime),
                           O("server_ctime", &T::ServerCtime), O("server_mtime", &T::ServerMtime));
  }
};

struct FileMeta {
  uint64_t FsID = 0;
  std::string Filename, Path, Dlink, Md5;
  int64_t IsDir = 0, Size = 0, ServerCtime = 0, ServerMtime = 0, Category = 0;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = FileMeta;
    return std::make_tuple(O("fs_id", &T::FsID), O("filename", &T::Filename), O("path", &T::Path),
                           O("dlink", &T::Dlink), O("md5", &T::Md5), O("isdir", &T::IsDir), O("size", &T::Size),
                           O("server_ctime", &T::ServerCtime), O("server_mtime", &T::ServerMtime),
                           O("category", &T::Category));
  }
};

struct FileMetas {
  int64_t Errno = 0;
  std::vector<FileMeta> List;
  static auto JsonFields() {
    using namespace jsonrec;
    return std::make_tuple(O("errno", &FileMetas::Errno), O("list", &FileMetas::List));
  }
};

// The tokens of the account, replaced as a whole.
struct Tokens {
  std::string RefreshToken, AccessToken, SessionSecret, SessionKey, Scope;
};

// ---- Clock of the token task and the listings' waits ---------------------------------

using Clock = netdisk::Clock;
// The clock of every task and wait from now on (empty: the system clock).
void SetClock(std::shared_ptr<Clock> c);
std::shared_ptr<Clock> CurrentClock();

// ---- The backend -----------------------------------------------------------------

class Baiduyun : public fs::FS,
                 public fs::StatFS,
                 public fs::ReadDirInfoFS,
                 public fs::ReadFileFS,
                 public fs::OpenFileByIDFS,
                 public fs::ChunkFS,
                 public fs::CopyFS,
                 public fs::StoredConfigFS,
                 public fs::TokenFS,
                 public std::enable_shared_from_this<Baiduyun> {
 public:
  Baiduyun() = default;
  ~Baiduyun() override;

  // The record's JSON (the backend part of its mount configuration), tokens clear.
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
  Status RemoveAll(std::string_view path) override { return Remove(path); }
  Status Rename(std::string_view from, std::string_view to) override;

  // Capabilities
  Result<fs::TarveFileDetailInfoV2> Stat(std::string_view path) override;
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override;
  Result<std::string> ReadFile(std::string_view) override { return Unsupported(); }
  Result<fs::FilePtr> OpenByID(uint64_t id) override;
  Result<fs::FilePtr> OpenFileByID(uint64_t id, int, uint32_t) override { return OpenByID(id); }
  Result<std::string> StartChunker(fs::ChunkTask& t) override;
  Status UploadChunk(std::stop_token stop, fs::ChunkTask& t, const fs::Chunk& c, web::Context& body) override;
  Status ConcatChunks(std::stop_token stop, fs::ChunkTask& t) override;
  Status AbortChunker(fs::ChunkTask&) override { return Ok(); }
  Result<int64_t> Copy(fs::File& src, std::string_view dst, std::stop_token stop,
                       const fs::CopyProgress& progress) override;
  nlohmann::json StoredConfig() const override;
  Status TakeTokens(fs::FS& fresh) override;

  // Listings: a folder's page (marker: the decimal start), a category list and a
  // search (by the options' mediaType and nameSearch).
  Result<fs::DirPage> PageList(const osentity::FileListOptionsV2& opts);
  Result<std::vector<fs::TarveFileBasicInfoV2>> PageListByType(const osentity::FileListOptionsV2& opts);
  Result<std::vector<fs::TarveFileBasicInfoV2>> PageListByName(const osentity::FileListOptionsV2& opts);
  // Metadata with download links: of the entry at a path, of entries by number.
  Result<FileMetas> GetFileMetaByFullpath(std::string_view path);
  Result<FileMetas> GetFileMetas(const std::vector<std::string>& fs_ids);

  // One token refresh; false when it failed (nothing changed).
  bool DoRefresh();

  // What the token task, the handles and tests read.
  std::string UUID() const;
  Tokens CurrentTokens() const;
  int64_t LastRefreshTime() const;
  ExtInfo Account() const;
  const std::optional<osentity::UserGroupNamespace>& Owner() const { return common_.UGN; }
  fs::TarveFileBasicInfoV2 Record(const Entry& e, bool with_atime) const;
  fs::TarveFileDetailInfoV2 RootRecord() const;
  fs::TarveFileDetailInfoV2 MetaRecord(const FileMeta& m) const;

 private:
  static std::unexpected<Error> Unsupported() { return std::unexpected(Error(std::string(fs::kErrUnsupported))); }

  // A direct GET of the API host's `path` with `query` (the token added); the answer's
  // JSON. Errors: no answer, an error status, an answer that is no JSON object.
  Result<nlohmann::json> DirectGet(std::string_view path, std::vector<std::pair<std::string, std::string>> query);
  // The same under the listings' repetition rule (errno 31034: wait and again).
  Result<nlohmann::json> ListingGet(std::vector<std::pair<std::string, std::string>> query);
  // One folder creation call with the whole path; the answer's errno.
  Result<int64_t> CreateDir(const std::string& path);
  void LoopRefreshToken(std::stop_token stop, std::shared_ptr<Clock> clock);
  bool DoRefresh(int64_t now_ms);
  std::string NameLocked() const;

  // Uploads (upload.cc).
  Result<std::string> Precreate(const std::string& path, int64_t size, const std::string& block_list);
  Result<std::string> Locate(const std::string& upload_id);
  Status SendBlock(const std::string& server, const std::string& path, const std::string& upload_id, int64_t seq,
                   const std::string& block_file);
  Status CreateFile(const std::string& path, int64_t size, const std::string& upload_id,
                    const std::string& block_list);

  mutable std::mutex mu_;  // guards everything below
  fs::CommonParameters common_;
  int64_t last_refresh_time_ = 0;
  int64_t auth_time_ = 0;
  Tokens tokens_;
  ExtInfo ext_;
  int64_t total_ = 0, used_ = 0, free_ = 0;
  netdisk::TokenLoop loop_;  // the token task; Destroy waits for its end
};

}  // namespace tvl::stratafs::baidu
