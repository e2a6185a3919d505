/*
 * Keeps one integer mode in a file, with the mode before it in a second file so that a change can
 * be rolled back. The free functions take a file lock around each access, and changes also drive
 * the LED through an installed setter. The listener adds an in-memory copy: its own calls and a
 * watcher thread update that copy under a reader-writer lock, and hooks are told afterwards, when
 * the value really changed.
 */
#include "common/osentity/system_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/plain_log.h"
#include "common/sutils/file_watch.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::osentity {
namespace {

std::mutex& LedMu() {
  // A function-local static is built on first use, so it is ready even for a caller that runs
  // during static initialisation.
  static std::mutex mu;
  return mu;
}
std::function<void(LedStatus)>& LedSetter() {
  static std::function<void(LedStatus)> f;
  return f;
}

// An flock held for the life of the object.
class FileLock {
 public:
  static Result<FileLock> Take(int op) {
    // The lock has its own file because the mode file is replaced by rename: a lock on the old
    // file would not exclude a process that opens the new one.
    std::string path = sutils::RootPath(kModeLockFile);
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
    while (::flock(fd, op) != 0) {
      // A signal can interrupt the wait, which is then simply resumed.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return Err(fmt::format("flock {}: {}", path, std::strerror(e)));
    }
    return FileLock(fd);
  }
  // The source is left with -1, so only one destructor unlocks and closes the descriptor.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The mode in a file: trimmed, decimal with an optional sign, not negative.
Result<Mode> ReadModeFile(std::string_view appliance_path) {
  auto text = sutils::ReadFile(sutils::RootPath(appliance_path));
  if (!text) return std::unexpected(text.error());
  std::string_view t = sutils::TrimSpace(*text);
  // from_chars accepts a minus sign but no plus sign, so "+3" is parsed as "3".
  if (t.starts_with('+')) t.remove_prefix(1);
  Mode m = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), m);
  // The whole text must be used up: "3x" stops at the x and fails, and a number too large for Mode
  // fails through ec.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
    return Err(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", sutils::TrimSpace(*text)));
  }
  if (m < 0) return Err("系统状态异常");
  return m;
}

Mode ModeOr10(std::string_view appliance_path) { return ReadModeFile(appliance_path).value_or(osconst::kModeAbnormal); }

Status WriteMode(std::string_view appliance_path, Mode m) {
  return sutils::WriteFileAtomic(sutils::RootPath(appliance_path), std::to_string(m), 0600);
}

// With mode 3 stored, setting 8 leaves 3 as the previous mode and 8 as the current one, and a
// rollback returns to 3. Setting 8 twice makes the previous mode 8 as well, so a rollback then
// stays at 8.
Status SetLocked(Mode m, bool strict) {
  auto lock = FileLock::Take(LOCK_EX);
  if (!lock) return std::unexpected(lock.error());
  Mode prev = osconst::kModeAbnormal;
  if (auto cur = ReadModeFile(kModeFile)) {
    prev = *cur;
  } else if (strict) {
    return std::unexpected(cur.error());
  }
  if (auto s = WriteMode(kPrevModeFile, prev); !s) return s;
  if (auto s = WriteMode(kModeFile, m); !s) return s;
  ::sync();
  // The setter runs with the exclusive lock still held. It must not call a function that takes
  // this lock, because flock treats a second open, even in the same process, as another holder and
  // would wait forever.
  LightOnLedForMode(m);
  return Ok();
}

}  // namespace

void SetSystemLedSetter(std::function<void(LedStatus)> setter) {
  std::lock_guard lock(LedMu());
  LedSetter() = std::move(setter);
}

std::optional<LedStatus> LedStatusOfMode(Mode m) {
  switch (m) {
    case osconst::kModeInitial:
    case osconst::kModePowerSave:
      return LedStatus::Connecting;
    case osconst::kModeNormal:
      return LedStatus::Normal;
    case osconst::kModeRestoring:
    case osconst::kModeAbnormal:
      return LedStatus::Abnormal;
    default:
      return std::nullopt;
  }
}

void LightOnLedForMode(Mode m) {
  auto st = LedStatusOfMode(m);
  if (!st) return;
  std::function<void(LedStatus)> f;
  {
    std::lock_guard lock(LedMu());
    // Copied out so that the setter runs without the mutex and may itself install another.
    f = LedSetter();
  }
  if (f) f(*st);
}

namespace {
std::atomic<uint64_t> mode_file_reads{0};
}  // namespace

uint64_t SystemModeFileReads() { return mode_file_reads.load(std::memory_order_relaxed); }

