/*
 * Queues a copy or move between storages as a task-center task and later runs it. NewSFSCopyTask
 * checks the request and the caller's rights, scans the sources for totals where files must be
 * copied, and hands an SFSCopyTask over as the payload. The processor's Run then picks one of
 * three ways: a rename inside one backend, a copy of one source within one storage, or the general
 * copy. Engine does the file work for them and writes its position into that same SFSCopyTask.
 * Pause stores the record and Resume loads it before running again, so the position fields must be
 * right whenever the engine returns a pause.
 */
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <mutex>

#include <fmt/format.h>

#include "common/sutils/path.h"
#include "common/task-center/client.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/refresh.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::task {
namespace {

using taskcenter::TaskDO;
using vfs::VFSPtr;

constexpr std::string_view kKeySrcInconsistent = "error.fs.src_storage_inconsistent";
constexpr std::string_view kKeyCannotMoveToSub = "error.fs.cannot_move_to_sub";
constexpr std::string_view kKeySrcNotExist = "error.fs.src_path_not_exist";
constexpr std::string_view kKeyDestExist = "error.fs.dest_path_exist";
constexpr std::string_view kKeyPathNotExist = "error.fs.path_not_exist";
constexpr std::string_view kKeyPathOpenFail = "error.fs.path_open_fail";
constexpr std::string_view kKeyDirCreateFail = "error.fs.dir_create_fail";
constexpr std::string_view kKeyPermissionDenied = "error.fs.permission_denied";
constexpr std::string_view kKeyMoveIncomplete = "error.fs.move_incomplete";

constexpr size_t kCopyBuffer = 512 * 1024;

// Guards the object behind EnvRef(), which hands out a bare reference: take this lock before
// calling it.
std::mutex env_mu;
CopyEnv& EnvRef() {
  // Never deleted, so the object stays usable while other static objects are being destroyed at
  // exit.
  static auto* e = new CopyEnv();
  return *e;
}
// Answers a copy, so that the hooks run without the lock held and a later SetCopyEnv does not
// change them halfway through a task.
CopyEnv Env() {
  std::lock_guard lk(env_mu);
  return EnvRef();
}

// A plain error with the text of a key in the default language, and a path after ":".
Error KeyErr(std::string_view key, std::string_view path = {}) {
  std::string text = core::i18n::TrDefault(key);
  // With a path "/docs/a.txt" the message reads "<text>:/docs/a.txt"; without one it is the text
  // alone.
  if (!path.empty()) text += ":" + std::string(path);
  return Error(text);
}
std::unexpected<Error> Fail(std::string_view key, std::string_view path = {}) {
  return std::unexpected(KeyErr(key, path));
}

bool IsPool(std::string_view t) { return t.starts_with("pool"); }
// The two views of one pool space's files (the trash and snapshots have paths of their own).
bool IsSpaceView(std::string_view t) { return t == ufi::kPoolMeta || t == ufi::kPoolRaw; }
// Two types still count as one storage when both are views of a pool space with the same UUID.
// IsNative builds on this, so a move from one view to the other becomes a plain rename.
bool SameStorage(const ufi::UFI& a, const ufi::UFI& b) {
  if (a.UUID != b.UUID) return false;
  return a.StorageType == b.StorageType || (IsSpaceView(a.StorageType) && IsSpaceView(b.StorageType));
}

// The slash put in front guarantees that rfind finds one. "/docs/a.txt" gives "a.txt"; the root
// gives an empty name, which is why the callers treat "/" separately.
std::string Base(std::string_view path) {
  std::string c = sutils::CleanPath(std::string("/") + std::string(path));
  auto slash = c.rfind('/');
  return c.substr(slash + 1);
}
std::string Dir(std::string_view path) {
  std::string c = sutils::CleanPath(std::string("/") + std::string(path));
  auto slash = c.rfind('/');
  // For "/a.txt" the only slash is at 0, where substr would give an empty string; the parent is
  // the root.
  return slash == 0 ? "/" : c.substr(0, slash);
}
std::string Join(std::string_view a, std::string_view b) { return sutils::JoinPath({"/", a, b}); }

// The hidden name a copy of `target` is written under until it is whole: ".<name>.tvlpart"
// in the target's folder, or, where that would pass the longest name a folder takes,
// ".tvlpart-" and a hash of the name. The same for every run of a task, so a paused
// copy finds its part again.
std::string PartName(std::string_view target) {
  constexpr size_t kMaxName = 255;
  constexpr std::string_view kSuffix = ".tvlpart";
  const std::string base = Base(target);
  std::string name;
  // Sizes are bytes, not characters: 1 for the dot and 8 for the suffix leave 246 bytes for the
  // name. A name of 82 characters at 3 bytes each (246) still fits, one of 83 (249) takes the
  // hashed form.
  if (base.size() + 1 + kSuffix.size() <= kMaxName) {
    name = "." + base + std::string(kSuffix);
  } else {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : base) h = (h ^ c) * 1099511628211ull;
    // This form is 25 bytes long whatever the name's length: 9 for the prefix and 16 hex digits.
    // It depends on the name alone, which lets a resumed run compute it again.
    name = fmt::format(".tvlpart-{:016x}", h);
  }
  return Join(Dir(target), name);
}

// Only the owner, the storage type and the UUID choose the mount; FullPath plays no part. One
// mount therefore serves all sources that share these, and paths are passed to it separately.
Result<VFSPtr> Load(const UGN& ugn, const ufi::UFI& u) {
  configs::VFSConfigs rec;
  rec.UGN = ugn;
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  return vfs::LoadFromConfig(std::move(rec));
}

