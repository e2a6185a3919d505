// What the bench's own files share: the environment in force, the one-at-a-time guard
// of a space, and the plain-message reply.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/cmd/stratafs/sfsbench/sfsbench.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"

namespace tvl::stratafs::sfsbench {

Env CurrentEnv();
// The settings of the environment, else those of the process environment now.
Settings CurrentSettings();

// Holds the space for one preparation or run while it lives; Held() is false when
// another one holds it already.
class BusyGuard {
 public:
  explicit BusyGuard(const osentity::UserGroupNamespace& space);
  ~BusyGuard();
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool Held() const { return held_; }
  void Release();

 private:
  std::string key_;
  bool held_ = false;
};

// An envelope without data and a literal message.
inline void ReplyMsg(web::Context& ctx, std::string_view code, std::string_view msg) {
  ctx.JSON(200, nlohmann::json{{"code", std::string(code)}, {"data", nullptr}, {"msg", std::string(msg)}});
}

// Makes the parent folders and a file of `size` bytes from the kernel's random source.
Status CreateFile(vfs::VFS& v, std::string_view path, int64_t size);

}  // namespace tvl::stratafs::sfsbench
