/*
 * Asks the registry whether a module has an update and fetches the package into a file that can be
 * resumed. GetDiffZipFile clears the folder of everything but the target, gets a link, and then
 * calls doGetUpdateDiff until an attempt succeeds, a stop is requested or nine attempts have
 * failed. The file's size is the resume state: an attempt asks for the bytes after it, so two
 * downloads must not write one path at the same time. DownloadProgress turns written chunks into
 * console output and published events.
 */
#include "tarveapt/tarvelle/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/sleep.h"
#include "common/osentity/version.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/notify/notify.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvehttp/registry.h"
#include "tarveapt/utils/files.h"

namespace tvl::kup::tarvelle {

namespace {

std::mutex g_pause_mu;
RetryPauses g_pauses;

std::string ReadTrimmed(std::string_view appliance_path) {
  auto t = sutils::ReadFile(sutils::RootPath(appliance_path));
  return t ? std::string(sutils::TrimSpace(*t)) : std::string();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum class Kind { kUpgrader, kSystem, kApp };

// Any other name, "rootfs" included, is handled as an app.
Kind KindOf(std::string_view module) {
  if (module == kModuleKup) return Kind::kUpgrader;
  if (module == kModuleTarvelle) return Kind::kSystem;
  return Kind::kApp;
}

std::string_view TitleKey(Kind k) {
  switch (k) {
    case Kind::kUpgrader:
      return i18n::kDownloadUpgraderTitle;
    case Kind::kSystem:
      return i18n::kDownloadSystemTitle;
    default:
      return i18n::kDownloadAppTitle;
  }
}

// The progress of one download attempt: prints every chunk, publishes each new whole
// percent, and the completion at 100 %.
class DownloadProgress {
 public:
  DownloadProgress(Kind kind, std::string id, int64_t offset, int64_t total)
      : kind_(kind), id_(std::move(id)), count_(offset), total_(total), start_(NowMs()),
        title_(i18n::TrDefault(TitleKey(kind))) {}

  void Add(int64_t n) {
    if (total_ == 0) {
      std::printf("\rDownloading... %lld bytes downloaded", static_cast<long long>(n));
      std::fflush(stdout);
      return;
    }
    // count_ starts at the bytes already on disk, so a resumed download goes on from its old
    // percentage: 600 held plus a chunk of 200, out of 1000, gives 80 %.
    count_ += n;
    double fraction = double(count_) / double(total_);
    std::printf("\rDownloading... %.2f%% (%lld/%lld bytes)", 100 * fraction, static_cast<long long>(count_),
                static_cast<long long>(total_));
    std::fflush(stdout);
    // The cast cuts off the fraction, so 99.99 % is still 99 and success is not announced early.
    int percent = int(100 * fraction);
    // done_ keeps a further chunk at 100 %, such as an empty one, from announcing completion
    // twice.
    if (percent == 100) {
      if (done_) return;
      done_ = true;
      Publish(fraction, notify::kStatusSuccess);
      Complete();
    } else if (percent < 100 && percent > last_) {
      last_ = percent;
      Publish(fraction, notify::kStatusProcessing);
    }
  }

 private:
  void Publish(double fraction, std::string_view status) {
    int64_t elapsed = NowMs() - start_;
    // For example, 2,097,152 bytes in 1000 ms give 2048 KiB/s, which Rate shows as "2.00MB/s".
    double speed = elapsed > 0 ? double(count_) / double(elapsed) * 1000.0 / 1024.0 : 0.0;  // KiB/s
    notify::Progress p;
    p.ID = id_;
    p.TaskType = std::string(kTaskTypePreDownload);
    p.TaskTitle = title_;
    p.Start = start_;
    p.Total = total_;
    p.Current = count_;
    p.Percent = fmt::format("{:.4f}", fraction);
    // Bytes divided by KiB/s come out in 1/1024 s, close to milliseconds: 1,048,576 bytes left at
    // 2048 KiB/s give 512. The test for zero avoids a division by zero before any time has passed.
    p.Remain = speed > 0 ? int64_t(double(total_ - count_) / speed) : 0;
    p.Rate = fmt::format("{:.2f}MB/s", speed / 1024.0);
    p.Cost = elapsed;
    p.Status = std::string(status);
    notify::PublishProgressToAll(std::move(p));
  }

  // The update tool's own package ends without a notice; the progress event is its sole sign of
  // completion.
  void Complete() {
    if (kind_ == Kind::kSystem) {
      notify::PublishNotifyToAll(notify::NewNotice(i18n::TrDefault(i18n::kDownloadCompletedTitle),
                                                   i18n::TrDefault(i18n::kDownloadCompletedContent),
                                                   std::string(kBizInstallOsUpdate)),
                                 true);
    } else if (kind_ == Kind::kApp) {
      notify::PublishNotifyToAll(notify::NewNotice(i18n::TrDefault(i18n::kDownloadAppCompletedTitle),
                                                   i18n::TrDefault(i18n::kDownloadAppCompletedContent)),
                                 true);
    }
  }

  Kind kind_;
  std::string id_;
  int64_t count_;
  int64_t total_;
  int64_t start_;
  std::string title_;
  int last_ = 0;
  bool done_ = false;
};

// Parses a decimal header value; nullopt when absent or not a number.
std::optional<int64_t> HeaderInt(const tarvehttp::HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  int64_t v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number from 0 up: "12a", " 12" and "-5" are all refused.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "bytes S-E/T" -> S; "bytes */T" -> -1 with T in *whole.
std::optional<int64_t> ContentRangeStart(const tarvehttp::HeaderMap& h, int64_t* whole) {
  auto it = h.find("content-range");
  if (it == h.end()) return std::nullopt;
  std::string_view s = it->second;
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  auto slash = s.find('/');
  if (slash != std::string_view::npos && whole) {
    std::string_view t = s.substr(slash + 1);
    int64_t v = -1;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc()) *whole = v;
  }
  if (s.starts_with("*")) return -1;
  int64_t start = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), start);
  if (ec != std::errc() || p == s.data() + s.size() || *p != '-') return std::nullopt;
  return start;
}

Status WriteAll(int fd, std::string_view data) {
  // write() may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
  // call is simply made again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("write package: ") + std::strerror(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

}  // namespace

void SetRetryPausesForTesting(RetryPauses p) {
  std::lock_guard l(g_pause_mu);
  g_pauses = p;
}

// Returns a copy, so that callers sleep without holding the lock.
RetryPauses GetRetryPauses() {
  std::lock_guard l(g_pause_mu);
  return g_pauses;
}

std::string DiffQuery(std::string_view module, std::string_view src_version) {
  using tarvehttp::QueryEscape;
  return "mainDeviceModel=" + QueryEscape(ReadTrimmed(osentity::kMainDeviceModelFile)) +
         "&subDeviceModel=" + QueryEscape(ReadTrimmed(osentity::kSubDeviceModelFile)) +
         "&moduleName=" + QueryEscape(module) + "&srcModuleVersion=" + QueryEscape(src_version) +
         "&currentVersion=" + QueryEscape(ReadTrimmed(osentity::kRootfsVersionFile));
}

Result<DiffCheck> Diff(std::string_view module, std::string_view src_version) {
  tarvehttp::RegistryArgs args;
  args.path = std::string(kDiffPath);
  args.method = "GET";
  args.query = DiffQuery(module, src_version);
  auto reply = tarvehttp::RegistryForward<DiffCheck>(args);
  if (reply.code != tarvehttp::kCodeSuccess || !reply.data) return Err(reply.msg);
  DiffCheck d = std::move(*reply.data);
  // Replaces any hashMD5 that came with the answer; the package's file name is built from this
  // value.
  d.HashMD5 = utils::MD5Hex(d.Hash);
  return d;
}

Result<std::string> doGetDownloadLink(std::string_view module, std::string_view src_version) {
  tarvehttp::RegistryArgs args;
  args.path = std::string(kDiffURLPath);
  args.method = "GET";
  args.query = DiffQuery(module, src_version);
  std::string last;
  // Up to three tries, and since the API client repeats a 500 twice, up to nine requests. No stop
  // token reaches this loop, so GetDiffZipFile notices a stop after it has returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(GetRetryPauses().link);
    auto reply = tarvehttp::RegistryForward<std::string>(args);
    if (reply.code == tarvehttp::kCodeSuccess && reply.data && !reply.data->empty()) return *reply.data;
    last = reply.msg;
  }
  return Err(last);
}

