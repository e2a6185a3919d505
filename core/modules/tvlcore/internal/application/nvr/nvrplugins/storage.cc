// The recording stage: MP4 segments of the relayed stream in the space, renamed by
// date once finished and kept within a size and age budget.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/pipeline.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/plugins.h"

namespace tvl::core::nvrplugins {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// Records the relayed stream into MP4 segments and looks after their folder. StartStoring reads
// the codec, camera name and space from the context, creates the folder and hands a private copy
// of the plugin to RecordLoop on a background task. RecordLoop starts a sub-pipeline that writes
// the segments, then runs ClearFile and RenameRecordFile once per rotation period until the
// context ends, and finally stops the pipeline. Both passes list the folder afresh through
// ListSegments, so the files themselves are the state carried between rounds.
struct StorageSettings {
  nvrplugins::RotateConf RotateConf;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("rotateConf", &StorageSettings::RotateConf));
  }
};

struct Segment {
  std::string path;
  int64_t size = 0;
  SysTime mtime;
};

SysTime MTime(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Passes for whatever stat can resolve, a plain file included; that case fails later, when
// ListSegments opens the path as a directory.
Status FolderExists(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Err(fmt::format("stat {}: {}", folder, std::strerror(errno)));
  return {};
}

// The folder's "*.mp4" files that can be read, in ascending byte order of their paths.
Result<std::vector<Segment>> ListSegments(const std::string& folder) {
  std::vector<Segment> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Err(fmt::format("read {}: {}", folder, ec.message()));
  for (const auto& e : it) {
    const std::string path = e.path().string();
    if (!path.ends_with(".mp4")) continue;
    struct stat st {};
    // lstat does not follow links, so symbolic links are skipped, as is a file that vanished since
    // the directory was read.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({path, static_cast<int64_t>(st.st_size), MTime(st)});
  }
  std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.path < b.path; });
  return out;
}

// "<milliseconds>-<fragment>.mp4": a name the muxer gave.
bool MuxerName(std::string_view base) {
  if (!base.ends_with(".mp4")) return false;
  base.remove_suffix(4);
  const size_t dash = base.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == base.size()) return false;
  // Digits are required everywhere except at the first dash. "1717200000000-3.mp4" passes, while
  // "2024-06-01-08:05:09.mp4" fails at its second dash, so a segment that has its date name is not
  // renamed again.
  for (size_t i = 0; i < base.size(); ++i)
    if (i != dash && !std::isdigit(static_cast<unsigned char>(base[i]))) return false;
  return true;
}

void RecordLoop(std::shared_ptr<const StorageTarvellePlugin> self, Ctx ctx, std::string name, std::string folder,
                std::string codec) {
  const auto& conf = self->RotateConf;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time in milliseconds prefixes the segment names, which keeps the fragment numbers of
  // a later start apart from those already in the folder.
  const std::string sink = StorageSink(codec, conf.RotationTime, folder + "/" + std::to_string(now_ms));
  if (sink.empty()) {
    log::Errorf("{}", fmt::format(fmt::runtime(kErrCodec), codec));
    return;
  }
  auto key = nvrpkg::StartSubPipelineWithCMD(ctx, sink);
  if (!key) return;
  // The minimum is applied again because a plugin that never went through Assemble still has a
  // rotation time of 0, which would make this loop spin.
  const auto period = std::chrono::seconds(std::max(conf.RotationTime, kMinRotationSeconds));
  while (!ctx->WaitFor(period)) {
    // Results of both passes are dropped, so a failed clean-up or rename does not end the
    // recording; the next period tries again.
    if (conf.MaxSize > 0 || conf.MaxAge > 0) (void)self->ClearFile(folder, conf.MaxSize, conf.MaxAge);
    (void)self->RenameRecordFile(folder);
  }
  log::Debugf("摄像头[{}]已停止[记录]", name);
  (void)nvrpkg::StopPipelineWithKey(ctx, *key, 0);
}

}  // namespace

// Local time can repeat when clocks go back, so two segments may get the same name;
// RenameRecordFile resolves that with its suffix.
std::string DateName(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H:%M:%S", &tm);
  return buf;
}

std::string RecordFolder(const osentity::UserGroupNamespace& ugn, std::string_view name) {
  return ugn.GetRealPrefix(osentity::kSysPool) + std::string(kRecordDir) + "/" + std::string(name);
}

std::string StorageSink(std::string_view codec, int rotation_seconds, std::string_view base_path) {
  const std::string chain = DepayChain(codec);
  if (chain.empty()) return "";
  // Widened before multiplying: even the minimum of 10 s is 10,000,000,000 ns, more than 32 bits
  // hold.
  const int64_t segment_ns = static_cast<int64_t>(std::max(rotation_seconds, kMinRotationSeconds)) * 1000000000LL;
  // The "%d" is left for splitmuxsink, which puts the fragment number there. The location is
  // quoted because the path contains the camera name.
  return fmt::format("application/x-rtp ! {} ! splitmuxsink max-size-time={} location={} ", chain, segment_ns,
                     sutils::QuoteLaunchValue(std::string(base_path) + "-%d.mp4"));
}

