// The file-system ability of an app: a per-request view of one space (`TvlFS`, behind
// `GenericFS`) with the space's files reached through the core server's app API, and
// the space's database transaction; and `HTTPFile`, a remote open file whose
// descriptor the core server holds.
//
//   auto fs = app->Ability->fs->NewFSFromCtx(ctx);             // the caller's space
//   auto f = fs->OpenFile(ufi, O_WRONLY | O_CREAT | O_TRUNC, 0644);
//   if (!f) return tvl::Err(f.error());
//   (*f)->Write(text);
//   (*f)->Close();
//   fs->Exec([&](tvl::db::Handle& h) -> tvl::Status { ... });  // in the space's schema
//
// Every operation is one request of the SDK's REST client to the core server (its app
// headers carry the app's code and credential and name the space). The whole-object
// operations report the core's envelope: "A00200" is success, any other code an error
// with the reply's "msg". The descriptor operations report the text that the core puts
// into "error" ("EOF" at the end of a file is no error but the end-of-file mark);
// "fs request error" when the request failed at the transport level or the reply held
// no data. Nothing holds a lock: one HTTPFile used by several tasks at once
// interleaves its requests at the core, which keeps the offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/handle.h"
#include "common/db/pg.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::ability {

inline constexpr std::string_view kFSRequestError = "fs request error";
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kAppDataFolder = "/.tarvelle/appdata";
inline constexpr std::string_view kAppDataUFIRoot = "/ufi/pool-raw/syspool";

// A file record as the core's routes give it.
struct TarveFileInfo {
  uint64_t ID = 0;
  std::string Name;
  bool IsDir = false;
  std::string UFI;
  std::string PUFI;  // the parent's UFI
  std::string Mime;
  int64_t Atime = 0, Mtime = 0, Ctime = 0;
  int64_t Size = 0;
  bool HasAvatar = false;  // a preview image exists
  std::string Hash1, Hash2, Hash3, Owner;
  bool operator==(const TarveFileInfo&) const = default;
};
// "hash1", "hash2", "hash3" and "owner" are left out when empty; other keys always.
void to_json(nlohmann::json& j, const TarveFileInfo& f);
void from_json(const nlohmann::json& j, TarveFileInfo& f);

// The data of every reply of the core's descriptor routes: "n", "error", "content"
// (Base64 in JSON; decoded here).
struct SfsApiRet {
  int64_t N = 0;
  std::string Error;
  std::string Content;
};
void from_json(const nlohmann::json& j, SfsApiRet& r);

// What one read or write did: the bytes moved and, for reads, whether the end of the
// file was met (a last read may bring data and the end together).
struct IOResult {
  int64_t n = 0;
  bool eof = false;
};

// A remote open file.
class File {
 public:
  virtual ~File() = default;
  virtual Status Close() = 0;
  // The file's name; empty when the core reports an error (a closed descriptor).
  virtual std::string Name() = 0;
  // Reads up to buf.size() bytes into buf (never more, whatever the core sends).
  virtual Result<IOResult> Read(std::span<char> buf) = 0;
  virtual Result<IOResult> ReadAt(std::span<char> buf, int64_t offset) = 0;
  // The directory's entries; `n` as the core's directory reading takes it.
  virtual Result<std::vector<TarveFileInfo>> Readdir(int n) = 0;
  virtual Result<std::vector<std::string>> Readdirnames(int n) = 0;
  // whence: 0 from the start, 1 from the current offset, 2 from the end.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<TarveFileInfo> Stat() = 0;
  virtual Status Sync() = 0;
  virtual Status Truncate(int64_t size) = 0;
  // An empty buffer writes nothing and sends no request.
  virtual Result<int64_t> Write(std::string_view data) = 0;
  virtual Result<int64_t> WriteAt(std::string_view data, int64_t offset) = 0;
  // Always sends its request, also for an empty text.
  virtual Result<int64_t> WriteString(std::string_view text) = 0;
};

// A file the core server opened for one space, addressed by its descriptor.
class HTTPFile : public File {
 public:
  HTTPFile(dto::UserGroupNamespace ugn, int64_t fd) : ugn_(std::move(ugn)), fd_(fd) {}
  int64_t Fd() const { return fd_; }

