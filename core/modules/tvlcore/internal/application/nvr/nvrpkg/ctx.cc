/*
 * Keeps a tree of cancellable contexts and the typed readers over the cache they share. A parent
 * refers to its children weakly and a child keeps only the parent's cache, so neither keeps the
 * other alive. No context's lock is held while another context is cancelled. The readers at the
 * end go through GetValueFromCtx and turn a missing cache, an absent key and a wrong type into one
 * and the same result.
 */
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/ctx.h"

namespace tvl::core::nvrpkg {

std::optional<std::any> CacheMap::Get(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the value after the lock is gone; a stored shared_ptr
  // still points to the same object.
  return it->second;
}

void CacheMap::Set(std::string_view key, std::any value) {
  std::lock_guard lk(mu_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

std::vector<std::string> CacheMap::Keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    // The list is taken out under the lock and walked after it is released. A child adopted later
    // finds done_ set and is cancelled by Adopt instead.
    children.swap(children_);
  }
  cv_.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) c->Cancel();
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return done_; });
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return done_; });
}

void Context::Adopt(const std::shared_ptr<Context>& child) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      // Without this the list would grow with each child made during a long-lived parent's life.
      std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      children_.push_back(child);
      return;
    }
  }
  // Reached only when the parent had already ended. The check and the push share one lock, so a
  // child is either in the list Cancel takes or cancelled here.
  child->Cancel();
}

std::pair<Ctx, CancelFunc> NewCtxWithCacheMap() {
  auto ctx = std::make_shared<Context>(std::make_shared<CacheMap>());
  // The cancel function holds the context weakly: keeping it does not keep the context alive, and
  // calling it after the context is gone does nothing.
  std::weak_ptr<Context> w = ctx;
  return {ctx, [w] {
            if (auto c = w.lock()) c->Cancel();
          }};
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  // A null parent gives a standalone context without a cache, on which the value helpers return
  // kErrCacheNil.
  auto ctx = std::make_shared<Context>(parent ? parent->Cache() : nullptr);
  if (parent) parent->Adopt(ctx);
  std::weak_ptr<Context> w = ctx;
  return {ctx, [w] {
            if (auto c = w.lock()) c->Cancel();
          }};
}

Result<std::optional<std::any>> GetValueFromCtx(const Ctx& ctx, std::string_view key) {
  if (!ctx || !ctx->Cache()) return Err(std::string(kErrCacheNil));
  return ctx->Cache()->Get(key);
}

Status SetValueToCtx(const Ctx& ctx, std::string_view key, std::any value) {
  if (!ctx || !ctx->Cache()) return Err(std::string(kErrCacheNil));
  ctx->Cache()->Set(key, std::move(value));
  return {};
}

namespace {

std::optional<std::string> TextAt(const Ctx& ctx, std::string_view key) {
  auto v = GetValueFromCtx(ctx, key);
  if (!v || !*v) return std::nullopt;
  // The cast needs exactly std::string. A value set from a plain literal is stored as const char*
  // and would read as absent.
  if (const auto* s = std::any_cast<std::string>(&**v)) return *s;
  return std::nullopt;
}

}  // namespace

Result<std::string> GetCameraName(const Ctx& ctx) {
  auto name = TextAt(ctx, kCacheCameraName);
  if (!name) return Err(std::string(kErrNoCameraName));
  return *name;
}

Result<osentity::UserGroupNamespace> GetCameraUGN(const Ctx& ctx) {
  auto text = TextAt(ctx, kCacheCameraUGN);
  if (!text) return Err(std::string(kErrNoCameraUGN));
  auto ugn = osentity::NewUserGroupNamespaceFromStr(*text);
  if (!ugn) return Err(std::string(kErrNoCameraUGN));
  return *ugn;
}

int RedirectPort(const Ctx& ctx) {
  auto v = GetValueFromCtx(ctx, kCacheRedirectPort);
  if (!v || !*v) return 0;
  // Only an int matches; a port stored as another integer type reads as 0.
  if (const auto* p = std::any_cast<int>(&**v)) return *p;
  return 0;
}

}  // namespace tvl::core::nvrpkg
