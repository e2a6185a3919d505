// "google-drive": a Google Drive account as a storage of a space, through the Drive
// API (drive.h) with the account's OAuth token (oauth.h).
//
// A mount is assembled from a configuration holding the owner and the token: clear
// from a login ("auth_token"), sealed under the device key from a stored mount
// configuration ("auth_token_sealed"). Its storage id comes from the owner and the
// account: at the first mount (no uuid given) an empty drive name is filled from the
// account's e-mail address and kept with the mount, so every account of a space gets
// its own id and a re-mount keeps it.
//
// Paths are looked up one element a list call (files in the trash left out); a
// listing fetches every page of the folder. Files are read through download streams
// (fs/remote_file.h): nothing is fetched before the first Read. Uploads come only
// through Copy (resumable sessions); there is no chunked upload and no writing
// through a handle.
//
// A token loop per mount (started by Assemble, ended by Destroy) renews the held token
// on a 6-hour tick of the package clock when it is close to its expiry; downloads
// carry the held token (renewed first when it has expired). Renewed tokens live in
// memory: the stored configuration keeps the token of the login.
//
// Thread-safe after Assemble.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/drive.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/oauth.h"

namespace tvl::stratafs::googledrive {

inline constexpr std::string_view kDefaultDriveName = "GoogleDrive";
inline constexpr std::string_view kDesc = "Google Drive";
inline constexpr std::string_view kErrNotFound = "未找到对应文件";
inline constexpr std::string_view kErrInterface = "接口错误";
inline constexpr std::string_view kErrNotExist = "file does not exist";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kSealedTokenKey = "auth_token_sealed";
// The token loop's period.
inline constexpr int64_t kTickMs = 6LL * 3600 * 1000;

class GoogleDrive : public fs::FS,
                    public fs::ReadDirInfoFS,
                    public fs::StatFS,
                    public fs::ReadFileFS,
                    public fs::CopyFS,
                    public fs::StoredConfigFS,
                    public fs::TokenFS,
                    public std::enable_shared_from_this<GoogleDrive> {
 public:
  GoogleDrive() = default;
  ~GoogleDrive() override;
  GoogleDrive(const GoogleDrive&) = delete;
  GoogleDrive& operator=(const GoogleDrive&) = delete;

  // Decodes the configuration (its error returned), the common parameters (their
  // error returned: no "ugn"), takes the token, asks the account's about record, fills
  // an empty drive name, derives the storage id and starts the token loop. A token
  // that cannot be opened or is missing: "invalid argument".
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
  Status Chmod(std::string_view, uint32_t) override { return Unsupported(); }
  Status Chtimes(std::string_view, int64_t, int64_t) override { return Unsupported(); }
  Result<fs::FilePtr> Create(std::string_view) override { return Unsupported(); }
  // Name (the account's display name when the about call gives one), "Google Drive",
  // the uuid, and the quota: total = the account's limit (0 when unlimited), used =
  // the account's usage that the limit bounds (all its services). A failed about call
  // leaves name and zero figures.
  std::shared_ptr<fs::FSDescription> Description() override;
  // Ends the token loop. Never fails.
  Status Destroy() override;
  // One folder; a folder of that name there already is success.
  Status Mkdir(std::string_view path, uint32_t mode) override;
  // Every missing folder; an element that exists as a file fails with the text of
  // "error.fs.dest_path_exist".
  Status MkdirAll(std::string_view path, uint32_t mode) override;
  std::string Name() override;
  Result<fs::FilePtr> Open(std::string_view path) override;
  Result<fs::FilePtr> OpenFile(std::string_view path, int, uint32_t) override { return Open(path); }
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view path) override { return Remove(path); }
  // Moves and renames: the new name, the new parent added and every current parent
  // removed.
  Status Rename(std::string_view from, std::string_view to) override;

  // The whole folder in one answer (page, size and marker ignored); an error when the
  // folder cannot be found or a list call fails.
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override;
  Result<fs::TarveFileDetailInfoV2> Stat(std::string_view path) override;
  Result<std::string> ReadFile(std::string_view) override { return Unsupported(); }
  Result<int64_t> Copy(fs::File& src, std::string_view dst, std::stop_token stop,
                       const fs::CopyProgress& progress) override;
  nlohmann::json StoredConfig() const override;
  Status TakeTokens(fs::FS& fresh) override;

  // The file of `path` (leading and trailing "/" ignored): "root" for the root; the
  // first match of each element (a folder before the last); "file does not exist".
  Result<DriveFile> GetFileInfoByPath(std::string_view path);

  // The held token (its access token carried by downloads), renewed first when it has
  // expired.
  Result<std::string> DownloadToken();
  // The token loop's state (tests).
  Token HeldToken() const;
  int64_t LastRefreshTime() const;
  int64_t Ticks() const;
  const std::string& UUID() const { return uuid_; }
  // "https://" + the API host.
  const std::string& Base() const { return api_->Base(); }
  const std::string& DriveName() const { return drive_name_; }

  // The record of an entry of folder `dir` (a listing entry).
  fs::TarveFileDetailInfoV2 Entry(const DriveFile& f, std::string_view dir) const;
  // The root's record.
  fs::TarveFileDetailInfoV2 RootRecord() const;
  // "/ufi/google-drive/<uuid>" joined with `path`, cleaned.
  std::string UFIOf(std::string_view path) const;
  // The entries of folder `id`, every page.
  Result<std::vector<fs::TarveFileBasicInfoV2>> ListFolder(std::string_view id, std::string_view dir);

 private:
  static std::unexpected<Error> Unsupported() { return std::unexpected(Error(std::string(fs::kErrUnsupported))); }
  void LoopRefreshToken(std::stop_token stop);
  void DoRefresh(std::stop_token stop);

  fs::CommonParameters common_;
  std::string uuid_;
  std::string drive_name_;
  Token stored_token_;  // the token of the login, kept in the mount configuration
  std::unique_ptr<DriveService> api_;

  mutable std::mutex mu_;  // the held token and the loop's figures
  Token held_;
  int64_t last_refresh_ = 0;
  int64_t ticks_ = 0;
  std::stop_source loop_stop_;
  bool loop_running_ = false;
  std::condition_variable loop_done_;
};

}  // namespace tvl::stratafs::googledrive