// A folder never goes into itself: the destination equal to or below a source of the
// same storage, or a source that is the storage's root.
Status CheckNotIntoItself(const ufi::UFI& src, const ufi::UFI& dest) {
  // Wider than SameStorage: any two types beginning with "pool" match when their UUIDs are equal,
  // not just the two space views.
  bool same = src.UUID == dest.UUID && (src.StorageType == dest.StorageType ||
                                        (IsPool(src.StorageType) && IsPool(dest.StorageType)));
  if (!same) return Ok();
  // Moving or copying "/docs" to "/docs/old" is refused here, since the walk over the source would
  // meet the files it is writing. Every path lies below "/", so a root source is refused without
  // comparing.
  if (src.FullPath == "/" || sutils::IsSubDir(src.FullPath, dest.FullPath)) {
    return std::unexpected(I18nError(codes::kFail, std::string(kKeyCannotMoveToSub)));
  }
  return Ok();
}

// An empty namespace counts as the user's own. NewSFSCopyTask relies on this to spare own spaces
// the group permission check before a move.
bool IsOwnSpace(const UGN& u) {
  return u.Namespace.empty() || u.Namespace == osentity::kNamespaceMain || u.Namespace == osentity::kNamespacePrivate;
}

std::string SpaceName(const UGN& u) {
  if (u.Namespace == osentity::kNamespaceMain) return core::i18n::TrDefault("message.common.main_space");
  if (u.Namespace == osentity::kNamespacePrivate) return core::i18n::TrDefault("message.common.private_space");
  if (u.Namespace == "common") return core::i18n::TrDefault("message.common.common_space");
  // A namespace without a translated name is shown as it is.
  return u.Namespace;
}
std::string DisplayName(const VFSPtr& v) {
  std::string name = v->Backend()->Name();
  const auto& c = v->Configs();
  // The owner is optional in a mount's configuration, hence the fallback. Only pool storages get
  // the space's name appended, because one pool is shared by several spaces.
  if (IsPool(c.StorageType)) return name + "-" + SpaceName(c.UGN.value_or(UGN{}));
  return name;
}

// Wall-clock time, for the start shown in progress records. Intervals in this code are measured
// with steady_clock instead, which clock changes do not disturb.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when two mounts show the same files: one space, one storage or two views of
// one pool space.
bool SameFiles(const VFSPtr& a, const VFSPtr& b) {
  // Unlike SameStorage this compares the owners too: the same path in the main and the private
  // space names two different files, so a copy between them is no duplicate.
  const auto& x = a->Configs();
  const auto& y = b->Configs();
  if (!(x.UGN == y.UGN) || x.UUID != y.UUID) return false;
  return x.StorageType == y.StorageType || (IsSpaceView(x.StorageType) && IsSpaceView(y.StorageType));
}

// ---- The copy engine ----

class Engine {
 public:
  // Keeps references to the record and the task, so both must outlive the engine. Changes to the
  // record are seen directly by the processor that owns it.
  Engine(SFSCopyTask& t, TaskDO& task) : t_(t), task_(task), on_block_(Env().on_block) {}

  // Copies one source (file or folder) from `sm` to `target` on `dm`; a move removes
  // the source once all of it was copied.
  Status CommonCopy(const VFSPtr& sm, const std::string& src, const VFSPtr& dm, const std::string& target) {
    auto st = sm->Stat(src);
    if (!st) return Fail(kKeySrcNotExist, src);
    // The flag speaks for one source only, while one engine may copy many in turn; the removal at
    // the end relies on it covering just this source.
    skipped_ = false;
    if (st->IsDir) {
      auto w = vfs::WalkDir(sm->Backend(), src,
                            [&](const std::string& path, const fs::TvlDirEntry* e, const Error* err) -> vfs::WalkResult {
                              // Without an entry the path itself is gone and the walk ends with an
                              // error. An entry that comes with an error, such as an unreadable
                              // folder, is passed over, but the flag then keeps a moved source
                              // from being removed.
                              if (!e || err) {
                                skipped_ = true;
                                if (!e) return std::unexpected(KeyErr(kKeyPathNotExist, path));
                                return vfs::WalkAction::kContinue;
                              }
                              auto info = e->Info();
                              if (!info) return std::unexpected(KeyErr(kKeyPathNotExist, path));
                              // An entry that cannot be copied keeps a moved source, also
                              // when a resumed run passes over it.
                              if (!info->IsDir && info->Type != 1) skipped_ = true;
                              // A resumed run walks from the top again and passes over the first
                              // Offset entries by count, not by name. This needs the walk to
                              // deliver the entries in the same order in every run.
                              if (t_.CurrentOffset < t_.Offset) {
                                ++t_.CurrentOffset;
                                return vfs::WalkAction::kContinue;
                              }
                              // The source's prefix is cut off and the rest put below the target:
                              // with source "/docs" and target "/backup/docs", "/docs/a/b" becomes
                              // "/backup/docs/a/b". The source folder itself leaves an empty rest
                              // and maps to the target.
                              std::string rel = path.size() > src.size() ? path.substr(src.size()) : "";
                              std::string tp = sutils::JoinPath({"/", target, rel});
                              Status r = Ok();
                              // An exception costs only this entry and the walk goes on, whereas
                              // an error status returned by Entry ends the walk. A pause travels
                              // as such an error.
                              try {
                                r = Entry(sm, path, *info, dm, tp);
                              } catch (const std::exception& ex) {
                                core::log::Errorf("copy {}: {}", path, ex.what());
                                skipped_ = true;
                                return vfs::WalkAction::kContinue;
                              }
                              if (!r) return std::unexpected(r.error());
                              return vfs::WalkAction::kContinue;
                            });
      if (!w) return w;
    } else {
      fs::TarveFileBasicInfoV2 info = *st;
      // The same counter as in the walk, so a list of single files resumes by position too.
      if (t_.CurrentOffset < t_.Offset) {
        ++t_.CurrentOffset;
      } else if (auto r = CopyFile(sm, src, info, dm, target); !r) {
        return r;
      }
    }
    if (t_.PreferRename) {
      // Anything left out keeps the whole source in place, and the move fails.
      if (skipped_) return Fail(kKeyMoveIncomplete, src);
      // The source is removed only here, after every error and pause has returned and nothing was
      // skipped.
      if (auto r = sm->Backend()->RemoveAll(src); !r) return r;
      Refresh(sm, Dir(src), t_.SrcUGN);
    }
    return Ok();
  }

