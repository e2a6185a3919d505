/*
 * Serve takes the credentials from the Authorization header, asks the limiter whether this name
 * and address are locked, lets Verify check the pair and reports the result back to the limiter.
 * Verify looks among the pairs verified lately and runs bcrypt only on a miss. Provision fills the
 * accounts and creates the limiter, so it must have succeeded before the first Serve, which reads
 * the accounts without a lock. The mutex covers the cache and the hash counter, which concurrent
 * requests share.
 */
#include "common/web/modserver/basicauth.h"

#include <openssl/evp.h>

#include <chrono>

#include <fmt/format.h>

#include "common/bcrypt/bcrypt.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "dTo=" gives n = 3 and
  // pad = 1, which leaves the two bytes "u:".
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The zero byte between the parts keeps their border in the hash: "ab" with "c" and "a" with "bc"
// get different keys.
std::string Sha256(std::string_view a, std::string_view b) {
  std::string in;
  in.reserve(a.size() + b.size() + 1);
  in.append(a).push_back('\0');
  in.append(b);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// An empty function selects the steady clock, so a change of the wall clock does not shift the
// expiry of cached pairs.
BasicAuthentication::BasicAuthentication(std::function<int64_t()> now_ms)
    : now_(now_ms ? std::move(now_ms) : std::function<int64_t()>(SteadyMs)) {}

Status BasicAuthentication::Provision(const json& s, ProvisionContext&) {
  // "handler" is accepted here because Registry::NewHandler passes on the whole settings object,
  // module name included.
  for (const auto& [k, v] : s.items()) {
    if (k != "handler" && k != "providers") return Err(fmt::format("unknown setting \"{}\"", k));
  }
  if (!s.contains("providers") || !s["providers"].is_object()) return Err("\"providers\" is missing");
  const json& prov = s["providers"];
  for (const auto& [k, v] : prov.items()) {
    if (k != "http_basic") return Err(fmt::format("unknown authentication provider \"{}\"", k));
  }
  if (!prov.contains("http_basic") || !prov["http_basic"].is_object()) return Err("\"http_basic\" is missing");
  const json& basic = prov["http_basic"];
  for (const auto& [k, v] : basic.items()) {
    if (k != "accounts" && k != "realm" && k != "hash") return Err(fmt::format("unknown setting \"{}\"", k));
  }
  if (basic.contains("realm")) {
    if (!basic["realm"].is_string()) return Err("\"realm\" is not a text");
    realm_ = basic["realm"].get<std::string>();
    if (realm_.empty()) realm_ = std::string(kDefaultRealm);
    // Refuse puts the realm unescaped between quotes in a header line, where these characters
    // would break the quoting or the line.
    if (realm_.find_first_of("\"\\\r\n") != std::string::npos) return Err("\"realm\" holds a quote or line break");
  }
  if (basic.contains("hash")) {
    const json& h = basic["hash"];
    // A missing "algorithm" counts as bcrypt. One that is not a text makes value() throw, which
    // Registry::NewHandler turns into an error.
    if (!h.is_object() || h.value("algorithm", "bcrypt") != "bcrypt") return Err("only bcrypt hashes are supported");
  }
  if (!basic.contains("accounts") || !basic["accounts"].is_array() || basic["accounts"].empty())
    return Err("\"accounts\" must list at least one account");
  for (const auto& a : basic["accounts"]) {
    if (!a.is_object() || !a.contains("username") || !a["username"].is_string() || !a.contains("password") ||
        !a["password"].is_string())
      return Err("an account needs \"username\" and \"password\" texts");
    std::string name = a["username"].get<std::string>();
    if (name.empty()) return Err("an account has an empty \"username\"");
    auto hash = DecodeBase64(a["password"].get<std::string>());
    if (!hash || !hash->starts_with("$2")) return Err(fmt::format("the password of account \"{}\" is not a Base64 bcrypt hash", name));
    if (accounts_.contains(name)) return Err(fmt::format("account \"{}\" is given twice", name));
    accounts_.emplace(std::move(name), std::move(*hash));
  }
  limiter_ = std::make_unique<attempts::AttemptLimiter>(attempts::AttemptLimiter::Policy{}, now_);
  return Ok();
}

uint64_t BasicAuthentication::HashChecks() const {
  std::lock_guard lk(mu_);
  return hash_checks_;
}

bool BasicAuthentication::Verify(const std::string& user, const std::string& password) {
  auto acc = accounts_.find(user);
  if (acc == accounts_.end()) return false;
  const std::string key = Sha256(user, password);
  const int64_t now = now_();
  {
    std::lock_guard lk(mu_);
    if (auto it = verified_.find(key); it != verified_.end()) {
      // An entry holds strictly before its expiry: a pair checked at 1000 ms is a hit until 300999
      // and is hashed again from 301000 on.
      if (it->second.expires > now) return true;
      order_.erase(it->second.pos);
      verified_.erase(it);
    }
    ++hash_checks_;
  }
  // Runs without the lock, so that a slow hash does not hold up other requests. Two requests with
  // the same new pair may therefore both get here.
  if (!bcrypt::ComparePassword(acc->second, password)) return false;
  std::lock_guard lk(mu_);
  // The other request may have stored the pair meanwhile; pushing the key again would leave a
  // duplicate in order_ without an entry of its own.
  if (verified_.contains(key)) return true;
  // Both containers hold the same keys. A hit does not move its key, so the front is the pair
  // verified longest ago, not the one least recently used.
  while (verified_.size() >= kCacheMax) {
    verified_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  verified_.emplace(key, Verified{now + kCacheTTLms, std::prev(order_.end())});
  return true;
}

void BasicAuthentication::Refuse(Exchange& ex) const {
  ex.ctx.SetHeader("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", realm_));
  ex.ctx.String(401, "Unauthorized\n");
}

Outcome BasicAuthentication::Serve(Exchange& ex) {
  std::string_view h = ex.ctx.HeaderView("Authorization");
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (h.size() < 6 || !EqualFold(h.substr(0, 6), "basic ")) {
    Refuse(ex);
    return Outcome::kAnswered;
  }
  h.remove_prefix(6);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto pair = DecodeBase64(h);
  // A failed decoding and a missing colon both end as npos. The first colon splits, so "u:a:b" is
  // user "u" with password "a:b".
  size_t colon = pair ? pair->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    Refuse(ex);
    return Outcome::kAnswered;
  }
  std::string user = pair->substr(0, colon), password = pair->substr(colon + 1);
  const std::string key = user + "|" + ex.ctx.RemoteIP();
  if (int64_t ms = limiter_->LockedFor(key); ms > 0) {
    // Rounded up to whole seconds: 1500 ms becomes 2, and 1 ms becomes 1 rather than 0.
    ex.ctx.SetHeader("Retry-After", std::to_string((ms + 999) / 1000));
    ex.ctx.String(429, "Too Many Requests\n");
    return Outcome::kAnswered;
  }
  if (!Verify(user, password)) {
    // An unknown name counts as a failure too, while a header that yields no pair was refused
    // above without counting.
    limiter_->Fail(key);
    Refuse(ex);
    return Outcome::kAnswered;
  }
  limiter_->Succeed(key);
  return Outcome::kPass;
}

}  // namespace tvl::web::modserver
