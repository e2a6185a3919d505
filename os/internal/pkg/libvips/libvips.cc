#include "os/internal/pkg/libvips/libvips.h"

#include <vips/vips.h>
#include <vips/vector.h>

#include <algorithm>
#include <mutex>

#include "common/log/log.h"

namespace tvl::libvips {

namespace {

std::once_flag g_start;
bool g_started = false;

// The library's messages are passed on from the error level up (its verbosity);
// its notes on every image it makes would otherwise fill the service log.
void LogHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))) return;
  const char* d = domain ? domain : "vips";
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    TVL_LOGE("[libvips:{}] {}", d, message ? message : "");
  } else if (level & G_LOG_LEVEL_WARNING) {
    TVL_LOGW("[libvips:{}] {}", d, message ? message : "");
  } else if (level & G_LOG_LEVEL_DEBUG) {
    TVL_LOGD("[libvips:{}] {}", d, message ? message : "");
  } else {
    TVL_LOGI("[libvips:{}] {}", d, message ? message : "");
  }
}

Error VipsErr() {
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.empty()) msg = "libvips error";
  return Error(msg);
}

struct SourceDeleter {
  void operator()(VipsSource* s) const {
    if (s) g_object_unref(s);
  }
};
using Source = std::unique_ptr<VipsSource, SourceDeleter>;

Result<Source> FromFd(int fd) {
  // The source reads its own duplicate, so the caller's descriptor stays its own.
  VipsSource* s = vips_source_new_from_descriptor(fd);
  if (!s) return std::unexpected(VipsErr());
  return Source(s);
}

Result<std::string> Take(void* buf, size_t len) {
  if (!buf) return std::unexpected(VipsErr());
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

void ImageDeleter::operator()(VipsImage* p) const {
  if (p) g_object_unref(p);
}

bool Start() {
  std::call_once(g_start, [] {
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      LogHandler, nullptr);
    g_started = vips_init("tarvelleos") == 0;
    if (!g_started) {
      TVL_LOGE("[libvips] start failed: {}", VipsErr().msg);
      return;
    }
    // No operation cache: every thumbnail reads a source of its own, so a cached
    // operation is never used again, and it would keep its source file open after
    // the request (a removed file keeps its blocks, a pool cannot be exported).
    vips_cache_set_max(0);
    // No run-time compiled vector code (liborc): freeing a pipeline's compiled
    // programs while another thread builds a pipeline corrupts liborc's code regions
    // (seen as a segmentation fault in orc_code_free, or as malloc's "unaligned
    // fastbin chunk" abort, with several thumbnails made at once). libvips then runs
    // its plain C loops for the same operations.
    vips_vector_set_enabled(FALSE);
  });
  return g_started;
}

void PrepareEnvironment() { (void)vips_guess_prefix("tarvelleos", "VIPSHOME"); }

void Shutdown() {
  static std::once_flag once;
  if (g_started) std::call_once(once, [] { vips_shutdown(); });
}

int Width(const Image& img) { return vips_image_get_width(img.get()); }
int Height(const Image& img) { return vips_image_get_height(img.get()); }

Result<Image> ThumbnailFd(int fd, int w, int h) {
  auto src = FromFd(fd);
  if (!src) return std::unexpected(src.error());
  VipsImage* out = nullptr;
  if (vips_thumbnail_source(src->get(), &out, w, "height", h, "crop", VIPS_INTERESTING_CENTRE, "size",
                            VIPS_SIZE_BOTH, nullptr) != 0)
    return std::unexpected(VipsErr());
  return Image(out);
}

Result<Image> ThumbnailBuffer(std::string_view data, int w, int h) {
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(data.data()), data.size(), &out, w, "height", h, "crop",
                            VIPS_INTERESTING_CENTRE, "size", VIPS_SIZE_BOTH, nullptr) != 0)
    return std::unexpected(VipsErr());
  return Image(out);
}

Result<Image> LoadFd(int fd) {
  auto src = FromFd(fd);
  if (!src) return std::unexpected(src.error());
  VipsImage* out = vips_image_new_from_source(src->get(), "", nullptr);
  if (!out) return std::unexpected(VipsErr());
  return Image(out);
}

Result<Image> LoadBuffer(std::string_view data) {
  VipsImage* out = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  if (!out) return std::unexpected(VipsErr());
  return Image(out);
}

Result<Image> ScaleToWidth(const Image& img, int width) {
  int w = Width(img);
  if (w <= 0) return Err("image has no width");
  double scale = std::min(1.0, static_cast<double>(width) / w);
  VipsImage* out = nullptr;
  if (vips_resize(img.get(), &out, scale, nullptr) != 0) return std::unexpected(VipsErr());
  return Image(out);
}

int ClampWebpEffort(int effort) { return std::clamp(effort, 0, 6); }
int ClampQuality(int q) { return std::clamp(q, 1, 100); }

Result<std::string> EncodeJpeg(const Image& img, bool preview) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = preview ? vips_jpegsave_buffer(img.get(), &buf, &len, "Q", 60, "optimize_coding", TRUE, "quant_table", 3,
                                          nullptr)
                   : vips_jpegsave_buffer(img.get(), &buf, &len, nullptr);
  if (rc != 0) return std::unexpected(VipsErr());
  return Take(buf, len);
}

Result<std::string> EncodeWebp(const Image& img, int quality, int effort) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_webpsave_buffer(img.get(), &buf, &len, "Q", ClampQuality(quality), "effort", ClampWebpEffort(effort),
                           nullptr) != 0)
    return std::unexpected(VipsErr());
  return Take(buf, len);
}

}  // namespace tvl::libvips
