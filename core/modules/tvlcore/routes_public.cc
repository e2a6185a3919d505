// Every route of the table that asks for no login, and why. A route without a login
// check that is missing here fails the access-matrix test.
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {

// Hands out one shared, read-only list of method, path and reason. It is data only: an entry opens
// nothing, since the checks a request meets are those in the route's row. The app twins are listed
// although they carry kAppGate, because that gate is not a login check, and the device import is
// listed because its row has no check and its handler asks for the administrator by itself. A
// route added to the shared array in routes_fs.cc or routes_file.cc gets an app twin
// automatically, and that twin needs its own entry here.
const std::vector<PublicRoute>& PublicRoutes() {
  // The lambda runs once, on the first call, and the language makes other threads wait until it
  // has finished. Building inside it lets the list grow in steps and still end up const. Nothing
  // called from the lambda may call PublicRoutes() itself, because entering the initialisation
  // again from within is undefined behaviour.
  static const std::vector<PublicRoute> routes = [] {
    // Each entry stands for one method on one path, so a path with two methods needs two entries:
    // "/tvl/v2/app/fs/common/ext" is listed for GET and again for POST. App paths are written in
    // full, as the row builder joins them: "/tvl/v2/app/fs" plus "/mkdir/all" gives
    // "/tvl/v2/app/fs/mkdir/all".
    std::vector<PublicRoute> r = {
      {"GET", "/tvl/tarvelle/init/status", "the set-up wizard reads it before any account exists"},
      {"GET", "/tvl/assets/mainboard/logo", "board image of the login page"},
      {"GET", "/tvl/assets/mainboard/favicon", "board image of the login page"},
      {"GET", "/tvl/tarvelle/device/certhash", "clients pin the certificate before they log in"},
      {"GET", "/tvl/tarvelle/device/info", "device facts shown before login"},
      {"GET", "/tvl/tarvelle/device/mainboard/pic", "board image of the login page"},
      {"GET", "/tvl/tarvelle/device/mainboard/logo", "board image of the login page"},
      {"GET", "/tvl/tarvelle/device/mainboard/pv", "board image of the login page"},
      {"GET", "/tvl/tarvelle/device/current/running/mode", "the login page shows the system mode"},
      {"GET", "/tvl/tarvelle/device/log/cat", "support reads the journal without an account"},
      {"POST", "/tvl/tarvelle/device/import",
       "a new appliance imports its pools before any account exists; the administrator's once there is one"},
      {"GET", "/tvl/tarvelle/update/check", "the set-up wizard checks for updates before any account exists"},
      {"GET", "/tvl/tarvelle/update/versions", "the set-up wizard shows the versions"},
      {"POST", "/tvl/user/register", "creates the first account; refused in abnormal mode"},
      {"POST", "/tvl/user/login", "the login itself"},
      {"GET", "/tvl/user/pwd/reset/check", "password reset of a user who cannot log in"},
      {"POST", "/tvl/user/pwd/reset/send", "password reset of a user who cannot log in"},
      {"POST", "/tvl/user/pwd/reset", "password reset of a user who cannot log in; proven by the sent code"},
      {"POST", "/tvl/user/info/verify/send", "reserved-contact proof of a user who cannot log in"},
      {"POST", "/tvl/user/info/verify", "reserved-contact proof of a user who cannot log in; proven by the sent code"},
      {"GET", "/tvl/fan/list/bench", "factory bench test of the fans"},
      {"GET", "/tvl/fan/strategy/bench", "factory bench test of the fans"},
      {"HEAD", "/tvl/status/ready", "readiness probe of the service manager"},
      {"GET", "/tvl/v2/app/fs/object", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/package", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/dir/total/file", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/object/stream/list", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/object/list", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/object/detail", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/exists", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/object", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/chtimes", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/mkdir", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/mkdir/all", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/remove", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/remove/all", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/rename", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/copy", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/object/hash", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/object/range/hash", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/object/range/hash64", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/object/md5sum", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/common/ext", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/common/ext", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/fs/common/ext/clear", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/fs/common/ext/all/by/field", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/file/open", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/file/close", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/file/read", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/file/read/at", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/file/seek", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/file/name", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/file/readdir", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/file/readdirnames", "apps on the appliance; the app gate proves the app and its space"},
      {"GET", "/tvl/v2/app/file/stat", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/file/write", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/file/write/at", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/file/sync", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/file/truncate", "apps on the appliance; the app gate proves the app and its space"},
      {"POST", "/tvl/v2/app/file/write/string", "apps on the appliance; the app gate proves the app and its space"},
  };
    // This has to come before the return, while r is still an ordinary vector that can change;
    // once the lambda is done the list is const.
    AppendPublicRoutesOfMoreRows(r);
    // Returning the local by name moves or elides the vector, so the entries are not copied again
    // on their way into the static.
    return r;
  }();
  // The reference points at the static itself, so repeated calls give the same object without a
  // copy, and references to its entries stay valid because the list no longer changes.
  return routes;
}

}  // namespace tvl::core::tvlcore
