// The backend contract of the virtual file system: `FS` for a storage, `File` for an
// open file, the optional capability interfaces, and the records every backend shares.
//
// A backend gets backend-relative paths rooted at "/" (the path part of a UFI). A
// capability is an extra interface that a backend implements beside `FS`; callers ask
// for it with `As<Capability>(fs)` each time they need it and fall back to the plain
// contract where it is missing (the facade, vfs/vfs.h, does this for every caller).
//
// Thread safety: one backend object serves every request on its mount, so its
// operations must be safe to call concurrently after `Assemble`. A `File` is used by
// one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::stratafs::fs {

using osentity::TarveFileBasicInfoV2;
using osentity::TarveFileDetailInfoV2;
using osentity::TvlDirEntry;
using osentity::UserGroupNamespace;

inline constexpr std::string_view kErrInvalidArgument = "invalid argument";
inline constexpr std::string_view kErrNotImplemented = "未实现";
inline constexpr std::string_view kErrUnsupported = "unsupported";
// The text of the end-of-data error of Read.
inline constexpr std::string_view kEOF = "EOF";

// True when the error is the end of data.
bool IsEOF(const Error& e);
std::unexpected<Error> ErrEOF();

// Open flags (the host's values) used by OpenFile.
inline constexpr int kReadOnly = 0;

// An open file. Read returns 0 and ErrEOF() at the end of the data.
//
// Files of network backends (cloud drives) read through a download stream and keep
// this contract, so that a download is one request whatever the reader does:
//  - Seek only sets the position, it never makes a request and never fails for a
//    position past the end: whence 0 the offset, 1 the position plus the offset, 2
//    the size plus the offset (a negative result is an error). The size is known
//    from the open.
//  - The stream opens at the next Read, at the position, and is kept while the reads
//    follow on from it; a Read at another position (after a Seek elsewhere) closes it
//    and opens a new one there. A Read at or past the end opens nothing and answers
//    0 with ErrEOF().
//  - ReadAt leaves the position (and the kept stream) alone.
//  - Close ends the stream.
class File {
 public:
  virtual ~File() = default;
  virtual Status Close() = 0;
  virtual std::string Name() const = 0;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
  virtual Result<std::vector<TarveFileBasicInfoV2>> Readdir(int n) = 0;
  virtual Result<std::vector<std::string>> Readdirnames(int n) = 0;
  // whence 0 start, 1 current, 2 end.
  virtual Result<int64_t> Seek(int64_t off, int whence) = 0;
  virtual Result<TarveFileDetailInfoV2> Stat() = 0;
  virtual Status Sync() = 0;
  virtual Status Truncate(int64_t size) = 0;
  virtual Result<size_t> Write(std::string_view buf) = 0;
  virtual Result<size_t> WriteAt(std::string_view buf, int64_t off) = 0;
  virtual Result<size_t> WriteString(std::string_view s) { return Write(s); }
  // The host descriptor of a file that is an open host file (so that servers can
  // send it zero-copy), else -1. The file keeps owning it.
  virtual int HostFd() const { return -1; }
};
using FilePtr = std::unique_ptr<File>;

// The description of a mounted storage.
struct FSDescription {
  std::string Name;
  std::string Desc;
  std::string UUID;
  int64_t Total = 0;
  int64_t Used = 0;
  nlohmann::json Ext;  // null when absent
  bool operator==(const FSDescription&) const = default;
};
// Members in the order "name", "desc", "uuid", "total", "used", "ext".
nlohmann::ordered_json ToOrderedJSON(const FSDescription& d);
void to_json(nlohmann::json& j, const FSDescription& d);
void from_json(const nlohmann::json& j, FSDescription& d);