Result<Mode> GetSystemMode() {
  mode_file_reads.fetch_add(1, std::memory_order_relaxed);
  auto lock = FileLock::Take(LOCK_SH);
  if (!lock) return std::unexpected(lock.error());
  return ModeOr10(kModeFile);
}

Result<Mode> GetSystemModeStrict() {
  auto lock = FileLock::Take(LOCK_SH);
  if (!lock) return std::unexpected(lock.error());
  return ReadModeFile(kModeFile);
}

Status SetSystemMode(Mode m) { return SetLocked(m, false); }
Status SetSystemModeStrict(Mode m) { return SetLocked(m, true); }

Status RollbackSystemMode() {
  auto lock = FileLock::Take(LOCK_EX);
  if (!lock) return std::unexpected(lock.error());
  // A successful rollback removes this file, so a second one in a row finds nothing and writes 10.
  Mode prev = ModeOr10(kPrevModeFile);
  if (auto s = WriteMode(kModeFile, prev); !s) return s;
  LightOnLedForMode(prev);
  ::unlink(sutils::RootPath(kPrevModeFile).c_str());
  return Ok();
}

std::unique_ptr<SystemModeListener> SystemModeListener::NewSystemModeListener() {
  std::unique_ptr<SystemModeListener> l(new SystemModeListener());
  l->current_.store(osentity::GetSystemMode().value_or(osconst::kModeAbnormal));
  (void)l->StartListenModeChange();
  return l;
}

SystemModeListener::~SystemModeListener() {
  // The watch thread uses this object's members, so it has to end before they are destroyed.
  watch_.request_stop();
  if (watch_.joinable()) watch_.join();
}

Mode CurrentSystemMode() {
  if (ModeListener != nullptr) return ModeListener->GetSystemMode();
  return GetSystemMode().value_or(osconst::kModeAbnormal);
}

// Reads the atomic without mu_, so a reader does not wait while a writer holds mu_ during file
// access.
Mode SystemModeListener::GetSystemMode() const { return current_.load(std::memory_order_acquire); }

Status SystemModeListener::SetSystemMode(Mode m) {
  Mode before;
  {
    std::unique_lock lock(mu_);
    if (auto s = osentity::SetSystemMode(m); !s) return s;
    before = current_.load();
    // The watcher's later reload normally finds this same value, and Changed drops the equal pair,
    // so the hooks are not called twice for one change.
    current_.store(m, std::memory_order_release);
  }
  Changed(before, m);
  return Ok();
}

void SystemModeListener::ReloadSystemMode() {
  Mode before, after;
  {
    std::unique_lock lock(mu_);
    before = current_.load();
    after = osentity::GetSystemMode().value_or(osconst::kModeAbnormal);
    current_.store(after, std::memory_order_release);
  }
  Changed(before, after);
}

void SystemModeListener::OnChange(std::function<void(Mode, Mode)> fn) {
  if (!fn) return;
  std::lock_guard lk(hooks_mu_);
  hooks_.push_back(std::move(fn));
}

void SystemModeListener::Changed(Mode before, Mode after) {
  if (before == after) return;
  std::vector<std::function<void(Mode, Mode)>> hooks;
  {
    std::lock_guard lk(hooks_mu_);
    // Hooks run from a copy, so one may call OnChange without a deadlock; the added hook is first
    // called at the next change.
    hooks = hooks_;
  }
  for (const auto& h : hooks) concurrent::RunGuarded([&] { h(before, after); });
}

Status SystemModeListener::RollbackSystemMode() {
  std::unique_lock lock(mu_);
  // The cache is left alone so that the reload still sees a difference and calls the hooks.
  return osentity::RollbackSystemMode();
}

void SystemModeListener::LightOnLed() const { LightOnLedForMode(GetSystemMode()); }

Status SystemModeListener::StartListenModeChange() {
  auto w = sutils::FileWatcher::Create();
  if (!w) return std::unexpected(w.error());
  if (auto s = (*w)->Add(sutils::RootPath(kModeFile)); !s) return s;
  std::shared_ptr<sutils::FileWatcher> watcher = std::move(*w);
  // Set before the thread starts; set later, it could overwrite the false that a quickly ending
  // loop has stored.
  watching_ = true;
  // The captured shared pointer keeps the watcher alive after this function returns.
  watch_ = std::jthread([this, watcher](std::stop_token st) {
    concurrent::RunGuarded([&] {
      watcher->Run(
          st,
          [this](const sutils::FileEvent& ev) {
            if (ev.IsWriteOrAttrib()) ReloadSystemMode();
          },
          [](const Error& e) { concurrent::PlainPrintln("SystemModeListener watch err:", e.Text()); });
    });
    watching_ = false;
  });
  return Ok();
}

}  // namespace tvl::osentity
