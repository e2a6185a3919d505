// Archives: walking the entries of an archive in a space, and the compress and
// extract tasks of the task center ("tarvelle_compress_progress",
// "tarvelle_extract_progress").
//
// Reading: libarchive identifies the format from the content and walks ZIP, TAR (also
// compressed), RAR and 7z. An encrypted 7z or RAR archive (a password given) is
// unpacked by Debian's `7zz` or `unar` into a private scratch folder that is then
// walked like an archive; the password reaches them only through their prompt on a
// pseudo-terminal, never an argument or a log line. Entry names that are not UTF-8
// are decoded from GBK.
//
// Extraction never writes outside the destination folder: an absolute name, a ".."
// step, a link or hard link leading out, or an entry beneath a link fails the whole
// task. Entries are written into a hidden folder beside the destination and moved
// in only when the archive is complete; a failed or cancelled extraction leaves the
// destination as it was. The bytes written and their ratio to the archive's size are
// capped (ArchiveLimits).
//
// Compression writes a ZIP archive (Deflate, already compressed formats stored),
// encrypted with AES-256 when a password is given, under a temporary name that
// becomes the archive's name only when it is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/task-center/processor.h"
#include "common/task-center/task.h"
#include "common/tvlerrors/error.h"
#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::stratafs::task {

using UGN = osentity::UserGroupNamespace;

inline constexpr std::string_view kTaskTypeExtract = "tarvelle_extract_progress";
inline constexpr std::string_view kTaskTypeCompress = "tarvelle_compress_progress";
inline constexpr std::string_view kKeyArchiverFormatErr = "error.fs.archiver_format_err";
inline constexpr std::string_view kErrTaskCanceled = "task canceled";
inline constexpr std::string_view kErrWrongPassword = "密码错误";

// Bounds of one extraction and of one walk through an outside program.
struct ArchiveLimits {
  int64_t max_total_bytes = int64_t{256} << 30;  // bytes written by one extraction
  int64_t max_ratio = 1000;                      // bytes written per byte of archive ...
  int64_t ratio_floor = int64_t{1} << 30;        // ... once more than this was written
  int64_t max_entries = 1'000'000;
  // Scratch folder of the outside programs (an appliance path; "" = the host's
  // temporary folder under the sandbox root).
  std::string scratch_dir;
  // Time an outside program may take to unpack.
  std::chrono::milliseconds program_timeout = std::chrono::hours(6);
};
void SetArchiveLimits(ArchiveLimits l);
ArchiveLimits GetArchiveLimits();

// One entry of an archive while the walk's handler runs.
struct ArchiveEntry {
  std::string name;         // the name as stored in the archive
  fs::TarveFileBasicInfoV2 info;  // Name (base name), Size, IsDir, Type, Mtime
  uint32_t mode = 0;        // the entry's mode: type bits (S_IFMT) and permissions
  std::string link_target;  // a symbolic link's target, else ""
  std::string hardlink;     // the entry a hard link names, else ""
  // Reads the entry's content (valid only during the handler call): fills the buffer,
  // 0 at the end.
  std::function<Result<size_t>(std::span<char>)> read;
};

// Answered by the handler for each entry; kSkipAll ends the walk without an error.
using EntryHandler = std::function<vfs::WalkResult(std::stop_token, const ArchiveEntry&)>;

// Walks the archive `u` of the owner `ugn`. Errors: the mount's or open's error, the
// reader's identification error, "error.fs.archiver_format_err" (default language)
// for a format that holds no entries to extract, a handler's error, "task canceled"
// when `ctx` is stopped.
Status WalkArchive(std::stop_token ctx, const osentity::UserGroupNamespace& ugn, const ufi::UFI& u,
                   const std::string& password, const EntryHandler& handler);
// The entry's name: as stored when it is valid UTF-8, else decoded from GBK, else as
// stored.
std::string ParseFullpathInArchiver(const ArchiveEntry& e);
// The same rule on a raw name.
std::string DecodeEntryName(const std::string& raw);

// The extract task's record and payload. The password is never stored: it is held
// in memory by task uuid while the task waits and runs.
struct UncompressTaskRecord {
  std::string SrcUFI;    // "srcUFI"
  std::string DestPUFI;  // "destUFI"
  std::string Password;  // "password" (never serialised into a stored payload)
};
struct CompressTaskRecord {
  std::vector<std::string> SrcUFIs;  // "srcUFIs"
  std::string DestPUFI;              // "destPUFI"
  std::string DestFilename;          // "destFilename"
  std::string Password;              // "password" (never serialised into a stored payload)
};
// Decodes the compress route's body (the password included).
void from_json(const nlohmann::json& j, CompressTaskRecord& r);

// What the archive tasks read from outside (tests replace it).
struct ArchiveEnv {
  // Files a task (default: the process's task-center client).
  std::function<Status(std::shared_ptr<taskcenter::TaskDO>)> request_task;
  // Called after each block an extraction wrote, with the run's context.
  std::function<void(std::stop_token)> on_block;
};
void SetArchiveEnv(ArchiveEnv env);

// Queues an extraction of the archive `src_ufi` into the folder `dest_pufi` for
// `ugn`. Error: `src_ufi` does not parse, or the task center refuses.
Status StartExtractTask(const osentity::UserGroupNamespace& ugn, const std::string& src_ufi,
                        const std::string& dest_pufi, const std::string& password);
// Queues a compression for `ugn`. Error: the task center refuses.
Status StartCompressTask(const osentity::UserGroupNamespace& ugn, CompressTaskRecord rec);

// The processor of "tarvelle_extract_progress": a fresh record per task.
class UncompressTaskProcessor : public taskcenter::Processor,
                                public taskcenter::RunProcessor,
                                public taskcenter::CancelProcessor {
 public:
  std::optional<taskcenter::TaskTypeDO> Config() override;
  std::shared_ptr<taskcenter::Processor> NewInstance(const nlohmann::json& payload) override;
  Status Run(taskcenter::TaskDO& task) override;
  Status Cancel(taskcenter::TaskDO&) override { return Ok(); }

 private:
  UncompressTaskRecord r_;
};

// The processor of "tarvelle_compress_progress": a fresh record per task.
class CompressTaskProcessor : public taskcenter::Processor,
                              public taskcenter::RunProcessor,
                              public taskcenter::CancelProcessor {
 public:
  std::optional<taskcenter::TaskTypeDO> Config() override;
  std::shared_ptr<taskcenter::Processor> NewInstance(const nlohmann::json& payload) override;
  Status Run(taskcenter::TaskDO& task) override;
  Status Cancel(taskcenter::TaskDO&) override { return Ok(); }

 private:
  CompressTaskRecord r_;
};

// ---- Used by the walk over outside programs (archive_external.cc) ----

// Unpacks an encrypted 7z (`7zz`) or RAR (`unar`) archive at the host path `archive`
// into the empty host folder `out`, answering the program's password prompt once.
// Error: the program failed (a wrong password included), was stopped, or wrote more
// than the limits allow.
Status UnpackWithProgram(std::stop_token ctx, bool rar, const std::string& archive, const std::string& out,
                         const std::string& password, int64_t archive_size);

}  // namespace tvl::stratafs::task
