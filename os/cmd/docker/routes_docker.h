// The container routes of the OS API under "/os/docker": containers, images and the
// featured-image catalogue, container networks, the removal of a user's container
// namespaces, registry settings and compose projects.
//
// Each route reads its parameters, works in the runtime namespace of the caller's
// space (from the identity headers) and calls one method of the container handler.
// Every answer is the reply envelope with HTTP 200: "A00400" with the translated
// "error.common.param_err" for a bad parameter, the handler's error otherwise. Work
// started here in the background (pulls, namespace removals) runs under the
// namespace context and outlives the request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/container.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "os/internal/osservice/docker_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::dockerroutes {

inline constexpr std::string_view kGroupDocker = "/docker";
// The registry's catalogue of ready-made container apps.
inline constexpr std::string_view kFeaturedImagesPath = "/docker/images/selected";
// The reply code of a container creation that first has to pull its image.
inline constexpr std::string_view kCodePulling = codes::kInProgress;

struct Deps {
  // The container handler; read at each request (null answers not ready).
  std::function<std::shared_ptr<osservice::DockerService>()> docker;
};

void RegisterDockerRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterDockerRoutesWith(web::RouteGroup& group, Deps deps);

// ---- helpers of the routes, exposed for their tests

// A project id: an unsigned 64-bit decimal number other than 0; nullopt otherwise.
std::optional<uint64_t> ParseProjectId(std::string_view text);
// A boolean in the usual textual forms (1/0, t/f, true/false in lower case, upper case
// or with a capital first letter); nullopt for anything else.
std::optional<bool> ParseBool(std::string_view text);

// The appliance path of a file reference of the space `ugn` (a validated triple): a
// UFI gives the space's folder of its storage id joined with its path; any other
// text is a path below the space's "syspool" folder. The storage id and the path are
// each cleaned as rooted paths first, so no ".." leads out of the space's folder.
std::string SpacePathOf(const osentity::UserGroupNamespace& ugn, std::string_view ref);

// The featured entries' "Status" from the caller's containers: containers are grouped
// by the non-empty text under "projectName" of their custom data; an entry without
// a group gets 0, one whose containers are all "Up" 2, any other 1.
void FillFeaturedStatus(std::vector<osentity::FeaturedImageInfo>& entries,
                        const std::vector<osentity::ContainerInfo>& containers);

}  // namespace tvl::dockerroutes
