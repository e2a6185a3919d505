// The thumbnail and preview routes of the OS API under "/os/fs": thumbnails of pool
// files (the bytes, or the host path), thumbnails of posted image data with their
// cache by uuid, and the preview of a photo.
//
// fullPath is taken as the query gives it, decoded once: a "+" in a name stays a "+".
// The kind (thumbnailType) and the cache uuid are checked before any path is made.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/internal/application/images/images.h"

namespace tvl::application {
class Application;
}

namespace tvl::storageroutes {

inline constexpr std::string_view kRouteThumbnail = "/thumbnail";
inline constexpr std::string_view kRouteThumbnailPath = "/thumbnail/path";
inline constexpr std::string_view kRouteThumbnailData = "/thumbnail/data";
inline constexpr std::string_view kRouteThumbnailDataCache = "/thumbnail/data/cache";
inline constexpr std::string_view kRouteAvatarPath = "/avatar/path";

struct ThumbnailServices {
  Services files;
  // The thumbnail module (null before it starts: the routes answer "A00500").
  std::function<std::shared_ptr<images::Images>()> images;
  // The photo previews (always there; empty: a control of the routes' own).
  std::function<images::AvatarControl&()> previews;
};

void RegisterThumbnailRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterThumbnailRoutesWith(web::RouteGroup& group, ThumbnailServices s);

}  // namespace tvl::storageroutes