Status StorageTarvellePlugin::Assemble(std::string_view raw) {
  auto s = jsonrec::Parse<StorageSettings>(raw.empty() ? std::string_view("{}") : raw);
  if (!s) return Err(s.error());
  RotateConf = s->RotateConf;
  // Values up to 10, such as 0 or 5, become 10; 11 and above stay.
  if (RotateConf.RotationTime <= kMinRotationSeconds) RotateConf.RotationTime = kMinRotationSeconds;
  return {};
}

Status StorageTarvellePlugin::StartStoring(const Ctx& ctx) {
  // Needs the receiver to have cached the codec already. A missing or unusable codec is no error
  // here; RecordLoop logs it and ends.
  const std::string codec = CachedVideoCodec(ctx);
  auto name = nvrpkg::GetCameraName(ctx);
  if (!name) return Err(name.error());
  auto ugn = nvrpkg::GetCameraUGN(ctx);
  if (!ugn) return Err(ugn.error());
  const std::string folder = sutils::RootPath(RecordFolder(*ugn, *name));
  std::error_code ec;
  // An existing folder is no error, so restarting a camera continues in the same one.
  fs::create_directories(folder, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", folder, ec.message()));
  fs::permissions(folder, fs::perms(0755), ec);
  // The task owns this copy, so it outlives the caller's plugin object and sees no later change to
  // its settings or clock.
  auto self = std::make_shared<const StorageTarvellePlugin>(*this);
  concurrent::SafeGo([self, ctx, name = *name, folder, codec] { RecordLoop(self, ctx, name, folder, codec); });
  return {};
}

Status StorageTarvellePlugin::ClearFile(const std::string& folder, int64_t max_size_mib, int64_t max_age_days) const {
  if (auto s = FolderExists(folder); !s) return s;
  auto list = ListSegments(folder);
  if (!list) return Err(list.error());
  std::vector<Segment> segs = std::move(*list);
  if (max_size_mib > 0 && !segs.empty()) {
    int64_t total = 0;
    for (const auto& s : segs) total += s.size;
    // Oldest first; the newest one is the segment being written and stays.
    std::vector<Segment> by_age = segs;
    // Sorting by modification time is needed because byte order puts "-10.mp4" before "-2.mp4";
    // equal times keep their path order.
    std::stable_sort(by_age.begin(), by_age.end(),
                     [](const Segment& a, const Segment& b) { return a.mtime < b.mtime; });
    by_age.pop_back();
    const int64_t budget = max_size_mib * 1048576;
    for (const auto& s : by_age) {
      // With segments of 400, 300 and 300 MiB and a limit of 500, the total falls from 1000 to 600
      // and then to 300, leaving the newest. A single segment above the limit stays.
      if (total <= budget) break;
      std::error_code ec;
      // The total shrinks only for a file really removed, so after a failed removal the loop goes
      // on to the next oldest.
      if (fs::remove(s.path, ec)) total -= s.size;
      // Dropped from the list whatever the outcome, so the age rule below does not try the same
      // file again.
      std::erase_if(segs, [&](const Segment& x) { return x.path == s.path; });
    }
  }
  if (max_age_days > 0) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(Now());
    const auto limit = now - std::chrono::seconds(max_age_days * 86400);
    for (const auto& s : segs) {
      // Compared in whole seconds and strictly: with a limit of 1 day, a file exactly 86400 s old
      // stays and one of 86401 s goes.
      if (std::chrono::time_point_cast<std::chrono::seconds>(s.mtime) < limit) {
        std::error_code ec;
        fs::remove(s.path, ec);
      }
    }
  }
  return {};
}

Status StorageTarvellePlugin::RenameRecordFile(const std::string& folder) const {
  if (auto s = FolderExists(folder); !s) return s;
  auto list = ListSegments(folder);
  if (!list) return Err(list.error());
  const auto now = Now();
  for (const auto& s : *list) {
    if (!MuxerName(fs::path(s.path).filename().string())) continue;
    // A recent modification means the muxer may still be writing; exactly 15 s still counts as
    // recent.
    if (now - s.mtime <= kRenameAfter) continue;
    const std::string stem = folder + "/" + DateName(s.mtime);
    for (int n = 0; n < 1000; ++n) {
      const std::string target = n == 0 ? stem + ".mp4" : fmt::format("{}_{}.mp4", stem, n);
      // RENAME_NOREPLACE makes the test for a taken name and the rename one atomic step; a plain
      // rename would overwrite the earlier recording.
      if (::renameat2(AT_FDCWD, s.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
      // Only a taken name is worth another suffix. After other errors, or 1000 taken names, the
      // segment keeps its muxer name and the next pass picks it up again.
      if (errno != EEXIST) break;
    }
  }
  return {};
}

}  // namespace tvl::core::nvrplugins
