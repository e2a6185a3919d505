// The notification routes of the OS API under "/os/notify".
//
// The publish routes let the other programs of the appliance push messages (their
// audience from the query, the message from the body); the list, read and clear
// routes serve the caller named by the identity headers, which the core server sets
// after verifying the caller. Every answer is the reply envelope with HTTP 200.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::notifyroutes {

inline constexpr std::string_view kGroupNotify = "/notify";
// Largest message body a publish accepts.
inline constexpr size_t kMaxPublishBody = 1u << 20;

using NotifyGetter = std::function<std::shared_ptr<osservice::NotificationService>()>;

// Registers the routes with the container's notification service.
void RegisterNotifyRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterNotifyRoutesWith(web::RouteGroup& group, NotifyGetter notify);

}  // namespace tvl::notifyroutes
