// The rows of the sharing routes under "/tvl/v2/fs/share": the owner's one-time links
// and share codes behind the login check with the group-space read level, and the
// visitors' routes behind the share-code check or the one-time-link check.
#include "core/modules/tvlcore/cmd/stratafs/share_routes.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {

void AppendShareRows(std::vector<Row>& rows) {
  namespace api = stratafs::sfsapi;
  using C = Check;
  auto R = [](std::string_view m, std::string_view p, Check c, web::Handler h, std::source_location where = std::source_location::current()) {
    return Row{m, p, {c}, {}, "", std::move(h), "", where};
  };
  rows.insert(rows.end(), {
    // One-time links
    R("GET", "/tvl/v2/fs/share/once/uri", C::kLoginGroupRead, api::GenerateOnceShareToken),
    R("GET", "/tvl/v2/fs/share/once/object", C::kOnceLink, api::GetOnceShareObject),
    R("GET", "/tvl/v2/fs/share/once/object/:file", C::kOnceLink, api::GetOnceShareObject),
    // Share codes: the owner's side
    R("POST", "/tvl/v2/fs/share/generate/code", C::kLoginGroupRead, api::GenerateShareCode),
    R("POST", "/tvl/v2/fs/share/device/code", C::kLoginGroupRead, api::UpdateShareCodeExpireTime),
    R("POST", "/tvl/v2/fs/share/revoke/code", C::kLoginGroupRead, api::RevokeShareCode),
    R("GET", "/tvl/v2/fs/share/code/list", C::kLoginGroupRead, api::ShareCodeList),
    // Share codes: the visitor's side
    R("GET", "/tvl/v2/fs/share/code/info", C::kShareCodeNoVerify, api::GetShareCodeInfo),
    R("GET", "/tvl/v2/fs/share/object/list", C::kShareCode, api::ListShareObjects),
    R("GET", "/tvl/v2/fs/share/dir/size", C::kShareCode, api::CalculateDirSize),
    R("POST", "/tvl/v2/fs/share/objects/request", C::kShareCode, api::RequestGetShareObject),
    R("OPTIONS", "/tvl/v2/fs/share/objects/request", C::kShareCode, api::RequestGetShareObject),
    R("GET", "/tvl/v2/fs/share/objects", C::kShareCode, api::GetShareObject),
    R("GET", "/tvl/v2/fs/share/object", C::kShareCode, api::GetOneShareObject),
  });
}

}  // namespace tvl::core::tvlcore
