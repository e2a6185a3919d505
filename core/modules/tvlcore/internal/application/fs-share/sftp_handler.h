// The file side of one SFTP session: RootHandler maps the SFTP requests onto the login's
// folder, ServeSftp reads the requests of one channel and answers them.
//
//   RootHandler h("/home/ann/main/syspool/films");        // appliance path
//   auto f = h.Filewrite({.method = "Put", .path = "/a.txt", .pflags = kWrite | kCreat});
//
// Confinement: every request path is made absolute and cleaned (".." never climbs above
// "/"), then resolved beneath the folder by MountedFS, whose openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS refuses a symbolic link that leads out of it.
// Files are made with mode 0664 and folders with 0755, given explicitly.
//
// One RootHandler per session; its requests arrive one after another.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/osentity/file_meta.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tvl::core::fsshare {

// The storage type and uuid of the file system of an SFTP session.
inline constexpr std::string_view kSftpStorage = "sftp";
inline constexpr mode_t kSftpFileMode = 0664;
inline constexpr mode_t kSftpDirMode = 0755;

// The SFTP open flags.
inline constexpr uint32_t kPFlagRead = 0x01, kPFlagWrite = 0x02, kPFlagAppend = 0x04, kPFlagCreat = 0x08,
                          kPFlagTrunc = 0x10, kPFlagExcl = 0x20;

// The attributes a request may carry; unset groups are absent.
struct SftpAttrs {
  std::optional<uint64_t> size;
  std::optional<std::pair<uint32_t, uint32_t>> uid_gid;
  std::optional<uint32_t> permissions;
  std::optional<std::pair<uint32_t, uint32_t>> atime_mtime;  // seconds since 1970
};

struct SftpRequest {
  std::string method;  // "Get", "Put", "Mkdir", "Rmdir", "Remove", "Rename", "Setstat", "List", "Stat", ...
  std::string path;
  std::string target;  // "Rename": the new name
  uint32_t pflags = 0;
  SftpAttrs attrs;
};

// One entry of a listing or of a Stat answer: its name, record and host mode.
struct SftpEntry {
  std::string name;
  osentity::TarveFileBasicInfoV2 info;
  mode_t mode = 0;
};

// The answer of a listing, read out in windows.
class listerat {
 public:
  explicit listerat(std::vector<std::unique_ptr<osentity::TvlDirEntry>> entries, std::vector<mode_t> modes = {})
      : entries_(std::move(entries)), modes_(std::move(modes)) {}
  // Fills `dst` (its size is the window) from entry `offset` on, in order. Stops with
  // no error when `dst` is full, with end-of-list ("EOF") when the entries run out
  // first (0 filled when offset is at or past the end), with the entry's error when
  // an entry cannot give its record; the number filled so far in each case.
  std::pair<size_t, Status> ListAt(std::vector<SftpEntry>& dst, size_t offset) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::unique_ptr<osentity::TvlDirEntry>> entries_;
  std::vector<mode_t> modes_;
};

// The error texts the session answers with.
inline constexpr std::string_view kSftpErrUnsupported = "unsupported";
inline constexpr std::string_view kSftpErrInvalid = "invalid argument";
inline constexpr std::string_view kSftpErrExists = "file already exists";

class RootHandler {
 public:
  // `root`: the appliance path of the login's folder.
  explicit RootHandler(std::string root);

  const std::string& Root() const { return root_; }
  const stratafs::mountedfs::MountedFS& FS() const { return fs_; }

  // "Get": the read flag is required; the file opened read-only.
  Result<stratafs::fs::FilePtr> Fileread(const SftpRequest& r);
  // "Put": the write flag is required; opened for reading and writing, created 0664
  // when missing (refused when it exists and the client asks for exclusive creation),
  // emptied when the client asks for truncation.
  Result<stratafs::fs::FilePtr> Filewrite(const SftpRequest& r);
  // "Mkdir", "Rmdir", "Remove", "Rename", "Setstat"; anything else: "unsupported".
  Status Filecmd(const SftpRequest& r);
  // "List" the folder, "Stat" (and "Lstat") one entry; anything else: "unsupported".
  Result<std::unique_ptr<listerat>> Filelist(const SftpRequest& r);
  // The record and host mode of a path (links inside the folder followed).
  Result<SftpEntry> StatEntry(const std::string& path);

 private:
  // Opens a file for reading and writing, creating it with kSftpFileMode when missing;
  // `exclusive`: an existing file is refused.
  Result<stratafs::fs::FilePtr> OpenOrCreate(const std::string& path, bool exclusive);

  std::string root_;
  stratafs::mountedfs::MountedFS fs_;
};

// How a session ended.
enum class SftpEnd { kClean, kDisconnected, kError };

// Serves the SFTP protocol (version 3) on `channel` until the client ends it. `err`
// holds the error text of kError.
SftpEnd ServeSftp(ssh_session_struct* session, ssh_channel_struct* channel, RootHandler& h, std::string& err);

}  // namespace tvl::core::fsshare