// The storage contract.
class FS {
 public:
  virtual ~FS() = default;
  virtual Status Assemble(std::string_view uuid, const nlohmann::json& config) = 0;
  virtual Status Chmod(std::string_view path, uint32_t mode) = 0;
  // Times in milliseconds since the Unix epoch.
  virtual Status Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) = 0;
  virtual Result<FilePtr> Create(std::string_view path) = 0;
  // Never absent after a successful Assemble.
  virtual std::shared_ptr<FSDescription> Description() = 0;
  virtual Status Destroy() = 0;
  virtual Status Mkdir(std::string_view path, uint32_t mode) = 0;
  virtual Status MkdirAll(std::string_view path, uint32_t mode) = 0;
  virtual std::string Name() = 0;
  virtual Result<FilePtr> Open(std::string_view path) = 0;
  virtual Result<FilePtr> OpenFile(std::string_view path, int flag, uint32_t mode) = 0;
  virtual Status Remove(std::string_view path) = 0;
  virtual Status RemoveAll(std::string_view path) = 0;
  virtual Status Rename(std::string_view from, std::string_view to) = 0;
};
using FSPtr = std::shared_ptr<FS>;

// ---- Capabilities ---------------------------------------------------------

class ReadFileFS {
 public:
  virtual ~ReadFileFS() = default;
  virtual Result<std::string> ReadFile(std::string_view path) = 0;
};
class ReadDirFS {
 public:
  virtual ~ReadDirFS() = default;
  virtual Result<std::vector<std::unique_ptr<TvlDirEntry>>> ReadDir(std::string_view path) = 0;
};
// One page of a listing: total (-1 unknown), entries, next marker ("" none).
struct DirPage {
  int64_t Total = -1;
  std::vector<TarveFileBasicInfoV2> Entries;
  std::string NextMarker;
};
class ReadDirInfoFS {
 public:
  virtual ~ReadDirInfoFS() = default;
  // One page of the folder the options' "pufi" names; an error when the folder cannot
  // be listed (it does not parse or exist, or the storage failed).
  virtual Result<DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) = 0;
};
class StatFS {
 public:
  virtual ~StatFS() = default;
  virtual Result<TarveFileDetailInfoV2> Stat(std::string_view path) = 0;
};
class AvatarFS {
 public:
  virtual ~AvatarFS() = default;
  virtual Result<FilePtr> Avatar(std::string_view path) = 0;
};
class ThumbnailFS {
 public:
  virtual ~ThumbnailFS() = default;
  virtual Result<FilePtr> Thumbnail(std::string_view path, const osentity::ThumbnailType& t) = 0;
};

// The size of the storage that holds a backend's root and what a writer may still
// put on it, in bytes (a quota that bounds the root is part of both).
struct SpaceUsage {
  uint64_t Total = 0;
  uint64_t Free = 0;
};
class SpaceFS {
 public:
  virtual ~SpaceFS() = default;
  virtual Result<SpaceUsage> Space() = 0;
};

// Receives the bytes of the file written so far by a copy, once per block sent (may
// be empty: no progress wanted).
using CopyProgress = std::function<void(int64_t written)>;
// A backend that writes a file itself (an upload to a cloud drive) rather than
// through OpenFile and Write.
class CopyFS {
 public:
  virtual ~CopyFS() = default;
  // Copies the open `src` (read from its start) to `dst` of this backend, replacing
  // a file there; the bytes written, or the error. A stop request ends it with an
  // error and leaves no complete file behind (a later copy starts again from 0).
  virtual Result<int64_t> Copy(File& src, std::string_view dst, std::stop_token stop, const CopyProgress& progress) = 0;
};

// A backend whose configuration holds credentials (a password, account tokens): what
// is written into its mount-config file, every credential in it sealed under the
// device key (fs/credentials.h). A backend without this capability stores its
// configuration as it was given.
class StoredConfigFS {
 public:
  virtual ~StoredConfigFS() = default;
  virtual nlohmann::json StoredConfig() const = 0;
};

