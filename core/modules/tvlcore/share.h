// The checks of the visitor routes under /tvl/v2/fs/share: a share code (with its
// optional verify code) or a one-time link token. A passing check makes the share's
// owner the acting identity of the request (the identity headers, replacing whatever
// the visitor sent) and leaves the share for the handler in the request context.
// Neither check counts or consumes anything; each request reads the share afresh, so a
// revoked code fails at once. Refusals are status 200 with the reply envelope.
//
// Wrong verify codes are limited per share and client address: after every fifth
// wrong code in a row that address is locked out of that share for a minute, each
// further lock five times longer, at most a day; while locked no code is compared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/internal/model/model.h"
#include "core/modules/tvlcore/pkg/stratafs/share/attempts.h"
#include "core/modules/tvlcore/pkg/stratafs/share/share.h"

namespace tvl::core::tvlcore {

// Request context keys the handlers read.
inline constexpr std::string_view kCtxShareCode = stratafs::sfsshare::kCtxShareCode;  // model::ShareCode
inline constexpr std::string_view kCtxOnceUFI = stratafs::sfsshare::kCtxOnceUFI;      // std::string
inline constexpr std::string_view kCtxOnceToken = stratafs::sfsshare::kCtxOnceToken;  // std::string

// A share found by its code, with its owner.
struct FoundShare {
  model::ShareCode row;
  osentity::UserGroupNamespace owner;
};

// Where the checks read shares from. A share lookup answers nullopt when no share has
// the code (a lookup error counts the same); the one-time lookup gives the stored JSON
// text of the token's record or an error when there is none.
struct ShareSource {
  std::function<Result<std::optional<FoundShare>>(std::string_view code)> share;
  std::function<Result<std::string>(std::string_view token)> once;
  std::function<int64_t()> now_ms;  // default: the wall clock
  // The verify-code limits (tests shorten them).
  stratafs::sfsshare::AttemptLimiter::Policy limits;
};
// Replaces the source (tests); unset members keep their defaults. The counts of wrong
// verify codes start afresh.
void SetShareSource(ShareSource s);

// skip_verify_code: the share-info route, which answers before the visitor has typed
// the verify code.
web::Handler ShareVerify(bool skip_verify_code);
web::Handler OnceShareVerify();

}  // namespace tvl::core::tvlcore
