// Camera contexts: a cancellable context that carries a value cache, and the helpers
// that read the camera's own entries from it.
//
//   auto [ctx, cancel] = nvrpkg::NewCtxWithCacheMap();
//   (void)nvrpkg::SetValueToCtx(ctx, "camera_name", std::string("door"));
//   auto [stage, stage_cancel] = nvrpkg::WithCancel(ctx);  // ends with ctx, shares its cache
//   cancel();                                              // ends ctx and stage
//
// A context is shared (std::shared_ptr) and safe to use from any thread: cancelling
// is idempotent and wakes every waiter; the cache is guarded by its own lock.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::nvrpkg {

inline constexpr std::string_view kCacheMapKey = "cache-map";
inline constexpr std::string_view kCacheCameraName = "camera_name";
inline constexpr std::string_view kCacheCameraUGN = "camera_ugn";
inline constexpr std::string_view kCacheRedirectPort = "redirect_port";
inline constexpr std::string_view kCacheVideoCodec = "video_codec";
inline constexpr std::string_view kCacheSubPipelinePrefix = "sub-pipeline-";

inline constexpr std::string_view kErrCacheNil = "cache map is nil";
inline constexpr std::string_view kErrNoCameraName = "摄像头名称为空";
inline constexpr std::string_view kErrNoCameraUGN = "摄像头空间信息为空";

// The value cache of one camera: text keys, values of any type. Thread-safe.
class CacheMap {
 public:
  std::optional<std::any> Get(std::string_view key) const;
  void Set(std::string_view key, std::any value);
  // Every key, in ascending order.
  std::vector<std::string> Keys() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any, std::less<>> values_;
};

class Context {
 public:
  explicit Context(std::shared_ptr<CacheMap> cache) : cache_(std::move(cache)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and every child made from it; later calls do nothing.
  void Cancel();
  bool Done() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; true when it has ended.
  bool WaitFor(std::chrono::milliseconds d) const;
  // The cache (null for a context made without one).
  const std::shared_ptr<CacheMap>& Cache() const { return cache_; }

 private:
  friend std::pair<std::shared_ptr<Context>, std::function<void()>> WithCancel(const std::shared_ptr<Context>&);
  void Adopt(const std::shared_ptr<Context>& child);

  std::shared_ptr<CacheMap> cache_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::weak_ptr<Context>> children_;
};

using Ctx = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// A new cancellable context with a new empty cache, and its cancel function.
std::pair<Ctx, CancelFunc> NewCtxWithCacheMap();
// A child of `parent`: it ends when its cancel function runs or the parent ends, and
// reads and writes the parent's cache. A parent that has ended gives an ended child.
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);

// The value under `key`: nullopt when absent; "cache map is nil" without a cache.
Result<std::optional<std::any>> GetValueFromCtx(const Ctx& ctx, std::string_view key);
// Stores `value` under `key`; "cache map is nil" without a cache.
Status SetValueToCtx(const Ctx& ctx, std::string_view key, std::any value);

// The text under "camera_name"; "摄像头名称为空" when absent.
Result<std::string> GetCameraName(const Ctx& ctx);
// The owner triple from the text under "camera_ugn" ("<owner>-<namespace>");
// "摄像头空间信息为空" when absent or not of two parts.
Result<osentity::UserGroupNamespace> GetCameraUGN(const Ctx& ctx);

// The integer under "redirect_port", 0 when absent or not an integer.
int RedirectPort(const Ctx& ctx);

}  // namespace tvl::core::nvrpkg