  Status Close() override;
  std::string Name() override;
  Result<IOResult> Read(std::span<char> buf) override;
  Result<IOResult> ReadAt(std::span<char> buf, int64_t offset) override;
  Result<std::vector<TarveFileInfo>> Readdir(int n) override;
  Result<std::vector<std::string>> Readdirnames(int n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<TarveFileInfo> Stat() override;
  Status Sync() override;
  Status Truncate(int64_t size) override;
  Result<int64_t> Write(std::string_view data) override;
  Result<int64_t> WriteAt(std::string_view data, int64_t offset) override;
  Result<int64_t> WriteString(std::string_view text) override;

 private:
  dto::UserGroupNamespace ugn_;
  int64_t fd_;
};

using Clock = std::chrono::system_clock;

// A view of one space.
class GenericFS {
 public:
  virtual ~GenericFS() = default;
  // Operations on paths inside the app's own folder of the space.
  virtual bool AppFileExists(std::string_view path) = 0;
  virtual std::string AppGenUFI(std::string_view path) const = 0;
  virtual Status AppMkdirAll(std::string_view path) = 0;
  virtual Result<std::unique_ptr<File>> AppOpenFile(std::string_view path, int flag, uint32_t perm) = 0;
  virtual Status AppRemoveAll(std::string_view path) = 0;
  // Times in milliseconds since 1970-01-01 UTC (negative before).
  virtual Status Chtimes(const std::string& ufi, Clock::time_point atime, Clock::time_point mtime) = 0;
  virtual Status Exec(const std::function<Status(db::Handle&)>& fn) = 0;
  // False on any failure.
  virtual bool FileExists(const std::string& ufi) = 0;
  virtual db::PgPool* GetDB() const = 0;
  virtual const dto::UserGroupNamespace& GetUGN() const = 0;
  virtual Status MkdirAll(const std::string& ufi) = 0;
  virtual Result<std::unique_ptr<File>> Open(const std::string& ufi) = 0;
  // The file's preview image, read-only.
  virtual Result<std::unique_ptr<File>> OpenAvatarFile(const std::string& ufi) = 0;
  // `perm` travels as octal digits, as the core reads it.
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& ufi, int flag, uint32_t perm) = 0;
  virtual Status Remove(const std::string& ufi) = 0;
  virtual Status RemoveAll(const std::string& ufi) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<TarveFileInfo> Stat(const std::string& ufi) = 0;
};

class TvlFS : public GenericFS {
 public:
  // `app_prefix`: "/.tarvelle/appdata/<app code>".
  TvlFS(dto::UserGroupNamespace ugn, std::string app_prefix, std::shared_ptr<db::PgPool> db)
      : ugn_(std::move(ugn)), app_prefix_(std::move(app_prefix)), db_(std::move(db)) {}

  bool AppFileExists(std::string_view path) override;
  // "/ufi/pool-raw/syspool" + the app folder + the path cleaned as rooted at "/" (so
  // ".." never climbs above the app folder and a leading "/" changes nothing).
  std::string AppGenUFI(std::string_view path) const override;
  Status AppMkdirAll(std::string_view path) override;
  Result<std::unique_ptr<File>> AppOpenFile(std::string_view path, int flag, uint32_t perm) override;
  Status AppRemoveAll(std::string_view path) override;
  Status Chtimes(const std::string& ufi, Clock::time_point atime, Clock::time_point mtime) override;
  // A transaction in the space's schema (internal/rdb). Without a database the error
  // "app has no database".
  Status Exec(const std::function<Status(db::Handle&)>& fn) override;
  bool FileExists(const std::string& ufi) override;
  db::PgPool* GetDB() const override { return db_.get(); }
  const dto::UserGroupNamespace& GetUGN() const override { return ugn_; }
  Status MkdirAll(const std::string& ufi) override;
  Result<std::unique_ptr<File>> Open(const std::string& ufi) override;
  Result<std::unique_ptr<File>> OpenAvatarFile(const std::string& ufi) override;
  Result<std::unique_ptr<File>> OpenFile(const std::string& ufi, int flag, uint32_t perm) override;
  Status Remove(const std::string& ufi) override;
  Status RemoveAll(const std::string& ufi) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Result<TarveFileInfo> Stat(const std::string& ufi) override;

 private:
  Result<std::unique_ptr<File>> OpenWith(const std::string& ufi, int flag, uint32_t perm, bool avatar);
  Status Post(std::string_view route, const std::map<std::string, std::string>& query);

  dto::UserGroupNamespace ugn_;
  std::string app_prefix_;
  std::shared_ptr<db::PgPool> db_;
};

// The ability held by the app record: the app's code and its database.
struct FS {
  const std::string* AppCode = nullptr;  // the app's code, owned by the app record
  std::shared_ptr<db::PgPool> DB;        // none when the registration carries no DSN

  // "/.tarvelle/appdata/<app code>".
  std::string AppPrefix() const;
  // The view of the space that the request names (dto::NewUserNamespaceFromContext).
  std::shared_ptr<GenericFS> NewFSFromCtx(const web::Context& ctx) const;
  // The view of a given space.
  std::shared_ptr<TvlFS> NewFS(dto::UserGroupNamespace ugn) const;
};

}  // namespace tvl::sdk::ability