  // Renames inside one backend.
  Status NativeRename(const UGN& ugn, const VFSPtr& m, const std::string& src, const std::string& target) {
    // The root has no name that could change, so it is answered like a missing source.
    if (src == "/" || !m->Stat(src)) return Fail(kKeySrcNotExist, src);
    // Rename puts the new file over one already there, which place() counts on; here an existing
    // target must be refused first.
    if (m->Stat(target)) return Fail(kKeyDestExist, target);
    if (auto r = m->Backend()->Rename(src, target); !r) return r;
    // The item vanishes from one folder and appears in another, so both listings are refreshed.
    // One owner serves for both because a native rename never crosses owners.
    Refresh(m, Dir(src), ugn);
    Refresh(m, Dir(target), ugn);
    return Ok();
  }

 private:
  Status Entry(const VFSPtr& sm, const std::string& path, const fs::TarveFileBasicInfoV2& info, const VFSPtr& dm,
               const std::string& target) {
    if (info.Type == 2 || info.IsDir) {
      if (auto r = dm->Backend()->MkdirAll(target, 0755); !r) return Fail(kKeyDirCreateFail, path);
      // The scan in NewSFSCopyTask adds the sizes of folders to the total, so they are reported
      // here as well.
      task_.IncrementProgress(info.Size);
      Refresh(dm, Dir(target), t_.DestUGN);
      return Ok();
    }
    return CopyFile(sm, path, info, dm, target);
  }

