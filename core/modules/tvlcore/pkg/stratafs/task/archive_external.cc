// Encrypted 7z and RAR archives through Debian's programs: `7zz` (package 7zip) and
// `unar` (RAR; Debian's 7zip leaves the RAR codec out). The password is typed once at
// their prompt, on a pseudo-terminal of their own, after they turned echo off; a second
// prompt means a wrong password and ends the program. Their output is never logged. Each file they
// write is bounded by `prlimit --fsize`, and the whole folder by a watcher that
// ends the program once the limits of ArchiveLimits are passed.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/sutils/pty.h"
#include "core/modules/tvlcore/pkg/stratafs/task/archive.h"

namespace tvl::stratafs::task {
namespace {

namespace stdfs = std::filesystem;

// Both programs' prompts end their first line with this.
constexpr std::string_view kPrompt = "assword (will not be";
constexpr std::string_view kErrUnpack = "解压失败: ";

int64_t FolderBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

}  // namespace

Status UnpackWithProgram(std::stop_token ctx, bool rar, const std::string& archive, const std::string& out,
                         const std::string& password, int64_t archive_size) {
  // The answer to the prompt is one line: a password that would end it early, or
  // type more than the password, is no password of this archive.
  if (password.find_first_of("\r\n") != std::string::npos) return Err(std::string(kErrWrongPassword));
  const ArchiveLimits lim = GetArchiveLimits();
  const int64_t cap = std::min<int64_t>(
      lim.max_total_bytes, std::max<int64_t>(lim.ratio_floor, lim.max_ratio * std::max<int64_t>(archive_size, 1)));
  std::vector<std::string> args{"--fsize=" + std::to_string(cap), "--"};
  if (rar) {
    // Not quiet: unar asks for a password only when it may talk (with "-q" it ends
    // with "Use the -p option", which would put the password into its arguments).
    args.insert(args.end(), {"unar", "-f", "-D", "-nr", "-o", out, "--", archive});
  } else {
    args.insert(args.end(), {"7zz", "x", "-y", "-bd", "-o" + out, "--", archive});
  }
  sutils::Command c = sutils::Cmd("prlimit", std::move(args));
  c.deadline = std::chrono::steady_clock::now() + lim.program_timeout;
  c.stop = ctx;
  auto p = sutils::StartOnPty(std::move(c), 24, 200);
  if (!p) return std::unexpected(p.error());
  sutils::PtyProcess& proc = **p;

  // The watcher ends the program once the folder passes the cap.
  std::atomic<bool> too_large{false};
  std::mutex wmu;
  std::condition_variable wcv;
  bool finished = false;
  std::thread watcher([&] {
    std::unique_lock lk(wmu);
    while (!finished) {
      wcv.wait_for(lk, std::chrono::milliseconds(100));
      if (finished) break;
      if (FolderBytes(out) > cap) {
        too_large = true;
        proc.Kill();
        break;
      }
    }
  });

  int prompts = 0;
  bool wrong = false;
  std::string seen;
  size_t pos = 0;
  char buf[4096];
  for (ssize_t n; (n = proc.Read(buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
    for (size_t f; (f = seen.find(kPrompt, pos)) != std::string::npos; pos = f + kPrompt.size()) {
      if (++prompts == 1) {
        // 7zz prints the prompt before it turns echo off, and that flushes what was
        // typed: the answer waits for it (a program that keeps echo on gets it after
        // the limit).
        (void)proc.WaitEchoOff(std::chrono::seconds(2));
        (void)proc.Write(password + "\n");
      } else {
        proc.Kill();
      }
    }
    // 7zz: "Wrong password"; unar: "Missing or wrong password" (where the format
    // can tell).
    if (seen.find("Wrong password") != std::string::npos || seen.find("wrong password") != std::string::npos) {
      wrong = true;
    }
    if (seen.size() > 64 * 1024) {
      size_t keep = std::min(pos, seen.size() - kPrompt.size());
      seen.erase(0, keep);
      pos -= keep;
    }
  }
  Status st = proc.Wait();
  {
    std::lock_guard lk(wmu);
    finished = true;
  }
  wcv.notify_all();
  watcher.join();
  proc.Close();
  if (ctx.stop_requested()) return Err(std::string(kErrTaskCanceled));
  if (too_large) return Err("解压数据超过上限");
  if (prompts > 1 || (wrong && !st)) return Err(std::string(kErrWrongPassword));
  if (!st) return Err(std::string(kErrUnpack) + st.error().msg);
  return Ok();
}

}  // namespace tvl::stratafs::task
