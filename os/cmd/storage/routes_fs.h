// The file routes of the OS API under "/os/fs": file metadata (listings, counts,
// records by inode and path, inode and path conversion) and file objects with the
// trash (move to and out of the trash, restore, remove, empty, set times).
//
// Every route builds its session from the identity headers "x-username",
// "x-group-name", "x-namespace" and "x-pool-name"; an owner triple or pool name that
// does not pass the validator answers the parameter error before any path or SQL is
// made from it. Replies are the envelope with HTTP 200, except the streamed listing.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "common/web/context.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::storageroutes {

inline constexpr std::string_view kGroupFS = "/fs";

struct Services {
  // The pool file system; null while it is not built (the routes answer "A00500").
  std::function<std::shared_ptr<osservice::TvlFSService>()> fs;
};
// The services of the container's slots.
Services ServicesOf(const osservice::TvlService& svc);

// The session of a request, or nothing after the reply was written.
std::shared_ptr<vfs::Session> GetSessionFromContext(web::Context& ctx, const Services& s);

// Registers both route sets with the container's pool file system.
void RegisterFSRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterFSMetaRoutes(web::RouteGroup& group, Services s);
void RegisterFSObjectRoutes(web::RouteGroup& group, Services s);

// Shared by the two route sets.
namespace detail {
void ParamErr(web::Context& ctx);
void Fail(web::Context& ctx, const Error& e);
void Ok(web::Context& ctx);
void Data(web::Context& ctx, const nlohmann::json& data);
// A query integer: signed 64-bit decimal; anything else counts as missing (0).
int64_t QueryInt(const web::Context& ctx, std::string_view key);
}  // namespace detail

}  // namespace tvl::storageroutes