  Status CopyFile(const VFSPtr& sm, const std::string& src, const fs::TarveFileBasicInfoV2& info, const VFSPtr& dm,
                  const std::string& target) {
    if (info.Type != 1) {
      // Links, devices, pipes and sockets are not copied.
      skipped_ = true;
      // Leaving the entry out is no error, so the rest of the tree is still copied; a move fails
      // at its end through skipped_.
      return Ok();
    }
    // A file is never copied onto itself.
    if (SameFiles(sm, dm) && sutils::CleanPath(src) == sutils::CleanPath(target)) return Fail(kKeyDestExist, target);
    // The source is opened before anything is created, so an unreadable file leaves no folder or
    // part behind at the destination.
    auto in = sm->Backend()->OpenFile(src, O_RDONLY, 0664);
    if (!in) return Fail(kKeyPathOpenFail, src);
    fs::FilePtr rf = std::move(*in);
    // Declared after the file pointer and therefore destroyed before it: the file is closed while
    // the object still exists.
    struct Closer {
      fs::File* f;
      ~Closer() { (void)f->Close(); }
    } close_in{rf.get()};
    std::string parent = Dir(target);
    if (auto r = dm->Backend()->MkdirAll(parent, 0755); !r) return Fail(kKeyDirCreateFail, parent);
    // Such a backend writes the file itself, so the part file and its resume logic below do not
    // apply.
    if (dm->ImplCopy()) return SelfCopy(*rf, info, dm, target, parent);
    // The copy is written under a hidden name beside the target and takes the target's
    // name only when whole, so that a killed or failed copy never leaves a part of a
    // file under its name. A paused copy keeps its part and continues it.
    const std::string part = PartName(target);
    fs::FS* backend = dm->Backend();
    // True for the one file that was being copied when the task paused; every other file starts
    // from the beginning.
    bool resume = !t_.PauseFile.empty() && t_.PauseFile == target;
    if (resume && !dm->Stat(part)) {
      // A copy paused by an earlier version wrote the target itself: that part is taken
      // over; without either the file starts again.
      auto held = dm->Stat(target);
      // A file shorter than the recorded offset cannot hold the bytes counted as copied: with an
      // offset of 3 MiB a target of 1 MiB is not taken over.
      const bool taken = held && !held->IsDir && held->Size >= t_.PauseFileOffset && backend->Rename(target, part);
      if (!taken) {
        // The bytes of the lost part will be copied again and are taken off: 10 MiB counted, 3 MiB
        // of them in this file, leaves 7 MiB. The bound keeps the count from going below 0.
        t_.CurrentSize = std::max<int64_t>(0, t_.CurrentSize - t_.PauseFileOffset);
        t_.PauseFile.clear();
        t_.PauseFileOffset = 0;
        resume = false;
      }
    }
    // A fresh start empties any part left by a killed run; a resumed one must keep the bytes
    // already there.
    int flags = O_RDWR | O_CREAT | (resume ? 0 : O_TRUNC);
    auto out = backend->OpenFile(part, flags, 0664);
    if (!out) return Fail(kKeyPathOpenFail, target);
    fs::FilePtr wf = std::move(*out);
    struct Closer2 {
      fs::File* f;
      ~Closer2() {
        // place() closes the file itself and sets this to null, so that it is not closed twice.
        if (f) (void)f->Close();
      }
    } close_out{wf.get()};
    // On any way out but a pause (and a completed copy, which renames it) the part goes.
    struct Dropper {
      // Created only once the part is open, so a failed open removes nothing. It is destroyed
      // before close_out: a failed copy removes the part while it is still open, which Linux
      // allows for host files.
      fs::FS* b;
      const std::string& path;
      bool keep = false;
      ~Dropper() {
        if (!keep) (void)b->Remove(path);
      }
    } drop_part{backend, part};
    int64_t start = 0;
    if (resume) {
      start = t_.PauseFileOffset;
      // Both files must go on at the same byte. Truncating first drops whatever the part holds
      // beyond the recorded offset, which can happen with a target that was taken over.
      if (!wf->Truncate(start) || !wf->Seek(start, 0)) return Fail(kKeyPathOpenFail, target);
      if (!rf->Seek(start, 0)) return Fail(kKeyPathOpenFail, src);
    }
    auto paused = [&](int64_t copied) {
      // The offset counts from the start of the file, CurrentSize only what this run added.
      // Resumed at 3 MiB and stopped after 2 MiB more, the offset becomes 5 MiB and CurrentSize
      // grows by 2 MiB.
      t_.PauseFileOffset = start + copied;
      t_.PauseFile = target;
      t_.CurrentSize += copied;
      // Without this the destructor would delete the part that the next run continues.
      drop_part.keep = true;
      return Err(std::string(kErrPause));
    };
    // Closes the whole part and gives it the target's name (replacing a file there).
    auto place = [&]() -> Status {
      // Closing comes before the rename because a write error may show only at close; the target
      // then still has its old content.
      auto closed = wf->Close();
      close_out.f = nullptr;
      if (!closed) return Fail(kKeyPathOpenFail, target);
      // The part is still marked for removal here, so a failed rename cleans it up. Only after
      // success is the mark lifted, as the part's name no longer belongs to this copy.
      if (auto r = backend->Rename(part, target); !r) {
        core::log::Errorf("copy {}: rename into place: {}", target, r.error().msg);
        return Fail(kKeyPathOpenFail, target);
      }
      drop_part.keep = true;
      return Ok();
    };
    // Shared by both ways of copying: KernelCopy adds to it, and the buffered loop starts from 0
    // because kUnsupported means that nothing was copied.
    int64_t copied = 0;
    auto ctx = task_.GetTaskCtx();
    // Within one file system the kernel copies (copy_file_range), a block at a time,
    // so that progress, pause and cancel work as with the buffered copy below.
    if (auto kernel = KernelCopy(*rf, *wf, ctx, copied); kernel != KernelCopyResult::kUnsupported) {
      if (kernel == KernelCopyResult::kStopped) return paused(copied);
      if (kernel == KernelCopyResult::kFailed) return Fail(kKeyPathOpenFail, target);
      if (auto r = place(); !r) return r;
      return Completed(info, target, parent, resume, &dm);
    }
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      auto n = rf->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        // The end of the file may arrive as an EOF error or as a read of 0 bytes; both end the
        // loop.
        if (fs::IsEOF(n.error())) break;
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      // Checked between read and write: the block just read is neither written nor counted, and
      // the resumed run seeks back and reads it again.
      if (ctx.stop_requested()) return paused(copied);
      if (auto w = wf->Write(std::string_view(buf.data(), *n)); !w) return std::unexpected(w.error());
      copied += static_cast<int64_t>(*n);
      task_.IncrementProgress(static_cast<int64_t>(*n));
      if (on_block_) on_block_(ctx);
    }
    if (auto r = place(); !r) return r;
    return Completed(info, target, parent, resume, &dm);
  }

  // Copies into a backend that writes files itself (CopyFS): its progress (the bytes
  // so far) reaches the task as differences; a pause or cancel ends the copy, and the
  // paused file starts again from 0 when the task resumes. A failing copy fails the
  // task with the backend's error.
  Status SelfCopy(fs::File& rf, const fs::TarveFileBasicInfoV2& info, const VFSPtr& dm, const std::string& target,
                  const std::string& parent) {
    // Needed only to clear the pause fields on completion; the copy itself starts from the first
    // byte either way.
    const bool resume = !t_.PauseFile.empty() && t_.PauseFile == target;
    auto ctx = task_.GetTaskCtx();
    int64_t reported = 0;
    auto progress = [&](int64_t written) {
      // The backend reports running totals and the task wants increments: reports of 4, 10 and 10
      // bytes become 4, 6 and nothing.
      if (written > reported) {
        task_.IncrementProgress(written - reported);
        reported = written;
      }
      if (on_block_) on_block_(ctx);
    };
    auto n = dm->Copy(rf, target, ctx, progress);
    // The stop matters only if the copy failed. One that finished just as the stop arrived counts
    // as complete.
    if (!n && ctx.stop_requested()) {
      // What was sent of this file is sent again: it does not count as done.
      t_.PauseFile = target;
      t_.PauseFileOffset = 0;
      return Err(std::string(kErrPause));
    }
    if (!n) {
      core::log::Errorf("copy into {}: {}", target, n.error().msg);
      return std::unexpected(n.error());
    }
    return Completed(info, target, parent, resume, &dm);
  }

  // kUnsupported sends CopyFile on to the buffered loop; the other three results settle the file.
  enum class KernelCopyResult { kUnsupported, kDone, kStopped, kFailed };

  // Copies the rest of `in` to `out` from their current positions with
  // copy_file_range when both are host files; kUnsupported (nothing copied) when they
  // are not, or when the kernel cannot copy between them (another file system).
  KernelCopyResult KernelCopy(fs::File& in, fs::File& out, const std::stop_token& ctx, int64_t& copied) {
    // Only a mounted file has the descriptor that the system call needs, so both sides must be
    // one.
    auto* a = dynamic_cast<mountedfs::MountedFile*>(&in);
    auto* b = dynamic_cast<mountedfs::MountedFile*>(&out);
    if (a == nullptr || b == nullptr) return KernelCopyResult::kUnsupported;
    for (bool first = true;; first = false) {
      if (ctx.stop_requested()) return KernelCopyResult::kStopped;
      // With null offsets the kernel uses and advances the files' own positions, so the seeks of a
      // resumed copy take effect. At most 512 KiB go per call, which bounds how long a pause waits
      // and how coarse the progress is.
      ssize_t n = ::copy_file_range(a->Fd(), nullptr, b->Fd(), nullptr, kCopyBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Falling back is allowed on the first call only: later, bytes may already have moved, and
        // the caller would take its count for 0.
        if (first && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
          return KernelCopyResult::kUnsupported;
        }
        core::log::Errorf("copy_file_range: {}", std::strerror(errno));
        return KernelCopyResult::kFailed;
      }
      // No bytes left to copy: the source's end is reached.
      if (n == 0) return KernelCopyResult::kDone;
      copied += n;
      task_.IncrementProgress(n);
      if (on_block_) on_block_(ctx);
    }
  }

  // Records a file copied completely.
  Status Completed(const fs::TarveFileBasicInfoV2& info, const std::string& target, const std::string& parent,
                   bool resume, const VFSPtr* dm = nullptr) {
    // The fields may describe another file that is still to come, so only the paused file itself
    // clears them.
    if (resume) {
      t_.PauseFile.clear();
      t_.PauseFileOffset = 0;
    }
    // Both counters rise together, so the pass-over test stays false for the rest of this run.
    ++t_.Offset;
    ++t_.CurrentOffset;
    t_.CurrentSize += info.Size;
    if (dm) Refresh(*dm, parent, t_.DestUGN);
    return Ok();
  }

  void Refresh(const VFSPtr& m, const std::string& folder, const UGN& ugn) {
    const auto& c = m->Configs();
    // A change in any pool view is announced under the raw type, so one space's files are always
    // refreshed under the same name.
    std::string type = IsPool(c.StorageType) ? std::string(ufi::kPoolRaw) : c.StorageType;
    vfs::TriggerRefreshTimer(ugn, {ufi::NewUFI(type, c.UUID, Join("/", folder))});
  }

  SFSCopyTask& t_;
  TaskDO& task_;
  std::function<void(std::stop_token)> on_block_;
  // Set when something in the current source was left out; a move then keeps that source and
  // fails.
  bool skipped_ = false;
};

