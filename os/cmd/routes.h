// The route sets of the OS API: the normal table and the small sets of factory
// mode (1) and assembly mode (12). A set holds only routes whose handlers exist;
// every route runs the application's request guard first and then its handler.
#pragma once

#include <functional>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::cmd {

inline constexpr std::string_view kGroupOS = "/os";
inline constexpr std::string_view kRouteReady = "/status/ready";  // HEAD, in every set

// Registers a package's routes on its group of the normal table. The registrar gets
// the service container and the application layer and takes the handlers and
// services its routes need from them; it never looks anything up globally. A slot may
// be null while its handler is not built: the registrar then registers nothing, or
// routes that answer so. The layer's services appear once it has started (mode 3):
// routes read them at each request.
using GroupRegistrar = std::function<void(web::RouteGroup& group, const osservice::TvlService& svc,
                                          const application::Application& layer)>;

// Registers the normal table on app with the handlers of svc and the services of the
// application layer. Called by StartNormalServeHttp before serving.
void addRouter(web::App& app, const osservice::TvlService& svc, const application::Application& layer);
// Registers the factory set (start mode 1) / the assembly set (start mode 12).
void addFactoryRouter(web::App& app);
void addCombineRouter(web::App& app);

// The empty handler of the readiness probe: status 200, empty body.
void ReadyProbe(web::Context& ctx);

}  // namespace tvl::cmd
