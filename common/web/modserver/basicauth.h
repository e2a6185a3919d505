// The "authentication" handler with its "http_basic" provider: a request passes on
// only with the credentials of one of the configured accounts.
//
//   {"handler": "authentication",
//    "providers": {"http_basic": {"accounts": [{"username": "u", "password": "<base64 bcrypt>"}],
//                                 "realm": "restricted"}}}
//
// A password is the Base64 text (standard alphabet, padded) of a bcrypt hash; the plain
// password never appears in the configuration. "hash" may name the algorithm, which
// can only be "bcrypt"; "realm" defaults to "restricted".
//
// A request without valid credentials gets 401 with `WWW-Authenticate: Basic
// realm="<realm>"`. Verified pairs are remembered for a few minutes (keyed by a
// SHA-256 of the pair, bounded in count) so that bcrypt does not run on every request.
// Wrong guesses are limited per account name and client address: a locked key gets
// 429 with Retry-After before bcrypt runs.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/attempts/attempts.h"
#include "common/web/modserver/module.h"

namespace tvl::web::modserver {

inline constexpr std::string_view kDefaultRealm = "restricted";

class BasicAuthentication : public Handler {
 public:
  // Pairs verified stay trusted this long; at most this many are kept.
  static constexpr int64_t kCacheTTLms = 5 * 60 * 1000;
  static constexpr size_t kCacheMax = 1024;

  // The clock (milliseconds) drives the cache and the wrong-guess locks.
  explicit BasicAuthentication(std::function<int64_t()> now_ms = {});

  Status Provision(const nlohmann::json& settings, ProvisionContext& pc) override;
  Outcome Serve(Exchange& ex) override;

  // The attempts of bcrypt so far (the cache's effect is visible in tests).
  uint64_t HashChecks() const;

 private:
  bool Verify(const std::string& user, const std::string& password);
  void Refuse(Exchange& ex) const;

  std::function<int64_t()> now_;
  std::string realm_ = std::string(kDefaultRealm);
  std::map<std::string, std::string, std::less<>> accounts_;  // name -> bcrypt hash
  std::unique_ptr<attempts::AttemptLimiter> limiter_;

  mutable std::mutex mu_;
  struct Verified {
    int64_t expires = 0;
    std::list<std::string>::iterator pos;
  };
  std::map<std::string, Verified> verified_;  // SHA-256 of the pair -> entry
  std::list<std::string> order_;              // verified keys, oldest first
  uint64_t hash_checks_ = 0;
};

}  // namespace tvl::web::modserver