Status doGetUpdateDiff(std::stop_token stop, std::string_view module, const std::string& url,
                       const std::string& file_path, const std::string& progress_id) {
  const Kind kind = KindOf(module);
  // There is no O_TRUNC, because bytes from an earlier attempt are what the download resumes from.
  int fd = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err("open " + file_path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Gives the number of bytes held and also leaves the file position at the end, where the rest is
  // appended.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return Err("seek " + file_path + ": " + std::strerror(errno));
  int64_t offset = end;

  std::optional<DownloadProgress> progress;
  bool complete_already = false;
  tarvehttp::StreamSink sink;
  sink.on_head = [&](int status, const tarvehttp::HeaderMap& h) -> Status {
    if (status == 206) {
      // A 206 without a readable Content-Range is accepted; one that names another start is
      // refused, since appending it would corrupt the package.
      auto start = ContentRangeStart(h, nullptr);
      if (start && *start != offset) {
        return Err(fmt::format("download: range answer starts at {}, the file holds {} bytes", *start, offset));
      }
    } else if (status == 200) {
      if (offset > 0) {
        // The whole package instead of the rest: start the file again.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
          return Err(std::string("truncate package: ") + std::strerror(errno));
        }
        offset = 0;
      }
    } else if (status == 416) {
      int64_t whole = -1;
      ContentRangeStart(h, &whole);
      if (offset > 0 && whole == offset) {
        complete_already = true;
        return Ok();
      }
      return Err(fmt::format("download: HTTP {}", status));
    } else {
      return Err(fmt::format("download: HTTP {}", status));
    }
    // Without a usable Content-Length the total is unknown (0): chunks are only printed.
    auto length = HeaderInt(h, "content-length");
    // Content-Length covers the part being sent: 600 bytes held plus 400 to come make a total of
    // 1000.
    int64_t total = length ? offset + *length : 0;
    progress.emplace(kind, progress_id, offset, total);
    return Ok();
  };
  sink.on_body = [&](std::string_view chunk) -> Status {
    // The body of a 416 is not package data and must not be appended to the finished file.
    if (complete_already) return Ok();
    if (auto st = WriteAll(fd, chunk); !st) return st;
    if (progress) progress->Add(int64_t(chunk.size()));
    return Ok();
  };
  tarvehttp::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Range", fmt::format("bytes={}-", offset)}};
  auto st = tarvehttp::DownloadClient().DoStream(req, sink, stop);
  if (!st) return std::unexpected(st.error());
  return Ok();
}