// A backend that holds renewable account tokens and can take fresh ones: a second
// login of an account that is mounted already renews the mounted one.
class TokenFS {
 public:
  virtual ~TokenFS() = default;
  // Takes the tokens of `fresh`, a backend of the same type assembled from a new login
  // of the same account. An error when `fresh` is of another kind or has none.
  virtual Status TakeTokens(FS& fresh) = 0;
};
// Storages that name files by a stable id (a path may go stale, the id does not).
class OpenFileByIDFS {
 public:
  virtual ~OpenFileByIDFS() = default;
  virtual Result<FilePtr> OpenByID(uint64_t id) = 0;
  virtual Result<FilePtr> OpenFileByID(uint64_t id, int flag, uint32_t mode) = 0;
};

// The capability C of a backend, or nullptr.
template <class C>
C* As(FS* f) {
  return dynamic_cast<C*>(f);
}

// ---- Shared records -----------------------------------------------------------

// The keys every backend configuration begins with.
struct CommonParameters {
  std::optional<UserGroupNamespace> UGN;  // "ugn"
  std::string UUID;                        // "uuid"
  int64_t MountTime = 0;                   // "mountTime", ms

  // Decodes "ugn" from the configuration (a decoding error is returned unchanged);
  // no owner: "invalid argument". The uuid becomes `uuid`, or a fresh random one when
  // that is empty (the JSON's "uuid" never survives); the mount time becomes now.
  Status Assemble(std::string_view uuid, const nlohmann::json& config);
};

// An in-memory File over thumbnail bytes. Safe to Read/Seek after Close (end of data).
class ThumbnailDataFile : public File {
 public:
  explicit ThumbnailDataFile(std::string data) : data_(std::move(data)) {}
  Status Close() override;
  std::string Name() const override { return "thumbnail.jpg"; }
  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> ReadAt(std::span<char>, int64_t) override { return size_t{0}; }
  Result<std::vector<TarveFileBasicInfoV2>> Readdir(int) override { return std::vector<TarveFileBasicInfoV2>{}; }
  Result<std::vector<std::string>> Readdirnames(int) override { return std::vector<std::string>{}; }
  Result<int64_t> Seek(int64_t off, int whence) override;
  Result<TarveFileDetailInfoV2> Stat() override;
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t) override { return Ok(); }
  Result<size_t> Write(std::string_view) override { return size_t{0}; }
  Result<size_t> WriteAt(std::string_view, int64_t) override { return size_t{0}; }
  Result<size_t> WriteString(std::string_view) override { return size_t{0}; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// What a standard file-information record holds: name, size, mode (the host's type and
// permission bits), modification time and the folder flag.
struct StdFileInfo {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModTimeMs = 0;
  bool IsDir = false;
  bool operator==(const StdFileInfo&) const = default;
};
// The standard record of a file record: the type code's kind and permission bits
// (folders 040755, regular files 0100664, ...).
StdFileInfo ToStdFileInfo(const TarveFileBasicInfoV2& info);

// One open backend file presented as a plain read-only file for archive writers:
// Read and Close forward, Stat gives the standard record of the file's own Stat.
// Owns the file; closes it on destruction when Close was not called.
class FakeFile {
 public:
  explicit FakeFile(FilePtr f) : f_(std::move(f)) {}
  ~FakeFile();
  FakeFile(const FakeFile&) = delete;
  FakeFile& operator=(const FakeFile&) = delete;
  // Up to buf.size() bytes; 0 at the end of the data (never the EOF error).
  Result<size_t> Read(std::span<char> buf);
  Status Close();
  Result<StdFileInfo> Stat();

 private:
  FilePtr f_;
  bool closed_ = false;
};

// The JSON encoding of a value, or null when it cannot be encoded (no error).
template <class T>
nlohmann::json RawJson(const T& v) {
  try {
    return nlohmann::json(v);
  } catch (...) {
    return nullptr;
  }
}

// Milliseconds since the Unix epoch, now.
int64_t NowMillis();

// The short storage id of a mount made from `parts` (joined by "-"): the XXH3-64
// (seed 0) of the joined text, its four low-order bytes as hex, least significant
// byte first, two lower-case digits each (8 characters).
std::string StorageID(std::initializer_list<std::string_view> parts);

}  // namespace tvl::stratafs::fs