// The duplicate name of `target` in its folder: "<stem>_copy<ext>", then with 1, 2, ...
Result<std::string> DuplicateName(const VFSPtr& m, const std::string& target) {
  std::string dir = Dir(target), base = Base(target);
  auto entries = m->ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> names;
  // The folder is listed once and the candidates are checked against this set, not against the
  // storage.
  for (const auto& e : *entries) names.insert(e->Name());
  auto dot = base.rfind('.');
  // Only the last dot splits, and a leading one does not: "a.tar.gz" gives "a.tar" and ".gz",
  // while ".profile" stays whole without an extension.
  std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
  std::string name = core::i18n::TrDefault("message.fs.copy_file_name", {stem});
  // Ends because the folder holds finitely many names. With "x_copy.txt" and "x_copy1.txt" taken,
  // i = 2 gives "x_copy2.txt".
  for (int i = 0;; ++i) {
    std::string cand = name + (i == 0 ? "" : std::to_string(i)) + ext;
    if (!names.contains(cand)) return Join(dir, cand);
  }
}

Status RunNativeRename(SFSCopyTask& t, TaskDO& task) {
  // One mount is enough for source and destination, since this path is taken only when both are
  // the same storage of one owner.
  auto dm = Load(t.DestUGN, t.DestUFI);
  if (!dm) return std::unexpected(dm.error());
  Engine e(t, task);
  const std::string dest = t.DestUFI.FullPath;
  if (t.SrcUFIs.size() == 1) {
    std::string target = dest;
    // An existing folder receives the source, any other destination is its new name: "/a/x" to
    // "/b" becomes "/b/x" if "/b" is a folder, else "/b".
    if (auto st = (*dm)->Stat(dest); st && st->IsDir) target = Join(dest, Base(t.SrcUFIs[0].FullPath));
    return e.NativeRename(t.SrcUGN, *dm, t.SrcUFIs[0].FullPath, target);
  }
  auto st = (*dm)->Stat(dest);
  if (!st) return Fail(kKeyPathNotExist, dest);
  if (!st->IsDir) return Fail(kKeyDestExist, dest);
  // The first failure ends the run; sources renamed before it stay at their new place.
  for (const auto& s : t.SrcUFIs) {
    if (auto r = e.NativeRename(t.SrcUGN, *dm, s.FullPath, Join(dest, Base(s.FullPath))); !r) return r;
  }
  return Ok();
}

Status RunNativeCopyOne(SFSCopyTask& t, TaskDO& task) {
  auto m = Load(t.SrcUGN, t.SrcUFIs[0]);
  if (!m) return std::unexpected(m.error());
  const std::string src = t.SrcUFIs[0].FullPath;
  if (src == "/" || !(*m)->Stat(src)) return Fail(kKeySrcNotExist);
  std::string target = t.DestUFI.FullPath;
  // The name is worked out once and kept in the record. Otherwise a resumed copy of "/docs" to
  // "/backup/docs" would find the folder made by its first run and go on in "/backup/docs/docs".
  if (!t.DestResolved) {
    if (target == "/") target = Join("/", Base(src));
    if (target != src) {
      if (auto st = (*m)->Stat(target); st) {
        if (st->IsDir) {
          target = Join(target, Base(src));
        } else if (target != t.PauseFile) {
          return Fail(kKeyDestExist);
        }
      }
    }
    // A copy onto the source itself (in place, or into its own folder) is a duplicate.
    if (target == src) {
      auto d = DuplicateName(*m, target);
      if (!d) return std::unexpected(d.error());
      target = *d;
    }
    t.DestUFI.FullPath = target;
    t.DestResolved = true;
  }
  // Starting from CurrentSize lets a resumed task continue its progress instead of showing 0
  // again.
  task.StartProgress(t.TotalSize, t.CurrentSize);
  Engine e(t, task);
  return e.CommonCopy(*m, src, *m, target);
}

