#include "core/internal/gateway/gateway.h"

namespace tvl::core::gateway {

Error ReplyError(const tarvehttp::Response& r) {
  Error e(r.msg, r.code);
  if (e.msg.empty()) e.msg = r.code.empty() ? std::string(tarvehttp::kMsgRequestErr) : r.code;
  if (e.code.empty()) e.code = std::string(tarvehttp::kCodeRequestErr);
  return e;
}

Status StatusOf(const tarvehttp::Response& r) {
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  return Ok();
}

}  // namespace tvl::core::gateway
