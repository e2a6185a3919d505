// The Drive API (version 3) calls of the backend: about, files list, create, update,
// delete, and media uploads through the resumable protocol, all on an AuthClient.
//
//   DriveService api(std::make_shared<AuthClient>(OAuthConfig(), token), APIBase());
//   auto page = api.List(ParentNameQuery("root", "docs"), "files(id, name)", "");
//   auto made = api.Create({.Name = "a.txt", .Parents = {"root"}}, &media);
//
// Errors: no answer (the REST client's error), or an error answer of the API as
// "drive api: status <status>: <message> (<reason>)". Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/oauth.h"

namespace tvl::stratafs::googledrive {

inline constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";
inline constexpr std::string_view kRootID = "root";
// Media go up in chunks of this size (a multiple of 256 KiB, as the protocol wants).
inline constexpr size_t kMediaChunkSize = 4u << 20;

// "https://" + the API host setting.
std::string APIBase();

// The file resource: what the backend reads and writes of it.
struct DriveFile {
  std::string Id{};
  std::string Name{};
  std::string MimeType{};
  int64_t Size = 0;
  std::string CreatedTime{};   // RFC 3339
  std::string ModifiedTime{};  // RFC 3339
  std::vector<std::string> Parents{};
  bool IsFolder() const { return MimeType == kFolderMime; }
};
// The API writes 64-bit numbers as texts; both forms are read.
void from_json(const nlohmann::json& j, DriveFile& f);

struct About {
  bool HasUser = false;
  std::string DisplayName{};
  std::string EmailAddress{};
  bool HasQuota = false;
  int64_t Limit = 0;  // 0: unlimited
  int64_t Usage = 0;  // across every service of the account
  int64_t UsageInDrive = 0;
  int64_t UsageInDriveTrash = 0;
};

struct FileList {
  std::vector<DriveFile> Files;
  std::string NextPageToken{};
};

// A text as a quoted string of the query language: in single quotes, every backslash
// and single quote preceded by a backslash, so that no name can change the query.
std::string QueryString(std::string_view text);
// The files below `parent` that are not in the trash.
std::string ParentQuery(std::string_view parent);
// The same, named `name`.
std::string ParentNameQuery(std::string_view parent, std::string_view name);

// The content of an upload: read chunks until `read` answers 0. `progress` (may be
// empty) gets the length of every chunk taken from the source.
struct Media {
  std::function<Result<size_t>(std::span<char>)> read{};
  std::function<void(int64_t)> progress{};
  std::stop_token stop{};
};

class DriveService {
 public:
  DriveService(std::shared_ptr<AuthClient> client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}

  Result<About> GetAbout(std::string_view fields);
  // One page; `page_token` empty for the first.
  Result<FileList> List(std::string_view q, std::string_view fields, std::string_view page_token);
  // A file record with `meta`'s name, MIME type and parents; with `media` its content
  // goes up through a resumable session.
  Result<DriveFile> Create(const DriveFile& meta, Media* media = nullptr);
  // Changes the name (when not empty) of file `id`, adds and removes parents (lists
  // joined by ","), and with `media` replaces its content.
  Result<DriveFile> Update(std::string_view id, const DriveFile& meta, std::string_view add_parents,
                           std::string_view remove_parents, Media* media = nullptr);
  Status Delete(std::string_view id);

  const std::string& Base() const { return base_; }
  std::shared_ptr<AuthClient> Client() const { return client_; }

 private:
  Result<DriveFile> Upload(std::string method, std::string url, const nlohmann::json& meta, Media& media);
  std::shared_ptr<AuthClient> client_;
  std::string base_{};
};

}  // namespace tvl::stratafs::googledrive
