// Thumbnails of pool files (photos, video frames, audio covers, PDF pages) kept in each file's cache
// folder, and thumbnails of image data sent in a request with an optional cache by a
// caller-chosen uuid. Work is bounded by token pools by source size.
//
//   auto img = images::StartImages({});                             // once, in mode 3
//   auto path = (*img)->GetThumbnailPath(*session, "/a.jpg", "pixel256");
//
// Sources are opened beneath the space (a link never leads out of it) and handed to
// libvips on that descriptor and to ffprobe, ffmpeg and convert as their standard
// input ("/dev/stdin"; "-" for convert). Cached files are made again when the source's size or
// modification time changes. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/application/images/avatar.h"
#include "os/internal/osservice/tvlfs_session.h"

namespace tvl::images {

inline constexpr std::string_view kPoolL0 = "thumbnail-l0";
inline constexpr std::string_view kPoolL1 = "thumbnail-l1";
inline constexpr std::string_view kPoolL2 = "thumbnail-l2";
inline constexpr std::string_view kPoolL3 = "thumbnail-l3";
inline constexpr std::string_view kPoolExt = "thumbnail-ext";
inline constexpr std::string_view kRawFile = "raw.jpg";
inline constexpr std::string_view kExtCacheDir = "ext-thumbnail";
inline constexpr std::string_view kMagickPolicyHome = "/tarvelle/mnt/system/cache/.magick";

inline constexpr std::string_view kErrNotImplemented = "not implemented";
inline constexpr std::string_view kErrTooEarly = "too early";

// Request data thumbnails read at most this many bytes.
inline constexpr size_t kMaxDataBytes = 50u * 1024 * 1024;

// Token pools by name.
class CustomWorker {
 public:
  // Error "任务池已存在" when the name exists.
  Status RegisterWorker(const std::string& name, int tokens);
  // Takes a token, waiting at most `wait`; false when none came in time. A name that
  // does not exist takes nothing and answers true.
  bool TakeOne(const std::string& name, std::chrono::milliseconds wait);
  void ReturnOne(const std::string& name);
  // Free tokens of a pool (-1 for an unknown name).
  int Free(const std::string& name);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<int, int>, std::less<>> pools_;  // free, total
};

// A kind that begins with "pixel" or "scalex" goes on with at most four digits;
// anything else there is refused.
bool ValidThumbnailType(std::string_view kind);
// A canonical lower- or upper-case UUID (8-4-4-4-12 hexadecimal digits), or 32
// hexadecimal digits (the hex MD5 keys of the core server's storages).
bool ValidCacheUUID(std::string_view uuid);

struct Options {
  // The longest wait for a token; a request that gets none answers "too early".
  std::chrono::milliseconds token_wait{std::chrono::seconds(30)};
  // The longest run of an outside program.
  std::chrono::milliseconds converter_limit{std::chrono::seconds(60)};
  std::string ffprobe = "ffprobe", ffmpeg = "ffmpeg", convert = "convert";
  // Whether the file's writing has finished (waits up to 10 s); null: always.
  std::function<bool(uint32_t dev, uint64_t ino)> write_finished;
  // The photo previews that thumbnails of such photos are made from (shared with the
  // preview route, so that one generation of a file runs at a time); null: a control
  // of the instance's own.
  std::shared_ptr<AvatarControl> previews;
  // Token counts of the pools (tests shorten them).
  int l0 = 100, l1 = 15, l2 = 5, l3 = 1, ext = 10;
  // The home folder given to convert, holding the policy that allows it to read
  // PDF (".config/ImageMagick/policy.xml", written before the first PDF page);
  // "" : kMagickPolicyHome under the sandbox root.
  std::string magick_policy_dir;
};

class Images {
 public:
  explicit Images(Options o);

  // The host path of the file's thumbnail of that kind, made when missing or stale.
  Result<std::string> GetThumbnailPath(const vfs::Session& s, std::string_view path, const osentity::ThumbnailType& kind);
  // The same, opened for reading ("未获取到缩略图" when it cannot be opened).
  Result<vfs::Fd> GetThumbnail(const vfs::Session& s, std::string_view path, const osentity::ThumbnailType& kind);
  // A square-cut JPEG of image bytes; cached under the uuid when one is given.
  Result<std::string> ParseDataToThumbnailData(const osentity::UserGroupNamespace& ugn, std::string_view uuid,
                                               std::string_view data, const osentity::ThumbnailType& kind);
  // The cached data thumbnail ("缓存不存在" when there is none).
  Result<vfs::Fd> TryGetThumbnailDataCache(const osentity::UserGroupNamespace& ugn, std::string_view uuid);
  // Removes data thumbnails older than 72 hours in the given spaces.
  void CleanExpiredCache(const std::vector<osentity::UserGroupNamespace>& spaces,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  CustomWorker& Workers() { return workers_; }
  const Options& options() const { return o_; }

  // The image step: the kind made from an open source (fd) into the cache folder.
  Status ImageStep(const std::string& dir, int fd, std::string_view name, int64_t size,
                   const osentity::ThumbnailType& kind);

 private:
  Status Generate(const std::string& handler, const std::string& dir, int fd, std::string_view name, int64_t size,
                  const osentity::ThumbnailType& kind);
  Status VideoFrame(const std::string& dir, int fd);
  Status PdfPage(const std::string& dir, int fd);
  // Writes the embedded cover of an audio file as "raw.jpg", then the kind from it.
  Status AudioCover(const std::string& dir, int fd, const osentity::ThumbnailType& kind);
  // The home folder of convert with our policy in it (written when missing).
  Result<std::string> MagickPolicyHome();
  std::string ExtCacheFile(const osentity::UserGroupNamespace& ugn, std::string_view uuid) const;

  Options o_;
  CustomWorker workers_;
  std::mutex policy_mu_;
};

// Starts libvips and builds an instance with its pools; "libvips did not start" when
// the library does not.
Result<std::shared_ptr<Images>> StartImages(Options o = {});

// The handler key of a path: "text", "image", "audio", "video", or the whole MIME
// type for others ("application/pdf"); "" when none.
std::string HandlerKey(std::string_view path);

}  // namespace tvl::images