Status RunCommonCopy(SFSCopyTask& t, TaskDO& task) {
  auto first = Load(t.SrcUGN, t.SrcUFIs[0]);
  if (!first) return std::unexpected(first.error());
  auto dm = Load(t.DestUGN, t.DestUFI);
  if (!dm) return std::unexpected(dm.error());
  const std::string dest = t.DestUFI.FullPath;
  auto dst = (*dm)->Stat(dest);
  // A file here is accepted only as the paused copy's own target; a folder or a missing path is
  // settled below.
  if (dest != "/" && dst && !dst->IsDir && dest != t.PauseFile) return Fail(kKeyDestExist, dest);
  task.StartProgress(t.TotalSize, t.CurrentSize);
  Engine e(t, task);
  if (t.SrcUFIs.size() == 1) {
    std::string target = dest;
    if (!t.DestResolved) {
      if (dst && dst->IsDir) target = Join(dest, Base(t.SrcUFIs[0].FullPath));
      // Copying a file into its own folder makes a duplicate instead of overwriting it.
      if (SameFiles(*first, *dm) && target == t.SrcUFIs[0].FullPath && !t.PreferRename) {
        auto d = DuplicateName(*dm, target);
        if (!d) return std::unexpected(d.error());
        target = *d;
      }
      t.DestUFI.FullPath = target;
      t.DestResolved = true;
    }
    return e.CommonCopy(*first, t.SrcUFIs[0].FullPath, *dm, target);
  }
  // Several sources need an existing folder to go into. A plain file was already refused above.
  if (!dst) return Fail(kKeyPathNotExist, dest);
  // The owner is not part of the key, because all sources of a task belong to SrcUGN.
  std::map<std::string, VFSPtr> mounts{{t.SrcUFIs[0].StorageType + "-" + t.SrcUFIs[0].UUID, *first}};
  // Only moves raise DoneSources. A copy starts at the first source again and lets Offset pass
  // over entries across the whole list.
  for (size_t i = static_cast<size_t>(t.DoneSources); i < t.SrcUFIs.size(); ++i) {
    const auto& s = t.SrcUFIs[i];
    if (s.FullPath == "/") return Fail(kKeySrcNotExist);
    std::string key = s.StorageType + "-" + s.UUID;
    if (!mounts.contains(key)) {
      auto m = Load(t.SrcUGN, s);
      if (!m) return std::unexpected(m.error());
      mounts[key] = *m;
    }
    const VFSPtr& sm = mounts[key];
    if (!sm->Stat(s.FullPath)) return Fail(kKeySrcNotExist, s.FullPath);
    std::string target = dest == "/" ? Join("/", Base(s.FullPath)) : Join(dest, Base(s.FullPath));
    if (SameFiles(sm, *dm) && target == s.FullPath) {
      if (t.PreferRename) continue;  // already where it is to go
      auto d = DuplicateName(*dm, target);
      if (!d) return std::unexpected(d.error());
      target = *d;
    }
    if (auto r = e.CommonCopy(sm, s.FullPath, *dm, target); !r) return r;
    if (t.PreferRename) {
      // The completed source is gone: a resumed run starts after it.
      ++t.DoneSources;
      // Offset counts entries in the sources that remain. Those of a removed source will not be
      // walked again, so keeping their count would pass over entries of the next source.
      t.Offset = 0;
      t.CurrentOffset = 0;
    }
  }
  return Ok();
}

}  // namespace

void from_json(const nlohmann::json& j, SFSCopyTaskReq& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "request must be an object", &j);
  // Here and below a missing or null field keeps its default, while a value of the wrong type
  // throws.
  if (auto it = j.find("srcUFIs"); it != j.end() && !it->is_null()) it->get_to(r.SrcUFIs);
  if (auto it = j.find("destUFI"); it != j.end() && !it->is_null()) it->get_to(r.DestUFI);
  if (auto it = j.find("destNamespace"); it != j.end() && !it->is_null()) it->get_to(r.DestNamespace);
  if (auto it = j.find("preferRename"); it != j.end() && !it->is_null()) it->get_to(r.PreferRename);
  if (auto it = j.find("taskUUID"); it != j.end() && !it->is_null()) it->get_to(r.TaskUUID);
}

// The keys must match those read by from_json, or a paused task loses part of its position.
// CurrentOffset is not stored because each run counts it from 0.
void to_json(nlohmann::json& j, const SFSCopyTask& t) {
  j = nlohmann::json{{"srcUGN", t.SrcUGN},
                     {"srcUFIs", t.SrcUFIs},
                     {"destUGN", t.DestUGN},
                     {"destUFI", t.DestUFI},
                     {"totalSize", t.TotalSize},
                     {"totalFile", t.TotalFile},
                     {"currentSize", t.CurrentSize},
                     {"offset", t.Offset},
                     {"preferRename", t.PreferRename},
                     {"pauseFile", t.PauseFile},
                     {"pauseFileOffset", t.PauseFileOffset},
                     {"doneSources", t.DoneSources},
                     {"destResolved", t.DestResolved}};
}

