/*
 * Sends the service log to stderr and to files that change with the time period and the size, with
 * a link under the plain name leading to the current file. For each message the sink formats the
 * text, lets OpenFor() choose the file by clock and message size, then appends and flushes. A
 * change of file goes through OpenPath() and ends in Purge(), which removes files by age and then
 * by total size. The file state is guarded by the sink's mutex, which spdlog holds while it calls
 * sink_it_() and flush_(). InitServiceLog() sets the default logger first, because the file sink
 * is added to it.
 */
#include "os/internal/pkg/log/log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <spdlog/sinks/stdout_sinks.h>
#include <vector>

#include "common/concurrent/plain_log.h"
#include "common/sutils/root.h"

namespace tvl::log {
namespace {





// Seconds east of UTC of the local zone at time t.
long LocalOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // The offset belongs to the moment t, so it follows daylight saving time; in a zone eight hours
  // ahead of UTC it is 28800.
  return tm.tm_gmtoff;
}

bool AllDigits(std::string_view s) {
  // Rejecting empty text makes IsStampedName() refuse a name that ends in a bare dot after the
  // stamp.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<name>.<12 digits>" or "<name>.<12 digits>.<part digits>".
bool IsStampedName(std::string_view file, std::string_view name) {
  // 13 is the dot plus twelve digits; testing the length first keeps the index and the substr
  // calls below in range. The link, which is just the name, is too short to match, so Purge()
  // passes over it.
  if (file.size() < name.size() + 13 || !file.starts_with(name) || file[name.size()] != '.') return false;
  std::string_view rest = file.substr(name.size() + 1);
  if (!AllDigits(rest.substr(0, 12))) return false;
  rest.remove_prefix(12);
  return rest.empty() || (rest.front() == '.' && AllDigits(rest.substr(1)));
}

}  // namespace


// A rotation of zero or less becomes one hour, and an empty clock becomes the system clock. No
// file is opened here; that waits for the first message.
TimeRotatingSink::TimeRotatingSink(std::string dir, std::string name, std::chrono::seconds max_age,
                                   std::chrono::seconds rotation, Clock clock)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      max_age_(max_age),
      rotation_(rotation.count() > 0 ? rotation : std::chrono::seconds(3600)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

TimeRotatingSink::~TimeRotatingSink() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<std::shared_ptr<TimeRotatingSink>> TimeRotatingSink::Create(std::string dir, std::string name,
                                                                    std::chrono::seconds max_age,
                                                                    std::chrono::seconds rotation, Clock clock) {
  // With the error_code form a directory that already exists is no error, and a real failure comes
  // back as a Result instead of an exception.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(fmt::format("failed to create log folder {}: {}", dir, ec.message()));
  return std::shared_ptr<TimeRotatingSink>(
      new TimeRotatingSink(std::move(dir), std::move(name), max_age, rotation, std::move(clock)));
}

std::string TimeRotatingSink::PeriodStamp(std::chrono::system_clock::time_point t, std::chrono::seconds rotation) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  long off = LocalOffset(secs);
  // Adding the offset before rounding makes periods start on local time, so a daily rotation
  // changes at local midnight and not at midnight UTC.
  long long local = static_cast<long long>(secs) + off;
  long long r = rotation.count() > 0 ? rotation.count() : 3600;
  // Rounds down to the start of the period: 09:47:12 with an hourly rotation loses 2832 seconds
  // and gives 0900. The extra "+ r) % r" keeps the remainder positive before 1970: -100 gives 3500
  // and so a start of -3600, not 0.
  long long start = local - ((local % r) + r) % r;
  std::time_t as_utc = static_cast<std::time_t>(start);
  std::tm tm{};
  // The offset is already in the value, so it is split as UTC; localtime_r would add it a second
  // time.
  gmtime_r(&as_utc, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
  return buf;
}

std::string TimeRotatingSink::CurrentPath() {
  std::lock_guard lock(mutex_);
  return path_;
}

// New limits take effect with the next message, when OpenFor() compares them with the current
// size.
void TimeRotatingSink::SetSizeLimits(uint64_t file_bytes, uint64_t total_bytes) {
  std::lock_guard lock(mutex_);
  max_file_bytes_ = file_bytes;
  max_total_bytes_ = total_bytes;
}

void TimeRotatingSink::OpenPath(std::string path) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  path_ = std::move(path);
  // "a" keeps what an earlier run wrote to the same period, and "e" closes the file on exec so
  // that child processes do not inherit it.
  file_ = std::fopen(path_.c_str(), "ae");
  struct stat st{};
  // Counting starts from the size on disk, so text from before a restart counts towards the limit.
  // A failed open gives 0, which also ends the search loop in OpenFor().
  written_ = file_ != nullptr && ::fstat(::fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Point the link at the new file: build it aside, then rename over the old one.
  std::string link = dir_ + "/" + name_;
  std::string tmp = link + ".lnk" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  // The link target is the bare file name, relative to the directory, so the link still works if
  // the whole directory is moved.
  std::string target = path_.substr(dir_.size() + 1);
  if (::symlink(target.c_str(), tmp.c_str()) == 0) {
    if (::rename(tmp.c_str(), link.c_str()) != 0) ::unlink(tmp.c_str());
  }
}

void TimeRotatingSink::OpenFor(std::chrono::system_clock::time_point now, size_t incoming) {
  std::string stamp = PeriodStamp(now, rotation_);
  const std::string base = dir_ + "/" + name_ + "." + stamp;
  // A null file_ also leads here, so after a failed open the next message tries again.
  if (file_ == nullptr || stamp != stamp_) {
    stamp_ = stamp;
    part_ = 0;
    OpenPath(base);
    // A restart within the period continues in its last part.
    while (written_ > 0 && written_ + incoming > max_file_bytes_) OpenPath(base + "." + std::to_string(++part_));
    Purge(now);
    return;
  }
  // With a limit of 100, 90 bytes written and 20 coming, 110 is too much and a new part starts. An
  // empty file takes a message of any size, since a fresh part would have no more room for it.
  if (written_ > 0 && written_ + incoming > max_file_bytes_) {
    OpenPath(base + "." + std::to_string(++part_));
    Purge(now);
  }
}

void TimeRotatingSink::Purge(std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  struct Kept {
    std::string path;
    std::time_t mtime;
    uint64_t size;
  };
  std::vector<std::string> old;
  std::vector<Kept> kept;
  // The current file is counted at its full size: it may still grow up to it.
  uint64_t total = std::max(written_, max_file_bytes_);
  auto limit = std::chrono::system_clock::to_time_t(now - max_age_);
  while (dirent* e = ::readdir(d)) {
    // Files whose names lack the stamp are left alone, so other content of the directory survives.
    if (!IsStampedName(e->d_name, name_)) continue;
    std::string p = dir_ + "/" + e->d_name;
    if (p == path_) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link with a matching name is skipped instead of
    // being judged by its target.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < limit) {
      old.push_back(p);
    } else {
      kept.push_back({p, st.st_mtime, static_cast<uint64_t>(st.st_size)});
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  ::closedir(d);
  // Removal waits until the directory has been read, so the listing is not changed while readdir
  // walks it.
  for (const auto& p : old) ::unlink(p.c_str());
  // Oldest first (by change time, then by name: parts of one period in order).
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
  });
  for (const auto& k : kept) {
    // With a total limit of 300, a current file counted as 100 and three kept files of 100, the
    // sum is 400; removing the oldest gives 300 and the loop stops.
    if (total <= max_total_bytes_) break;
    // A file that could not be removed still counts, so the loop goes on to the next oldest.
    if (::unlink(k.path.c_str()) == 0) total -= k.size;
  }
}

void TimeRotatingSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // The size is that of the formatted text, and the choice is made before writing, so a message is
  // not split between two files.
  OpenFor(clock_(), buf.size());
  // Without an open file the message is dropped here without an error; the logger's other sinks
  // still receive it.
  if (file_ == nullptr) return;
  std::fwrite(buf.data(), 1, buf.size(), file_);
  // Flushing after each message hands it to the kernel, so a crash of the process does not lose it
  // in the stdio buffer.
  std::fflush(file_);
  written_ += buf.size();
}

void TimeRotatingSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

void ConfigLocalFilesystemLogger(const std::string& dir, const std::string& name, std::chrono::seconds max_age,
                                 std::chrono::seconds rotation) {
  auto sink = TimeRotatingSink::Create(dir, name, max_age, rotation);
  // If the folder cannot be made, the logger simply keeps the sinks it has.
  if (!sink) return;
  (*sink)->set_formatter(std::make_unique<LineFormatter>(false));
  (*sink)->set_level(spdlog::level::debug);
  // The sink list is a plain vector without a lock, so this belongs in start-up, before other
  // threads log.
  spdlog::default_logger_raw()->sinks().push_back(*sink);
}

spdlog::level::level_enum PlainLineLevel(std::string_view line) {
  // Panic and error tags share the error level; a line with no known tag falls through to info.
  if (line.starts_with(concurrent::kTagPanic) || line.starts_with(concurrent::kTagError)) return spdlog::level::err;
  if (line.starts_with(concurrent::kTagWarn)) return spdlog::level::warn;
  return spdlog::level::info;
}

void InitServiceLog() {
  std::string dir = sutils::RootPath(kLogDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    // The service logger does not exist yet at this point, so the message goes straight to stderr
    // before the process ends.
    std::fprintf(stderr, "create log folder %s: %s\n", dir.c_str(), ec.message().c_str());
    std::exit(1);
  }
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Colours only for a terminal: the service manager's journal keeps the bytes as they come.
  console->set_formatter(std::make_unique<LineFormatter>(::isatty(2) == 1));
  auto logger = std::make_shared<spdlog::logger>("tarvelleos", console);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  // This has to come before the file sink is added: the next call extends whatever logger is the
  // default at that moment.
  spdlog::set_default_logger(logger);
  ConfigLocalFilesystemLogger(dir, std::string(kLogFileName), kLogMaxAge, kLogRotationTime);
  // The common library's plain lines become entries of the service log at the level
  // their tag says: a crash is never an info line.
  concurrent::SetPlainLogSink([](std::string_view m) { Write(PlainLineLevel(m), m); });
}


}  // namespace tvl::log
