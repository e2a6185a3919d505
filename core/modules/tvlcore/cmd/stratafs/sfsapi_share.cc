// The owner's sharing routes and the visitor's first look at a share.
#include <charconv>
#include <limits>
#include <mutex>
#include <set>

#include "common/restjson/restjson.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/network.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/cmd/stratafs/share_frame.h"
#include "core/modules/tvlcore/cmd/stratafs/share_routes.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace model = ::tvl::core::model;

constexpr std::string_view kKeyNeedFrp = "error.fs.share_need_frp";
constexpr std::string_view kKeyDupPath = "error.fs.dup_path";
constexpr std::string_view kMsgOnceFail = "分享文件失败";

// Guards g_env. SetShareRoutesEnv writes under it and PublicAccess copies the callback out under
// it, so the environment can be replaced while requests are running.
std::mutex g_env_mu;
ShareRoutesEnv g_env;

// Tells whether public access is on. A callback set in the environment wins; without one the
// gateway's own status is asked. The lock covers only the copy of the callback, so a slow check
// does not hold up other requests, and a callback that itself calls SetShareRoutesEnv cannot
// deadlock on the mutex.
Result<bool> PublicAccess() {
  std::function<Result<bool>()> f;
  {
    std::lock_guard lk(g_env_mu);
    f = g_env.public_access;
  }
  return f ? f() : core::gateway::StatusFrp();
}

// An integer query value: `def` when absent, nullopt when it is not a whole number.
std::optional<int64_t> QueryInt(const web::Context& ctx, std::string_view key, int64_t def) {
  if (!ctx.HasQuery(key)) return def;
  std::string v = ctx.Query(key);
  if (v.empty()) return def;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Both tests are needed: from_chars reports overflow through ec, but for "12x" it succeeds with
  // n = 12, and only the stop position shows the leftover text.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// A life in ms from now that the clock can hold.
bool FitsFromNow(int64_t now, int64_t life_ms) {
  // Written as a subtraction because now + life_ms could already overflow inside the test. Zero
  // and negative lives pass, so each caller has to decide what they mean; the one-time link route
  // refuses them itself.
  return life_ms <= 0 || life_ms <= std::numeric_limits<int64_t>::max() - now;
}

void ReplyErr(web::Context& ctx, const tvl::Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }

// Turns a stored row into reply data. The hidden members are set to null rather than erased, so a
// client finds the same keys whichever route answers.
nlohmann::json RowJson(const model::ShareCode& row, bool with_downloads) {
  nlohmann::json j = row.ToJson();
  j["ufisArr"] = nullptr;
  if (!with_downloads) j["ufiDownloads"] = nullptr;
  return j;
}

}  // namespace

void SetShareRoutesEnv(ShareRoutesEnv env) {
  std::lock_guard lk(g_env_mu);
  g_env = std::move(env);
}

// Makes a one-time link for the first UFI of the request; further ones are ignored. The path must
// exist at this moment. The record is kept in the system store under a fresh token, where
// GetOnceShareObject later uses it up.
void GenerateOnceShareToken(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) return ParamErr(ctx);
  const auto owner = Owner(ctx);
  const ufi::UFI& u = ufis[0];
  auto v = share_frame::Mount(owner, u);
  if (!v) return ParamErr(ctx);
  if (!(*v)->Stat(u.FullPath)) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
  auto secs = QueryInt(ctx, "expireIn", sfsshare::kDefaultOnceLifeSec);
  if (!secs) return ParamErr(ctx);
  const int64_t now = sfsshare::NowMs();
  // expireIn is in seconds and the clock in milliseconds. The first test comes before the
  // multiplication so that a large value cannot overflow it; the second makes sure that now + life
  // fits as well. With expireIn=3600 the life is 3,600,000 ms.
  if (*secs > std::numeric_limits<int64_t>::max() / 1000 || !FitsFromNow(now, *secs * 1000)) return ParamErr(ctx);
  const int64_t life = *secs * 1000;
  // A life of zero or less would give a link that is expired from the start, so no record is
  // written for it.
  if (life <= 0) {
    return ctx.JSON(200, nlohmann::json{{"code", codes::kFail}, {"data", nullptr}, {"msg", std::string(kMsgOnceFail)}});
  }
  sfsshare::OnceShareStruct rec;
  rec.ufi = sutils::JoinPath({"/", ufi::kProtocol, u.StorageType, u.UUID, u.FullPath});
  rec.ugn = owner;
  rec.expireAt = now + life;
  std::string token = sfsshare::NewToken();
  if (auto s = core::kv::PutSysKV(sfsshare::kAppOnceShare, sfsshare::kAppOnceShare, token, rec); !s) {
    return ReplyErr(ctx, s.error());
  }
  OkData(ctx, nlohmann::json{{"token", token}, {"expireAt", rec.expireAt}});
}