void from_json(const nlohmann::json& j, SFSCopyTask& t) {
  t = SFSCopyTask{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "task must be an object", &j);
  // Absent keys keep the defaults set above, so a record stored without some of these fields still
  // loads.
  auto get = [&](const char* k, auto& out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) it->get_to(out);
  };
  get("srcUGN", t.SrcUGN);
  get("srcUFIs", t.SrcUFIs);
  get("destUGN", t.DestUGN);
  get("destUFI", t.DestUFI);
  get("totalSize", t.TotalSize);
  get("totalFile", t.TotalFile);
  get("currentSize", t.CurrentSize);
  get("offset", t.Offset);
  get("preferRename", t.PreferRename);
  get("pauseFile", t.PauseFile);
  get("pauseFileOffset", t.PauseFileOffset);
  get("doneSources", t.DoneSources);
  get("destResolved", t.DestResolved);
}

// Looking at the first source suffices: NewSFSCopyTask admits a move only if all sources share one
// storage, and Run uses this for a copy only with a single source.
bool IsNative(const SFSCopyTask& t) {
  if (!(t.SrcUGN == t.DestUGN) || t.SrcUFIs.empty()) return false;
  return SameStorage(t.SrcUFIs[0], t.DestUFI);
}

void SetCopyEnv(CopyEnv env) {
  std::lock_guard lk(env_mu);
  EnvRef() = std::move(env);
}

Status NewSFSCopyTask(const UGN& caller, SFSCopyTaskReq req) {
  const CopyEnv env = Env();
  SFSCopyTask t;
  t.PreferRename = req.PreferRename;
  // The caller may choose the id, which lets it follow the scan's records before the task is
  // queued.
  if (req.TaskUUID.empty()) req.TaskUUID = taskcenter::NewUUID();
  const auto param_err = [] { return std::unexpected(I18nError(codes::kFail, std::string(keys::kParamErr))); };
  if (req.SrcUFIs.empty()) return param_err();
  if (t.PreferRename) {
    if (req.DestUFI.empty()) return param_err();
  } else if (req.DestUFI.empty() != req.DestNamespace.empty()) {
    return param_err();
  } else if (req.DestUFI.empty()) {
    if (req.SrcUFIs.size() != 1) return param_err();
    req.DestUFI = req.SrcUFIs[0];
  }
  t.SrcUGN = caller;
  for (const auto& s : req.SrcUFIs) {
    auto u = ufi::NewUFIFromSerialize(s);
    if (!u) return std::unexpected(u.error());
    // Run judges a move by its first source alone, so a source from another storage must be
    // refused here.
    if (t.PreferRename && !t.SrcUFIs.empty() &&
        (u->StorageType != t.SrcUFIs[0].StorageType || u->UUID != t.SrcUFIs[0].UUID)) {
      return std::unexpected(I18nError(codes::kFail, std::string(kKeySrcInconsistent)));
    }
    t.SrcUFIs.push_back(std::move(*u));
  }
  if (auto c = ufi::ValidateUFIsCover(t.SrcUFIs); !c) return c;
  auto d = ufi::NewUFIFromSerialize(req.DestUFI);
  if (!d) return std::unexpected(d.error());
  t.DestUFI = std::move(*d);
  // No namespace means the caller's own identity. The main and private spaces carry the user name
  // in the second field too; any other namespace carries the owner group there.
  if (req.DestNamespace.empty()) {
    t.DestUGN = caller;
  } else if (req.DestNamespace == osentity::kNamespaceMain || req.DestNamespace == osentity::kNamespacePrivate) {
    t.DestUGN = {caller.Username, caller.Username, req.DestNamespace};
  } else {
    t.DestUGN = {caller.Username, std::string(osentity::kGroupOwner), req.DestNamespace};
  }
  // Checked before the scan, so a refused request does not walk the sources first.
  Status w = env.check_write ? env.check_write(t.DestUGN, req.DeviceId)
                             : core::verifier::Default().CheckUGNWritePerm(t.DestUGN, req.DeviceId);
  if (!w) return w;
  if (t.PreferRename) {
    // A move deletes its sources: it needs the remove right where they are, and a
    // snapshot is read-only.
    bool can_remove = env.can_remove ? env.can_remove(t.SrcUGN)
                                     : (IsOwnSpace(t.SrcUGN) || core::verifier::Default().CheckGroupSpacePerm(t.SrcUGN, 4));
    if (!can_remove) return std::unexpected(I18nError(codes::kForbidden, std::string(kKeyPermissionDenied)));
    // The first source speaks for all, since a move's sources share one storage type.
    if (t.SrcUFIs[0].StorageType == ufi::kPoolSnapshot) {
      return std::unexpected(I18nError(codes::kForbidden, std::string(kKeyPermissionDenied)));
    }
  }
  // A folder is never copied or moved into itself. A copy onto the source's own path
  // is a copy in place (a duplicate); a move there is refused.
  for (const auto& s : t.SrcUFIs) {
    // CheckNotIntoItself counts an equal path as inside, so a copy in place has to be let through
    // before it.
    if (!t.PreferRename && SameStorage(s, t.DestUFI) &&
        sutils::CleanPath(s.FullPath) == sutils::CleanPath(t.DestUFI.FullPath)) {
      continue;
    }
    if (auto r = CheckNotIntoItself(s, t.DestUFI); !r) return r;
  }
  const std::string op = core::i18n::TrDefault(t.PreferRename ? "message.fs.rename_op" : "message.fs.copy_op");
  std::string title;
  // A rename moves no file contents, so nothing is scanned and the title gives the number of
  // sources instead of files.
  if (IsNative(t) && t.PreferRename) {
    auto dm = Load(caller, t.DestUFI);
    if (!dm) return std::unexpected(dm.error());
    std::string name = (*dm)->Backend()->Name();
    title = core::i18n::TrDefault("message.task.sfs_copy_title",
                                  {std::to_string(t.SrcUFIs.size()), op, name, op, name});
  } else {
    auto dm = Load(t.DestUGN, t.DestUFI);
    if (!dm) return std::unexpected(dm.error());
    auto sm0 = Load(t.SrcUGN, t.SrcUFIs[0]);
    if (!sm0) return std::unexpected(sm0.error());
    const std::string src_name = DisplayName(*sm0), dest_name = DisplayName(*dm);
    std::map<std::string, VFSPtr> cache;
    int64_t files = 0, bytes = 0;
    auto last = std::chrono::steady_clock::now();
    for (const auto& s : t.SrcUFIs) {
      std::string key = s.StorageType + "-" + s.UUID;
      if (!cache.contains(key)) {
        auto m = Load(t.SrcUGN, s);
        if (!m) return std::unexpected(m.error());
        cache[key] = *m;
      }
      const VFSPtr& m = cache[key];
      if (!m->Stat(s.FullPath)) return std::unexpected(I18nError(codes::kFail, std::string(kKeySrcNotExist)));
      auto walk = vfs::WalkDir(m->Backend(), s.FullPath,
                               [&](const std::string&, const fs::TvlDirEntry* e, const Error* err) -> vfs::WalkResult {
                                 if (!e) return std::unexpected(err ? *err : Error("no entry"));
                                 auto info = e->Info();
                                 if (!info) return std::unexpected(info.error());
                                 // Files and folders are the kinds whose sizes the engine reports
                                 // as progress; links and devices are skipped there and must not
                                 // raise the total.
                                 if (info->Type == 1 || info->Type == 2) {
                                   ++files;
                                   bytes += info->Size;
                                 }
                                 // At most one record per second, however many entries the walk
                                 // passes.
                                 if (env.publish && std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
                                   last = std::chrono::steady_clock::now();
                                   taskcenter::ProgressRecord p;
                                   p.Id = req.TaskUUID;
                                   p.TaskType = std::string(kTaskTypeSFSCopy);
                                   p.TaskTitle = core::i18n::TrDefault("message.task.sfs_scan_title",
                                                                       {op, src_name, op, dest_name});
                                   p.Start = NowMs();
                                   p.ProcessDesc = core::i18n::TrDefault("message.task.sfs_scan_desc",
                                                                         {std::to_string(files)});
                                   // The task is not queued yet during the scan, so its record
                                   // shows it as waiting.
                                   p.Status = taskcenter::kStatusWaiting;
                                   env.publish(caller, taskcenter::NotifyUGN, p);
                                 }
                                 return vfs::WalkAction::kContinue;
                               });
      if (!walk) return walk;
    }
    t.TotalSize = bytes;
    t.TotalFile = files;
    title = core::i18n::TrDefault("message.task.sfs_copy_title",
                                  {std::to_string(files), op, src_name, op, dest_name});
  }
  auto task = taskcenter::NewTaskDOBuilder()
                  .UGN(caller)
                  .TaskType(std::string(kTaskTypeSFSCopy))
                  .TaskTitle(title)
                  .Payload(t)
                  .Build();
  // Replaces the id from the builder, so that the scan's records and the task itself appear under
  // one id.
  task->UUID = req.TaskUUID;
  if (env.request_task) return env.request_task(task);
  auto client = taskcenter::Client();
  if (!client) return Err("task center not started");
  return client->RequestTask(task);
}

