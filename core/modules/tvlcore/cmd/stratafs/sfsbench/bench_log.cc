/*
 * Turns a level, a time, a message and a call site into one text line and writes it to standard
 * error and to a dated file. Log() formats the entry first, then takes mu_, lets RotateLocked()
 * open or change the file, and writes both copies. Once the object is built, fd_ and period_start_
 * change under that lock. The first entry opens the file, not the constructor, and a failure to
 * open it is retried at the next entry.
 */
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/bench_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/sutils/root.h"

namespace tvl::stratafs::sfsbench {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::system_clock;

constexpr auto kPeriod = std::chrono::hours(24);
constexpr auto kKeep = std::chrono::hours(72);

std::string_view Tag(BenchLevel l) {
  switch (l) {
    case BenchLevel::kPanic: return "PANI";
    case BenchLevel::kFatal: return "FATA";
    case BenchLevel::kError: return "ERRO";
    case BenchLevel::kWarn: return "WARN";
    case BenchLevel::kInfo: return "INFO";
    case BenchLevel::kDebug: return "DEBU";
  }
  return "DEBU";
}

std::string_view Colour(BenchLevel l) {
  switch (l) {
    case BenchLevel::kPanic:
    case BenchLevel::kFatal:
    case BenchLevel::kError: return "\x1b[31m";
    case BenchLevel::kWarn: return "\x1b[33m";
    case BenchLevel::kInfo: return "\x1b[36m";
    case BenchLevel::kDebug: return "\x1b[37m";
  }
  return "\x1b[37m";
}

std::string LocalText(system_clock::time_point t, const char* fmt_text) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // A format must yield less than 64 bytes, as strftime leaves buf unspecified when the text does
  // not fit; "2026-12-18 11:40:02" takes 20 with its terminator.
  char buf[64];
  std::strftime(buf, sizeof buf, fmt_text, &tm);
  return buf;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

BenchLog::BenchLog(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return system_clock::now(); };
}

BenchLog::~BenchLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BenchLog::Format(BenchLevel level, system_clock::time_point t, std::string_view msg,
                             const std::source_location& at) {
  return fmt::format("{} [{}] {} [{}:{}]\n", LocalText(t, "%Y-%m-%d %H:%M:%S"), Tag(level), msg,
                     stdfs::path(at.file_name()).filename().string(), at.line());
}

void BenchLog::RotateLocked(system_clock::time_point now) {
  if (fd_ >= 0 && now - period_start_ < kPeriod) return;
  const stdfs::path dir = sutils::RootPath(kLogDir);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  // On a failure here or at open, fd_ and period_start_ keep their values, so a file already open
  // stays in use.
  if (ec) return;
  ::chmod(dir.c_str(), 0755);
  const std::string base(kLogFile);
  const std::string name = base + "." + LocalText(now, "%Y%m%d%H%M");
  // O_APPEND matters when the process restarts within the same minute: the name is then the same
  // and the earlier entries are kept.
  int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  period_start_ = now;
  // The link names the current file; swapped in through a rename.
  const stdfs::path tmp = dir / (base + ".link-tmp");
  stdfs::remove(tmp, ec);
  // The link target is the bare file name, so it resolves inside the folder whatever root the
  // folder is seen from.
  stdfs::create_symlink(name, tmp, ec);
  if (!ec) stdfs::rename(tmp, dir / base, ec);
  // Old periods go.
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    const std::string f = e.path().filename().string();
    if (!f.starts_with(base + ".") || f == name || e.is_symlink()) continue;
    auto mtime = stdfs::last_write_time(e.path(), ec);
    if (ec) continue;
    auto age = stdfs::file_time_type::clock::now() - mtime;
    if (age > kKeep) stdfs::remove(e.path(), ec);
  }
}

void BenchLog::Log(BenchLevel level, std::string_view msg, std::source_location at) {
  const auto now = clock_();
  std::string line = Format(level, now, msg, at);
  std::lock_guard lk(mu_);
  RotateLocked(now);
  // On standard error the bracketed level carries its colour.
  const std::string tag = fmt::format("[{}]", Tag(level));
  std::string coloured = line;
  // The local time before the tag has no bracket, so the first match is the level, even when the
  // message itself contains "[INFO]".
  if (auto p = coloured.find(tag); p != std::string::npos) {
    coloured.replace(p, tag.size(), fmt::format("{}{}\x1b[0m", Colour(level), tag));
  }
  WriteAll(2, coloured);
  if (fd_ >= 0) WriteAll(fd_, line);
}

BenchLog& Log() {
  static auto* l = new BenchLog();
  return *l;
}

}  // namespace tvl::stratafs::sfsbench