// Creates a share from a JSON array of UFI texts. The row is made only after public access, the
// body's shape, the item names, the cover check and the lifetime have all passed, so a refused
// request leaves nothing behind. A failure to find out about public access counts as off.
void GenerateShareCode(web::Context& ctx) {
  auto on = PublicAccess();
  if (!on || !*on) return Reply(ctx, codes::kFail, kKeyNeedFrp);
  auto body = ctx.ReadJSON();
  if (!body || !body->is_array() || body->empty()) return ParamErr(ctx);
  std::vector<std::string> texts;
  for (const auto& e : *body) {
    if (!e.is_string()) return ParamErr(ctx);
    texts.push_back(e.get<std::string>());
  }
  // There are two lists: `texts` keeps each string as it was sent and is what gets stored, while
  // `parsed` holds only the readable ones and feeds the checks.
  std::vector<ufi::UFI> parsed;
  std::set<std::string> names;
  for (const auto& t : texts) {
    auto u = ufi::NewUFIFromSerialize(t);
    if (!u) continue;  // kept in the stored list, but never resolves for a visitor
    if (!names.insert(sfsshare::ItemName(*u)).second) return Reply(ctx, codes::kFail, kKeyDupPath);
    parsed.push_back(std::move(*u));
  }
  if (auto s = ufi::ValidateUFIsCover(parsed); !s) return ReplyErr(ctx, s.error());
  auto duration = QueryInt(ctx, "duration", sfsshare::kDefaultShareLifeMs);
  // Here the lifetime is already in milliseconds, unlike expireIn of the one-time link, so it is
  // checked without scaling.
  if (!duration || !FitsFromNow(sfsshare::NowMs(), *duration)) return ParamErr(ctx);
  sfsshare::ShareOptions opts;
  opts.ExpireIn = *duration;
  opts.EnableVerifyCode = share_frame::QueryBool(ctx, "enableVerify", false);
  opts.VerifyCode = ctx.Query("verifyCode");
  auto row = sfsshare::GenerateShareCode(Owner(ctx), texts, opts);
  if (!row) return Reply(ctx, codes::kFail, sfsshare::kKeyShareCodeErr);
  OkData(ctx, RowJson(*row, true));
}

// Sets a new lifetime on the caller's share. A missing duration means the default life, not "leave
// it as it is". The reply carries the row without its download records.
void UpdateShareCodeExpireTime(web::Context& ctx) {
  auto duration = QueryInt(ctx, "duration", sfsshare::kDefaultShareLifeMs);
  if (!duration || !FitsFromNow(sfsshare::NowMs(), *duration)) return ParamErr(ctx);
  auto row = sfsshare::UpdateShareCode(Owner(ctx), ctx.Query("shareCode"), *duration);
  if (!row) return Reply(ctx, codes::kFail, sfsshare::kKeyShareCodeErr);
  OkData(ctx, RowJson(*row, false));
}

void RevokeShareCode(web::Context& ctx) {
  if (!sfsshare::RevokeShareCode(Owner(ctx), ctx.Query("shareCode"))) {
    return Reply(ctx, codes::kFail, sfsshare::kKeyShareCodeErr);
  }
  OkData(ctx, nullptr);
}

void ShareCodeList(web::Context& ctx) {
  auto page = restjson::NewPaginationFromContext(ctx);
  auto status = QueryInt(ctx, "status", sfsshare::kStatusAll);
  // A status that does not parse is treated like a missing one and lists everything, where the
  // routes above would answer a parameter error for a bad number.
  auto [total, rows] = sfsshare::GetShareCodeList(Owner(ctx), page, status.value_or(sfsshare::kStatusAll));
  // A page without rows is answered with null, not with an empty array.
  nlohmann::json data = nullptr;
  if (!rows.empty()) {
    data = nlohmann::json::array();
    for (const auto& r : rows) data.push_back(RowJson(r, true));
  }
  OkData(ctx, nlohmann::json{{"page", page.Page}, {"pageSize", page.PageSize}, {"total", total}, {"data", data}});
}

// Tells a visitor whether a verify code will be asked for and how long the share lives, without
// giving out the code itself or the shared items. Columns that are not set come back as an empty
// text, false or 0.
void GetShareCodeInfo(web::Context& ctx) {
  auto s = share_frame::Current(ctx);
  if (!s) return;
  const auto& r = *s->row;
  OkData(ctx, nlohmann::json{{"code", r.Code.value_or("")},
                             {"enableVerifyCode", r.EnableVerifyCode.value_or(false)},
                             {"createTime", r.CreateTime.value_or(0)},
                             {"expireAt", r.ExpireAt.value_or(0)},
                             {"duration", r.Duration.value_or(0)}});
}

}  // namespace tvl::stratafs::sfsapi