std::optional<taskcenter::TaskTypeDO> SFSCopyTaskProcessor::Config() {
  return taskcenter::NewTaskTypeDOBuilder()
      .TaskType(std::string(kTaskTypeSFSCopy))
      .TaskName(core::i18n::TrDefault("message.task.sfs_copy_task"))
      .NotifyType(taskcenter::NotifyUGN)
      .NotifyTimeInterval(1000)
      .NotifyRate(true)
      .RateType(taskcenter::RateBytes)
      .Limit(10)
      .Persistent(true)
      .NewInstance(true)
      .Build();
}

std::shared_ptr<taskcenter::Processor> SFSCopyTaskProcessor::NewInstance(const nlohmann::json& payload) {
  auto p = std::make_shared<SFSCopyTaskProcessor>();
  try {
    // A payload that cannot be read leaves the record empty; Run then fails on the missing sources
    // instead of copying something half decoded.
    p->t_ = payload.get<SFSCopyTask>();
  } catch (const std::exception& e) {
    core::log::Warnf("copy task payload: {}", e.what());
  }
  return p;
}

Status SFSCopyTaskProcessor::Run(taskcenter::TaskDO& task) {
  // The count of passed entries starts over with each walk, while Offset keeps what earlier runs
  // completed.
  t_.CurrentOffset = 0;
  if (t_.SrcUFIs.empty()) return Fail(kKeySrcNotExist);
  if (IsNative(t_) && t_.PreferRename) return RunNativeRename(t_, task);
  if (t_.SrcUFIs.size() == 1 && IsNative(t_) && !t_.PreferRename) return RunNativeCopyOne(t_, task);
  // Takes the rest: other storages or owners, and copies of several sources even within one
  // storage.
  return RunCommonCopy(t_, task);
}

Status SFSCopyTaskProcessor::Pause(taskcenter::TaskDO& task) {
  // Stores the position that the engine left in the record when it returned the pause.
  task.SaveCurrentContent(t_);
  return Ok();
}

Status SFSCopyTaskProcessor::Resume(taskcenter::TaskDO& task) {
  try {
    // The saved content replaces the record made from the payload, which knows nothing of the
    // progress. If it cannot be read the task fails rather than starting over.
    t_ = task.CurrentContent.get<SFSCopyTask>();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return Run(task);
}

}  // namespace tvl::stratafs::task
