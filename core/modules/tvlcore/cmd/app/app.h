// The app routes that the core answers itself: installing and updating an app (its
// proxy route under "/tvl/faas/" reloaded after), the installed apps of the caller's
// space with the ones the store has a newer version of, the clean-up of an app's
// data in the space, and the two image searches of the makers' catalogue.
//
// Replies: "A00200" "ok"; "A00500" with the OS service's msg when it refuses;
// "A00400" with the translated parameter error for a missing "appCode".
#pragma once

#include <functional>
#include <string_view>

#include "common/web/context.h"

namespace tvl::core::app {

// What the routes reach outside the OS service and the cloud; each unset member
// takes the program's own.
struct Env {
  // Rebuilds the apps' proxy routes and reloads the running configuration (the
  // server host's ReloadAppSubRoute); unset: nothing to reload (no host).
  std::function<void()> reload_app_routes;
};
// Set before serving (the core module with its host; tests replace it).
void SetEnv(Env env);

// POST /tvl/app/install and /tvl/app/update ("appCode"): any OS failure answers
// "A00400" with "error.app.install_failed"; a success reloads the app routes once.
void InstallApp(web::Context& ctx);
void UpdateApp(web::Context& ctx);
// GET /tvl/app/installed/list: the space's apps without the core itself, each with
// "needUpdate" from the store's list (a store that fails makes every flag false).
void GetInstalledAppList(web::Context& ctx);
// POST /tvl/app/cleanup ("appCode"): "app_cleanup" with the space to that app's
// consumer; answered "ok" at once, also when the event could not be sent.
void CleanupAppData(web::Context& ctx);
// GET /tvl/docker/image/search (the caller's query with "amd64,386" added to
// "architecture") and /tvl/docker/image/tag/search (the query as sent): the cloud
// proxy's envelope as it came.
void SearchImages(web::Context& ctx);
void SearchImageTags(web::Context& ctx);

// True when the store's version is newer than the installed one, both read as loose
// versions; a version that does not read (an empty one) gives false.
bool NeedUpdate(std::string_view installed, std::string_view store);

}  // namespace tvl::core::app
