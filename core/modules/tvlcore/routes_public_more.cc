// The routes of the storage, network and /tvl/v2 rows that ask for no login, and why.
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {

// Appends public routes to the caller's list, each a method, a path and the reason no login is
// asked. It sets no checks itself: those sit in the route tables, such as kOnceLink for the
// one-time links. An entry must therefore keep the method and path of its row.
void AppendPublicRoutesOfMoreRows(std::vector<PublicRoute>& routes) {
  constexpr std::string_view kShare = "visitors without an account; the share code (and its verify code) proves the share";
  constexpr std::string_view kOnce = "visitors without an account; the one-time link token proves the file";
  constexpr std::string_view kApp = "apps on the appliance; the app gate proves the app and its space";
  // Method and path count together, so POST and OPTIONS on objects/request are two entries. The
  // code/info entry has its own reason because its row uses kShareCodeNoVerify, not kShareCode.
  routes.insert(routes.end(), {
      {"GET", "/tvl/net/tarve/devices", "clients find the appliances on the LAN before they log in"},
      {"POST", "/tvl/net/frp/strategy/by/remote", "the makers' remote service; the sealed serial and uuid prove it"},
      {"GET", "/tvl/v2/fs/share/once/object", kOnce},
      {"GET", "/tvl/v2/fs/share/once/object/:file", kOnce},
      {"GET", "/tvl/v2/fs/share/code/info", "visitors without an account; the share code proves the share (its verify code is typed after)"},
      {"GET", "/tvl/v2/fs/share/object/list", kShare},
      {"GET", "/tvl/v2/fs/share/dir/size", kShare},
      {"POST", "/tvl/v2/fs/share/objects/request", kShare},
      {"OPTIONS", "/tvl/v2/fs/share/objects/request", kShare},
      {"GET", "/tvl/v2/fs/share/objects", kShare},
      {"GET", "/tvl/v2/fs/share/object", kShare},
  });
  // These nine entries match the nine kAppGate rows in AppendV2Rows.
  routes.insert(routes.end(), {
      {"POST", "/tvl/v2/app/kv/put", kApp},
      {"POST", "/tvl/v2/app/kv/delete", kApp},
      {"GET", "/tvl/v2/app/kv/value", kApp},
      {"GET", "/tvl/v2/app/kv/values", kApp},
      {"POST", "/tvl/v2/app/msg/session/send", kApp},
      {"POST", "/tvl/v2/app/schedule/once/create", kApp},
      {"POST", "/tvl/v2/app/schedule/cron/create", kApp},
      {"POST", "/tvl/v2/app/schedule/once/update", kApp},
      {"POST", "/tvl/v2/app/schedule/cron/update", kApp},
  });
}

}  // namespace tvl::core::tvlcore
