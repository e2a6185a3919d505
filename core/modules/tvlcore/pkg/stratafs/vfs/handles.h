// The handle table of the handle-based file routes: small integer fds (0 … 65535) for
// open files, each tied to the owner triple that opened it.
//
// A number is reserved under the table's lock and the file is opened outside it, so a
// slow open (a cloud drive, a thumbnail the OS service makes) never holds up the other
// opens. A closed number is handed out again before any new one, the most recently
// closed first; a failed open gives its number back as if it had never been taken.
// Every operation is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::vfs {

inline constexpr int kMaxFD = 65535;
inline constexpr std::string_view kErrTooManyFiles = "打开文件达到最上限";

// One open file. Its operations forward to the file; they are serialised per handle,
// so parallel requests on one fd share its position safely.
class FileHandle {
 public:
  FileHandle(int fd, osentity::UserGroupNamespace owner, fs::FilePtr f)
      : fd_(fd), owner_(std::move(owner)), file_(std::move(f)) {}
  int GetFD() const { return fd_; }
  const osentity::UserGroupNamespace& Owner() const { return owner_; }
  // Runs `op` on the open file; the closed-file error once CloseFile has run.
  template <class Op>
  auto With(Op op) -> decltype(op(std::declval<fs::File&>())) {
    std::lock_guard lk(mu_);
    if (!in_use_) return std::unexpected(Error("文件已关闭: " + std::to_string(fd_)));
    return op(*file_);
  }
  // Closes the file once (later calls do nothing).
  void CloseOnce();

 private:
  const int fd_;
  const osentity::UserGroupNamespace owner_;
  std::mutex mu_;
  fs::FilePtr file_;
  bool in_use_ = true;
};
using FileHandlePtr = std::shared_ptr<FileHandle>;

class HandleManager {
 public:
  // What opens the file once a number is reserved.
  using Opener = std::function<Result<fs::FilePtr>()>;
  // Reserves a number, runs `open` outside the lock and stores the file under the
  // number; a failure returns the number and the open's error unchanged.
  Result<int> OpenWith(const osentity::UserGroupNamespace& owner, const Opener& open);
  // Parses the UFI, loads its mount for the owner and opens: the avatar, else the
  // thumbnail of a non-empty type, else the path with `flag` and `mode`.
  Result<int> OpenFile(const osentity::UserGroupNamespace& owner, std::string_view ufi_text, int flag, uint32_t mode,
                       bool avatar, std::string_view thumbnail_type);
  // The handle of `fd` when `owner` opened it: else "文件描述符错误: %d".
  Result<FileHandlePtr> GetFile(int fd, const osentity::UserGroupNamespace& owner);
  // Closes and frees `fd` when `owner` opened it: else "文件描述符无效: %d".
  Status CloseFile(int fd, const osentity::UserGroupNamespace& owner);

 private:
  std::mutex mu_;
  std::map<int, FileHandlePtr> handles_;
  int next_fd_ = 0;
  std::vector<int> free_fds_;
};

// The process-wide table; nullptr until InitHandles has run.
HandleManager* Handles();
void InitHandles();
// Drops the table (tests).
void ResetHandlesForTest();

}  // namespace tvl::stratafs::vfs