Status GetDiffZipFile(std::stop_token stop, std::string_view module, std::string_view src_version,
                      const std::string& file_path) {
  namespace fs = std::filesystem;
  fs::path file(file_path);
  fs::path dir = file.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    // Removes older packages and also the "ok" and "install" names of this one, so the folder must
    // hold nothing else of value. If it does not exist yet, ec is set, the loop is skipped and the
    // folder is created below.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != file.filename()) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
    utils::EnsureDirExist({dir.string()});
  }
  // Derived from the path, so all attempts, and a later resume of the same package, report under
  // one id.
  const std::string progress_id = utils::MD5Hex(file_path);
  auto url = doGetDownloadLink(module, src_version);
  if (!url) return std::unexpected(url.error());
  Status last = Ok();
  for (int attempt = 0; attempt < 9; ++attempt) {
    if (attempt > 0 && !concurrent::SleepFor(GetRetryPauses().download, stop)) break;
    last = doGetUpdateDiff(stop, module, *url, file_path, progress_id);
    if (last) return Ok();
    if (stop.stop_requested()) break;
  }
  // A stop takes the place of the last attempt's error, so the caller can tell a cancelled
  // download from a failed one. The partial file stays for a later resume.
  if (stop.stop_requested()) return Err(std::string(tarvehttp::kErrCanceled));
  return last;
}

}  // namespace tvl::kup::tarvelle
