#include "core/modules/tvlcore/middleware.h"

#include <algorithm>
#include <any>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <mutex>
#include <unordered_set>

#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "common/appcred/appcred.h"
#include "common/cache/cache.h"
#include "common/concurrent/crash_trace.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/edge.h"
#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/sutils/redact.h"
#include "common/tvlerrors/codes.h"
#include "common/web/cancel.h"
#include "common/web/edge.h"
#include "common/web/folded_name.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/address.h"
#include "core/internal/verifier/gateway_accounts.h"

namespace tvl::core::tvlcore {
namespace {

CheckEnv& Env() {
  static CheckEnv e;
  return e;
}

AppInstalled& Installed() {
  static AppInstalled f;
  return f;
}

verifier::Verifier& V() {
  auto* v = GetCheckEnv().verifier;
  return v ? *v : verifier::Default();
}

// The mode every request is checked against: the process's listener keeps it in step
// with the mode file, so no request reads the file.
osconst::Mode CurrentMode() {
  if (GetCheckEnv().mode) return GetCheckEnv().mode();
  return osentity::CurrentSystemMode();
}

bool DefaultAppInstalled(const osentity::UserGroupNamespace& ugn, std::string_view app_code) {
  const std::string key = "app-installed_" + ugn.Owner() + "-" + ugn.Namespace + "_" + ugn.Username + "_" +
                          std::string(app_code);
  if (auto hit = cache::Process().Get<bool>(key)) return *hit;
  tarvehttp::RequestArgs a;
  a.ugn = &ugn;
  a.url = tarvehttp::OSURL("/os/app/installed/list");
  a.method = "GET";
  auto list = gateway::DataOf<std::vector<nlohmann::json>>(tarvehttp::Request(&a));
  if (!list) return false;  // not an answer: refuse this call, ask again next time
  bool found = false;
  for (const auto& app : *list) {
    if (app.is_object() && app.value("appCode", "") == app_code) found = true;
  }
  cache::Process().Set(key, found, std::chrono::seconds(30));
  return found;
}

// The identity headers the client sent, kept by StripIdentity before it removes
// them: a Claims (one value per name of web::kIdentityHeaders, "" for a name not
// sent), or NoClaims when the client sent none (held in place, no allocation).
// The values sent are kept one after another in one block with their places, which
// the value store holds in place (a handle of a pointer's size); each thread keeps
// one spent block for the next request, so keeping them costs one copy of what was
// sent and no allocation.
constexpr std::string_view kClaimsKey = "edge.claims";
struct NoClaims {};
class Claims {
 public:
  Claims() = default;
  // A block for `bytes` of values.
  static Claims Make(size_t bytes) {
    Claims c;
    c.b_ = Take(bytes);
    return c;
  }
  Claims(const Claims& o) {
    if (!o.b_) return;
    b_ = Take(o.b_->size);
    b_->at = o.b_->at;
    b_->size = o.b_->size;
    std::memcpy(b_->text(), o.b_->text(), o.b_->size);
  }
  Claims(Claims&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Claims& operator=(Claims o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Claims() { Give(b_); }

  std::string_view Value(size_t i) const {
    return b_ ? std::string_view(b_->text() + b_->at[i].first, b_->at[i].second) : std::string_view();
  }
  // Appends name i's value; the block holds the bytes Make was given.
  void Put(size_t i, std::string_view v) {
    b_->at[i] = {b_->size, static_cast<uint32_t>(v.size())};
    if (!v.empty()) std::memcpy(b_->text() + b_->size, v.data(), v.size());  // an absent one has no bytes
    b_->size += static_cast<uint32_t>(v.size());
  }

 private:
  struct Block {
    // Where each name's value lies in the text (offset, length); empty when not sent.
    std::array<std::pair<uint32_t, uint32_t>, std::size(web::kIdentityHeaders)> at;
    uint32_t size, cap;  // the text's bytes used and room; the text follows the block
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };
  // Blocks of more room than this are not kept for the next request.
  static constexpr size_t kKeptRoom = 8192;
  // The thread's spent block; `gone` once the thread's own end has freed it.
  struct Spare {
    Block* b = nullptr;
    ~Spare();
  };
  static thread_local bool gone;
  static Spare& ThreadSpare() {
    thread_local Spare spare;
    return spare;
  }
  static Block* Take(size_t bytes) {
    if (!gone) {
      Spare& spare = ThreadSpare();
      if (spare.b && spare.b->cap >= bytes) {
        Block* b = std::exchange(spare.b, nullptr);
        b->at = {};
        b->size = 0;
        return b;
      }
    }
    const size_t cap = std::bit_ceil(std::max<size_t>(bytes, 256));
    Block* b = static_cast<Block*>(::operator new(sizeof(Block) + cap));
    b->at = {};
    b->size = 0;
    b->cap = static_cast<uint32_t>(cap);
    return b;
  }
  static void Give(Block* b) {
    if (!b) return;
    if (!gone && b->cap <= kKeptRoom) {
      Spare& spare = ThreadSpare();
      if (!spare.b || spare.b->cap < b->cap) std::swap(spare.b, b);
    }
    if (b) ::operator delete(b);  // null when it was kept: the allocator is not asked then
  }

  Block* b_ = nullptr;
};
thread_local bool Claims::gone = false;
Claims::Spare::~Spare() {
  ::operator delete(b);
  b = nullptr;
  gone = true;
}
// The value store holds a handle in place: no allocation for it.
static_assert(sizeof(Claims) <= sizeof(void*) && std::is_nothrow_move_constructible_v<Claims>);

// The one identity name a field name can be, by its length and the low five bits of
// its third letter: 1 + its position in web::kIdentityHeaders, 0 for none.
constexpr size_t kLongestIdentity =
    std::ranges::max(web::kIdentityHeaders, {}, [](std::string_view n) { return n.size(); }).size();
using IdentityTable = std::array<std::array<uint8_t, 32>, kLongestIdentity + 1>;
constexpr IdentityTable MakeIdentityTable() {
  IdentityTable t{};
  for (size_t i = 0; i < std::size(web::kIdentityHeaders); ++i) {
    const std::string_view id = web::kIdentityHeaders[i];
    t[id.size()][id[2] & 31] = static_cast<uint8_t>(i + 1);
  }
  return t;
}
constexpr IdentityTable kIdentityAt = MakeIdentityTable();
// The names differ in length or, among those of one length, in the low five bits of
// their third letter (the same in either case): no two share a place, so one
// comparison tells whether a field name is one of them.
static_assert([] {
  size_t used = 0;
  for (const auto& row : kIdentityAt)
    for (uint8_t at : row) used += at != 0;
  return used == std::size(web::kIdentityHeaders);
}());

constexpr size_t kShortestIdentity =
    std::ranges::min(web::kIdentityHeaders, {}, [](std::string_view n) { return n.size(); }).size();
static_assert(kShortestIdentity >= 3 && kLongestIdentity <= web::FoldedName::kMaxSize);
constexpr auto kIdentityNames = [] {
  std::array<web::FoldedName, std::size(web::kIdentityHeaders)> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = web::FoldedName(web::kIdentityHeaders[i]);
  return t;
}();

// The position of an identity header's name (in any case) in web::kIdentityHeaders,
// or npos: one place in the table by length and third letter, then two words.
size_t IdentityIndex(std::string_view name) {
  if (name.size() < 3 || name.size() > kLongestIdentity) return std::string::npos;
  const size_t at = kIdentityAt[name.size()][name[2] & 31];
  if (at == 0) return std::string::npos;
  return kIdentityNames[at - 1].Matches(name) ? at - 1 : std::string::npos;
}

// The value the client sent for an identity header: from the kept claims, or from
// the request when no edge ran before.
std::string ClaimOf(const web::Context& ctx, const std::any* claims, std::string_view name) {
  if (!claims) return ctx.Header(name);
  if (const auto* c = std::any_cast<Claims>(claims)) {
    if (size_t i = IdentityIndex(name); i != std::string::npos) return std::string(c->Value(i));
  }
  return std::string();
}

// The identity headers' names with their look-up hashes, in the order of
// web::kIdentityHeaders.
using HeaderName = web::Context::HeaderName;
constexpr HeaderName kUsernameName(web::kHeaderUsername), kGroupNameName(web::kHeaderGroupName),
    kNamespaceName(web::kHeaderNamespace), kPoolNameName(web::kHeaderPoolName), kTokenName(web::kHeaderToken),
    kDeviceIDName(web::kHeaderDeviceID), kUUIDName(web::kHeaderUUID);
constexpr std::array<HeaderName, std::size(web::kIdentityHeaders)> kIdentityHeaderNames = {
    kUsernameName, kGroupNameName, kNamespaceName, kPoolNameName, kTokenName, kDeviceIDName, kUUIDName};

// Where each identity header's value is kept in Claims.
constexpr size_t ClaimAt(std::string_view name) {
  for (size_t i = 0; i < std::size(web::kIdentityHeaders); ++i) {
    if (web::kIdentityHeaders[i] == name) return i;
  }
  throw std::logic_error("not an identity header");
}
constexpr size_t kTokenAt = ClaimAt(web::kHeaderToken);
constexpr size_t kDeviceAt = ClaimAt(web::kHeaderDeviceID);
constexpr size_t kNamespaceAt = ClaimAt(web::kHeaderNamespace);
constexpr size_t kGroupAt = ClaimAt(web::kHeaderGroupName);
constexpr size_t kPoolAt = ClaimAt(web::kHeaderPoolName);
// kIdentityHeaderNames lists the names in that order.
static_assert(ClaimAt(web::kHeaderUsername) == 0 && ClaimAt(web::kHeaderGroupName) == 1 && kNamespaceAt == 2 &&
              kPoolAt == 3 && kTokenAt == 4 && kDeviceAt == 5 && ClaimAt(web::kHeaderUUID) == 6);

// Every identity header's value the client sent: the kept claims, or, where no strip
// ran before, the request's own headers read into `own`.
const Claims& ClaimsOf(const web::Context& ctx, Claims& own) {
  const std::any* kept = ctx.Get(kClaimsKey);
  if (!kept) {
    std::array<std::string_view, std::size(web::kIdentityHeaders)> sent;
    size_t bytes = 0;
    for (size_t i = 0; i < sent.size(); ++i) bytes += (sent[i] = ctx.HeaderView(web::kIdentityHeaders[i])).size();
    own = Claims::Make(bytes);
    for (size_t i = 0; i < sent.size(); ++i) own.Put(i, sent[i]);
    return own;
  }
  if (const auto* c = std::any_cast<Claims>(kept)) return *c;
  return own;  // none sent
}

// An envelope with no data and the text of `key` in the request's language; stops
// the chain.
void ReplyStatus(web::Context& ctx, int status, std::string_view code, std::string_view key) {
  ctx.JSON(status, nlohmann::json{{"code", std::string(code)}, {"data", nullptr}, {"msg", i18n::Tr(ctx.Language(), key)}});
  ctx.Abort();
}

}  // namespace

std::string Claimed(const web::Context& ctx, std::string_view name) {
  return ClaimOf(ctx, ctx.Get(kClaimsKey), name);
}

void SetCheckEnv(CheckEnv env) { Env() = std::move(env); }
std::string ClaimedHeader(const web::Context& ctx, std::string_view name) { return Claimed(ctx, name); }
const CheckEnv& GetCheckEnv() { return Env(); }
void SetAppInstalled(AppInstalled f) { Installed() = std::move(f); }

void ReplyError(web::Context& ctx, std::string_view code, std::string_view key) { ReplyStatus(ctx, 200, code, key); }

void ReplyMsg(web::Context& ctx, std::string_view code, std::string_view msg) {
  ctx.JSON(200, nlohmann::json{{"code", std::string(code)}, {"data", nullptr}, {"msg", std::string(msg)}});
  ctx.Abort();
}

VerifyOption WithAdminUserVerify() {
  return [](VerifyOptions& o) { o.VerifyAdminUser = true; };
}
VerifyOption NoSpacePinCodeVerify() {
  return [](VerifyOptions& o) { o.NoSpacePinCodeVerify = true; };
}
VerifyOption WithGroupSpacePermVerify(osconst::VFSPerm perm) {
  return [perm](VerifyOptions& o) { o.GroupSpacePerm = perm; };
}
VerifyOption WithGroupSpacePermOf(std::function<osconst::VFSPerm(const web::Context&)> perm_of) {
  return [perm_of = std::move(perm_of)](VerifyOptions& o) { o.GroupSpacePermOf = perm_of; };
}

web::Handler Verify(std::initializer_list<VerifyOption> opts) {
  VerifyOptions o;
  for (const auto& f : opts) f(o);
  return [o](web::Context& ctx) {
    // The client's identity headers, looked up once for every check below.
    Claims own;
    const Claims& claims = ClaimsOf(ctx, own);
    // The token and device are read where they are kept; only those sent in the query
    // are copied out of it.
    std::string from_query_token, from_query_device;
    std::string_view token = claims.Value(kTokenAt);
    if (token.empty()) token = from_query_token = ctx.Query("token");
    if (token.empty()) {
      log::Debugf("not login error :{}", ctx.Path());
      return ReplyError(ctx, codes::kNotLogin, "error.user.not_login");
    }
    // One device id for the token and the PIN pass: the header, else the query's.
    std::string_view device = claims.Value(kDeviceAt);
    if (device.empty()) device = from_query_device = ctx.Query("deviceId");
    auto user = V().ValidateToken(token, device);
    if (!user) {
      log::Warnf("verify token failed: {}", user.error().Text());
      return ReplyError(ctx, codes::kNotLogin, "error.user.login_token_expired");
    }
    if (o.VerifyAdminUser) {
      std::string admin = V().GetAdminUser();
      if (admin.empty() || admin != *user) return ReplyError(ctx, codes::kFail, "error.user.not_admin_user");
    }
    if (o.VerifyMode != 0 && o.VerifyMode != CurrentMode()) {
      return ReplyError(ctx, codes::kFail, "error.common.system_mode_incorrect");
    }
    std::string_view ns = sutils::TrimSpace(claims.Value(kNamespaceAt));
    if (ns.empty()) ns = osentity::kNamespaceMain;
    std::string_view group;
    if (ns == osentity::kNamespaceMain || ns == osentity::kNamespacePrivate) {
      group = *user;
    } else {
      group = sutils::TrimSpace(claims.Value(kGroupAt));
      if (group.empty()) group = osentity::kGroupOwner;
      // Only namespaces of the forms the system makes, and only the group owner.
      if (!osentity::IsValidNamespace(ns) || group != osentity::kGroupOwner) {
        return ReplyError(ctx, codes::kParamErr, keys::kParamErr);
      }
    }
    const std::string_view pool = claims.Value(kPoolAt);
    if (!pool.empty() && !osentity::IsValidPoolName(pool)) return ReplyError(ctx, codes::kParamErr, keys::kParamErr);
    // The identity the rest of the chain and the OS service read, set in one pass.
    const web::Context::SetField identity[] = {
        {kUsernameName, *user}, {kGroupNameName, group},  {kNamespaceName, ns},
        {kTokenName, token},    {kDeviceIDName, device}, {kPoolNameName, pool}};
    ctx.SetRequestHeaders(std::span(identity, pool.empty() ? 5 : 6));
    // The space's triple, made only for the checks that need it.
    auto ugn_of = [&] { return osentity::UserGroupNamespace{*user, std::string(group), std::string(ns)}; };
    if (ns == osentity::kNamespacePrivate && !o.NoSpacePinCodeVerify) {
      const auto ugn = ugn_of();
      if (!V().CheckSpaceValidity(ugn, device)) return ReplyError(ctx, codes::kPinIncorrect, "error.user.pin_code_incorrect");
    }
    // A group space is open only to its members: a route that asks for no level
    // still needs read on the space it is addressed to.
    if (group == osentity::kGroupOwner) {
      osconst::VFSPerm need = o.GroupSpacePermOf ? o.GroupSpacePermOf(ctx) : o.GroupSpacePerm;
      if (need == 0) need = verifier::kPermRead;
      if (!V().CheckGroupSpacePerm(ugn_of(), need)) return ReplyError(ctx, codes::kForbidden, "error.fs.permission_denied");
    }
  };
}

web::Handler StripIdentity() {
  return [](web::Context& ctx) {
    // One pass over the request's fields (all seven names begin "x-"), keeping the
    // first value of each identity header in the order sent; the head's check refuses
    // a repeated one.
    constexpr size_t kNames = std::size(web::kIdentityHeaders);
    // Slots filled in the order sent, left unset beyond (a request usually sends none).
    union Slots {
      Slots() {}
      std::string_view at[kNames];
    } value_of;
    std::array<web::Context::HeaderName, kNames> names = kIdentityHeaderNames;
    std::array<uint8_t, kNames> which;  // by the order sent: the name's place
    uint32_t sent = 0;                  // bit i: name i was sent
    size_t any = 0, bytes = 0;
    // Every field of an identity name goes; the first value of each is kept.
    auto visit = [&](std::string_view name, std::string_view value) {
      if (name.size() < 2 || (name[0] != 'x' && name[0] != 'X') || name[1] != '-') return false;
      const size_t i = IdentityIndex(name);
      if (i == std::string::npos) return false;
      if (!(sent >> i & 1)) {
        sent |= uint32_t{1} << i;
        which[any] = static_cast<uint8_t>(i);
        value_of.at[any++] = value;
        bytes += value.size();
      }
      return true;
    };
    // Removed in the same pass while the fields are the head's views (their bytes
    // stay); from a built list only once the values are copied.
    const bool removed = ctx.ForEachRequestHeaderRemoving(visit);
    if (!removed) ctx.ForEachRequestHeader(visit);
    if (!any) {
      // Nothing to keep and nothing to strip.
      ctx.Set(std::string(kClaimsKey), NoClaims{});
      return;
    }
    Claims claims = Claims::Make(bytes);
    for (size_t k = 0; k < any; ++k) {
      claims.Put(which[k], value_of.at[k]);
      names[k] = kIdentityHeaderNames[which[k]];
    }
    ctx.Set(std::string(kClaimsKey), std::move(claims));
    if (!removed) ctx.DelRequestHeaders(std::span<const web::Context::HeaderName>(names.data(), any));
  };
}

web::Handler TarveRecover() {
  return [](web::Context& ctx) {
    // The calls to the OS service that the rest of the chain makes on this thread end
    // as soon as the client goes away (they fail as an unanswered call does).
    web::ClientStopScope stop(ctx);
    try {
      ctx.Next();
      return;
    } catch (...) {
      if (ctx.IsAborted()) {  // the chain had already answered: nothing more to do
        log::Debugf("crash after the request was stopped: {}", concurrent::CrashValue(std::current_exception()));
        return;
      }
      log::Errorf("{}", concurrent::CrashReport(std::current_exception()));
    }
    ctx.ResponseHeaders().Clear();
    ReplyError(ctx, codes::kFail, keys::kInternalServerErr);
  };
}

web::Handler NetVerify() {
  return [](web::Context& ctx) {
    auto local = tarvehttp::CallerIsLocal(ctx);
    if (!local) {
      log::Debugf("netVerify: {}", local.error().Text());
      ctx.Empty(403);
      ctx.Abort();
      return;
    }
    // A request with no value stored counts as local (tarvehttp::IsCtxLocal): only a
    // caller that is not is marked.
    if (!*local || ctx.IsTunnelled()) ctx.Set(std::string(tarvehttp::kCtxIsLocal), false);
  };
}

web::Handler StandbyRecovery() {
  return [](web::Context& ctx) {
    if (CurrentMode() != osconst::kModePowerSave) return;
    static constexpr std::string_view kPass[] = {"/tvl/admin", "/tvl/tarvelle", "/tvl/user", "/tvl/disk",
                                                 "/tvl/net",   "/tvl/status",   "/tvl/ws"};
    static constexpr std::string_view kRefused[] = {"/tvl/user/register", "/tvl/user/close",
                                                    "/tvl/tarvelle/device/reset/all"};
    const std::string& p = ctx.Path();
    bool pass = false;
    for (auto pre : kPass) pass = pass || p.starts_with(pre);
    for (auto r : kRefused) pass = pass && p != r;
    if (!pass) ReplyError(ctx, codes::kPowerSave, keys::kSystemPowerSaveErr);
  };
}

void NotFound(web::Context& ctx) {
  if (std::string allow = web::AllowedMethods(ctx); !allow.empty()) {
    ctx.SetHeader("Allow", allow);
    ReplyStatus(ctx, 405, restjson::kCodeMethodNotAllowed, restjson::kKeyMethodNotAllowed);
    return;
  }
  log::Debugf("[404]请求路径不存在:{}", sutils::RedactTarget(ctx.Target()));
  ctx.JSON(404, restjson::NotFoundResJson());
  ctx.Abort();
}

web::Handler AbnormalChecker() {
  return [](web::Context& ctx) {
    if (CurrentMode() == osconst::kModeAbnormal) ReplyError(ctx, codes::kFail, "error.common.system_err");
  };
}

web::Handler SerializeRequest() {
  struct InFlight {
    std::mutex mu;
    std::unordered_set<std::string> paths;
  };
  static InFlight* set = new InFlight();  // one set for the process
  return [](web::Context& ctx) {
    const std::string path = ctx.Path();
    {
      std::lock_guard lk(set->mu);
      if (!set->paths.insert(path).second) return ReplyMsg(ctx, codes::kFail, "The current request is being processed");
    }
    struct Release {
      std::string p;
      ~Release() {
        std::lock_guard lk(set->mu);
        set->paths.erase(p);
      }
    } release{path};
    ctx.Next();
  };
}

web::Handler AppVerify() {
  return [](web::Context& ctx) {
    auto local = tarvehttp::CallerIsLocal(ctx);
    if (!local) {
      log::Debugf("appVerify: {}", local.error().Text());
      ctx.Empty(403);
      ctx.Abort();
      return;
    }
    if (ctx.IsTunnelled() || !*local) {
      // Not on the local network: no answer at all.
      ctx.Empty(200);
      ctx.Abort();
      return;
    }
    const std::string code = ctx.Header(appcred::kHeaderAppCode);
    const std::string cred = ctx.Header(appcred::kHeaderCredential);
    if (code.empty() || !appcred::Verify(code, cred)) return ReplyError(ctx, codes::kNotLogin, "error.user.auth_fail");
    osentity::UserGroupNamespace ugn{ctx.Header(kHeaderAppUser), ctx.Header(kHeaderAppGroup),
                                     ctx.Header(kHeaderAppNamespace)};
    if (ugn.GroupName.empty()) ugn.GroupName = ugn.Username;
    if (!osentity::ValidateUserGroupNamespace(ugn) || !osentity::ValidateGroupName(ugn.GroupName)) {
      return ReplyError(ctx, codes::kParamErr, keys::kParamErr);
    }
    const auto& installed = Installed() ? Installed() : AppInstalled(DefaultAppInstalled);
    if (!installed(ugn, code)) return ReplyError(ctx, codes::kForbidden, "error.fs.permission_denied");
    const web::Context::SetField identity[] = {
        {kUsernameName, ugn.Username}, {kGroupNameName, ugn.GroupName}, {kNamespaceName, ugn.Namespace}};
    ctx.SetRequestHeaders(identity);
  };
}

web::Handler VerifyEncryptUUID() {
  return [](web::Context& ctx) {
    const std::string auth = ctx.Header("Authorization");
    const std::string uuid = Claimed(ctx, web::kHeaderUUID);
    auto sp = auth.find(' ');
    bool ok = sp != std::string::npos && auth.find(' ', sp + 1) == std::string::npos &&
              auth.substr(0, sp) == "Bearer" && !uuid.empty();
    if (!ok) return ReplyError(ctx, codes::kFail, keys::kParamErr);
    std::string key(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(),
           reinterpret_cast<unsigned char*>(key.data()));
    auto sealed = sutils::HexDecode(std::string_view(auth).substr(sp + 1));
    if (!sealed) return ReplyMsg(ctx, codes::kFail, sealed.error().Text());
    auto plain = sutils::AESDecrypt(*sealed, key);
    if (!plain) return ReplyMsg(ctx, codes::kFail, plain.error().Text());
    auto serial = GetCheckEnv().device_serial ? GetCheckEnv().device_serial() : Result<std::string>(Err("no serial"));
    if (!serial || !sutils::ConstantTimeEqual(*plain, *serial)) return ReplyMsg(ctx, codes::kFail, "sn incorrect");
    auto dev = GetCheckEnv().device_uuid ? GetCheckEnv().device_uuid() : Result<std::string>(Err("no uuid"));
    if (!dev) return ReplyMsg(ctx, codes::kFail, dev.error().Text());
    if (dev->empty()) return ReplyMsg(ctx, codes::kFail, "device uuid unknown");
    if (!sutils::ConstantTimeEqual(*dev, uuid)) return ReplyMsg(ctx, codes::kFail, "校验信息错误");
    const web::Context::SetField set[] = {{kUUIDName, uuid}};
    ctx.SetRequestHeaders(set);
  };
}

}  // namespace tvl::core::tvlcore
