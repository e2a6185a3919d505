/*
 * Turns a visitor's share code or one-time token into a request that runs as the share's owner. A
 * check finds its record through the replaceable source, refuses on a failed lookup or a passed
 * expiry, and only after that rewrites the identity headers and puts what the handler needs into
 * the context. Share codes with a verify code also go through one process-wide limiter of wrong
 * tries, built on first use from the source's limits and clock.
 */
#include "core/modules/tvlcore/share.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/sutils/crypto.h"
#include "common/tvlerrors/codes.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::tvlcore {
namespace {

constexpr std::string_view kOnceApp = "once-share";
constexpr std::string_view kOnceType = "once-share";

ShareSource& Source() {
  static ShareSource s;
  return s;
}

int64_t NowMs();

std::mutex g_limiter_mu;
std::shared_ptr<stratafs::sfsshare::AttemptLimiter> g_limiter;

// The shared pointer lets a request that already holds the old limiter finish with it after a
// renewal has put a new one in place.
std::shared_ptr<stratafs::sfsshare::AttemptLimiter> Limiter(bool renew = false) {
  std::lock_guard lk(g_limiter_mu);
  if (!g_limiter || renew) {
    g_limiter = std::make_shared<stratafs::sfsshare::AttemptLimiter>(Source().limits, [] { return NowMs(); });
  }
  return g_limiter;
}

int64_t NowMs() {
  if (Source().now_ms) return Source().now_ms();
  return stratafs::sfsshare::NowMs();
}

// The system record leads from a code to its owner's space, whose row decides.
Result<std::optional<FoundShare>> LookupShare(std::string_view code) {
  if (Source().share) return Source().share(code);
  auto found = stratafs::sfsshare::GetShareCodeAndUserNamespace(code);
  if (!found) return std::optional<FoundShare>();
  return std::optional<FoundShare>(FoundShare{std::move(found->first), std::move(found->second)});
}

Result<std::string> LookupOnce(std::string_view token) {
  if (Source().once) return Source().once(token);
  auto kv = kv::GetSysKVRaw(kOnceApp, kOnceType, token);
  if (!kv) return Err(kv.error().Text());
  if (!kv->Value) return Err("empty record");
  return *kv->Value;
}

void ActAs(web::Context& ctx, const osentity::UserGroupNamespace& owner) {
  auto& h = ctx.MutableRequestHeaders();
  h.Set(web::kHeaderUsername, owner.Username);
  h.Set(web::kHeaderGroupName, owner.GroupName);
  h.Set(web::kHeaderNamespace, owner.Namespace);
}

}  // namespace

void SetShareSource(ShareSource s) {
  // The source goes in first, because the renewal below reads its limits from there.
  Source() = std::move(s);
  Limiter(true);
}

web::Handler ShareVerify(bool skip_verify_code) {
  return [skip_verify_code](web::Context& ctx) {
    std::string code = ctx.Query("shareCode");
    if (code.empty()) code = ctx.Header("shareCode");
    if (code.empty()) return ReplyError(ctx, codes::kParamErr, keys::kParamErr);
    auto found = LookupShare(code);
    if (!found || !found->has_value()) return ReplyError(ctx, codes::kFail, "error.fs.share_code_err");
    FoundShare& share = **found;
    // A row without an expiry counts as 0 and is refused. With an expiry of 1000 a request at 1000
    // still passes, and one at 1001 does not.
    if (share.row.ExpireAt.value_or(0) < NowMs()) return ReplyError(ctx, codes::kFail, "error.fs.share_expired");
    if (!skip_verify_code && share.row.EnableVerifyCode.value_or(false)) {
      const std::string given = ctx.Query("verifyCode");
      // A missing verify code only asks for one; it is not counted as a wrong try.
      if (given.empty()) return ReplyError(ctx, codes::kFail, "error.fs.share_need_verify");
      const std::string key = code + "|" + ctx.RemoteIP();
      // Fetched once, so the lock test and the result of this try go to the same limiter.
      auto limiter = Limiter();
      if (limiter->LockedFor(key) > 0) return ReplyError(ctx, codes::kFail, "error.fs.share_verify_locked");
      // An enabled check whose row has no code compares with the empty text, which the non-empty
      // input cannot equal.
      if (!sutils::ConstantTimeEqual(given, share.row.VerifyCode.value_or(""))) {
        limiter->Fail(key);
        return ReplyError(ctx, codes::kFail, "error.fs.share_verify_fail");
      }
      limiter->Succeed(key);
    }
    ActAs(ctx, share.owner);
    ctx.Set(std::string(kCtxShareCode), std::move(share.row));
  };
}

web::Handler OnceShareVerify() {
  return [](web::Context& ctx) {
    std::string token = ClaimedHeader(ctx, web::kHeaderToken);
    if (token.empty()) token = ctx.Query("token");
    auto text = LookupOnce(token);
    if (!text) return ReplyError(ctx, codes::kFail, "error.fs.share_query_fail");
    // Without exceptions a bad text gives a discarded value, which is no object and so ends in the
    // same refusal as a field of the wrong type.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    osentity::UserGroupNamespace owner;
    std::string ufi;
    int64_t expire_at = 0;
    try {
      if (!j.is_object()) throw std::runtime_error("not an object");
      ufi = j.value("ufi", "");
      expire_at = j.value("expireAt", int64_t{0});
      const auto& u = j.value("UGN", nlohmann::json::object());
      owner = {u.value("username", ""), u.value("groupname", ""), u.value("namespace", "")};
    } catch (const std::exception&) {
      return ReplyError(ctx, codes::kFail, "error.fs.share_query_fail");
    }
    // A record without "expireAt" keeps 0 and is refused here.
    if (expire_at < NowMs()) return ReplyError(ctx, codes::kFail, "error.fs.share_expired");
    ActAs(ctx, owner);
    ctx.Set(std::string(kCtxOnceUFI), std::move(ufi));
    ctx.Set(std::string(kCtxOnceToken), std::move(token));
  };
}

}  // namespace tvl::core::tvlcore
