// The open-API client's calls as this backend makes them.
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/internal.h"

namespace tvl::stratafs::baidu::api {

namespace {
std::unexpected<Error> NotYet() { return std::unexpected(Error("open-API client unavailable")); }
}  // namespace

Result<RefreshAnswer> RefreshToken(const std::string&) { return NotYet(); }
Result<UserAnswer> UserInfo(const std::string&) { return NotYet(); }
Result<QuotaAnswer> Quota(const std::string&) { return NotYet(); }
Status Manage(bool, const std::string&, const std::string&, const std::string&) { return NotYet(); }
Result<PrecreateAnswer> Precreate(const std::string&, const std::string&, int64_t, const std::string&) {
  return NotYet();
}
Status Superfile2(const std::string&, const std::string&, int64_t, const std::string&, const std::string&,
                  const std::string&) {
  return NotYet();
}
Result<std::optional<int64_t>> Create(const std::string&, const std::string&, int64_t, const std::string&,
                                      const std::string&) {
  return NotYet();
}

}  // namespace tvl::stratafs::baidu::api
