/*
 * Serves thumbnails of pool files and of posted image data, and the path of a photo's preview. The
 * routes on pool files first obtain the caller's session and then ask the image module or the
 * preview control; the posted-data routes need no session and identify the owner by a triple built
 * from the headers. Open files handed back by the image module are read whole and sent as the
 * reply. Errors with a message key and errors with plain text take different ways out, and a
 * failed cache read answers with status 404.
 */
#include "os/cmd/storage/routes_thumbnail.h"

#include <unistd.h>

#include "common/localize/localize.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/application/application.h"
#include "os/internal/application/images/avatar.h"

namespace tvl::storageroutes {
namespace {

using detail::Fail;
using detail::ParamErr;

// Thumbnail files are read whole into the reply; none comes near this.
constexpr size_t kMaxThumbnailBytes = 64u * 1024 * 1024;

// Asked anew for each request; on null the reply is already written and the caller just returns.
std::shared_ptr<images::Images> ImagesOf(web::Context& ctx, const ThumbnailServices& s) {
  auto img = s.images ? s.images() : nullptr;
  if (!img) Fail(ctx, Error("the thumbnail service is not ready"));
  return img;
}

// Reads from the current position to the end and leaves the descriptor open, since the caller
// still owns it.
Result<std::string> ReadFd(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is repeated; other errors end the
      // read.
      if (errno == EINTR) continue;
      return Err("未获取到缩略图");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending, so the buffer can pass the limit by at most one 64 KiB block before
    // the read is refused; a file of exactly 64 MiB is accepted.
    if (out.size() > kMaxThumbnailBytes) return Err("未获取到缩略图");
  }
  return out;
}

// Hands over a header lookup, so the triple can be built without opening a session.
osentity::UserGroupNamespace Owner(web::Context& ctx) {
  return osentity::NewUserGroupNamespaceFromContext([&](std::string_view h) { return ctx.Header(h); });
}

void Thumbnail(web::Context& ctx, const ThumbnailServices& s) {
  auto session = GetSessionFromContext(ctx, s.files);
  if (!session) return;
  auto img = ImagesOf(ctx, s);
  if (!img) return;
  auto fd = img->GetThumbnail(*session, ctx.Query("fullPath"), ctx.Query("thumbnailType"));
  if (!fd) {
    // An error with a message key goes through Fail; plain text is sent as it stands under the
    // general failure code, still with status 200.
    if (fd.error().IsI18n()) return Fail(ctx, fd.error());
    return ctx.JSON(200, restjson::ErrorResJson(codes::kFail, fd.error().msg));
  }
  auto bytes = ReadFd(fd->get());
  if (!bytes) return ctx.JSON(200, restjson::ErrorResJson(codes::kFail, bytes.error().msg));
  ctx.Data(200, "", std::move(*bytes));
}

void ThumbnailPath(web::Context& ctx, const ThumbnailServices& s) {
  auto session = GetSessionFromContext(ctx, s.files);
  if (!session) return;
  auto img = ImagesOf(ctx, s);
  if (!img) return;
  auto p = img->GetThumbnailPath(*session, ctx.Query("fullPath"), ctx.Query("thumbnailType"));
  if (!p) {
    const std::string& m = p.error().msg;
    // These two plain errors are recognised by their text and get codes of their own, so a client
    // can tell "not implemented" and "too early" from a real failure. The constants must stay the
    // ones the image module returns.
    if (!p.error().IsI18n() && m == images::kErrNotImplemented) return ctx.JSON(200, restjson::ErrorResJson(codes::kNotImplemented, m));
    if (!p.error().IsI18n() && m == images::kErrTooEarly) return ctx.JSON(200, restjson::ErrorResJson(codes::kTooEarly, m));
    return Fail(ctx, p.error());
  }
  detail::Data(ctx, *p);
}

void ThumbnailData(web::Context& ctx, const ThumbnailServices& s) {
  auto img = ImagesOf(ctx, s);
  if (!img) return;
  // The limit is given when the body is read, so oversized data is refused before the image module
  // sees it.
  auto body = ctx.Body(images::kMaxDataBytes);
  if (!body) return Fail(ctx, body.error());
  auto jpg = img->ParseDataToThumbnailData(Owner(ctx), ctx.Query("cacheUUID"), *body, ctx.Query("thumbnailType"));
  if (!jpg) {
    if (jpg.error().IsI18n()) return Fail(ctx, jpg.error());
    return ctx.JSON(200, restjson::ErrorResJson(codes::kFail, jpg.error().msg));
  }
  ctx.Data(200, "", std::move(*jpg));
}

void ThumbnailDataCache(web::Context& ctx, const ThumbnailServices& s) {
  auto img = ImagesOf(ctx, s);
  if (!img) return;
  auto fd = img->TryGetThumbnailDataCache(Owner(ctx), ctx.Query("cacheUUID"));
  // Folds a failure to open and a failure to read into one result, so a single branch below
  // answers both.
  Result<std::string> bytes = fd ? ReadFd(fd->get()) : Result<std::string>(std::unexpected(fd.error()));
  if (!bytes) {
    const Error& e = bytes.error();
    // The key is translated by hand because this reply carries status 404 and does not go through
    // Fail; without a localizer the error's own text is used.
    std::string msg = e.IsI18n() && localize::Controller ? localize::Controller->Tr(ctx.Language(), e.i18n_key) : e.msg;
    return ctx.JSON(404, restjson::ErrorResJson(codes::kFail, msg));
  }
  ctx.Data(200, "", std::move(*bytes));
}

void AvatarPath(web::Context& ctx, const ThumbnailServices& s) {
  auto session = GetSessionFromContext(ctx, s.files);
  if (!session) return;
  const std::string full = ctx.Query("fullPath");
  auto ino = session->PathToInode(full);
  // Inode 0 stands for no file and is treated like a failed lookup.
  if (!ino || *ino == 0) return ParamErr(ctx);
  auto p = s.previews().GenerateAvatarFile(*session, *ino, full);
  if (!p) return Fail(ctx, p.error());
  detail::Data(ctx, *p);
}

}  // namespace

void RegisterThumbnailRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app) {
  // The closures keep this pointer and ask for the module on each request, so one that starts
  // after registration is found; the application must outlive the routes.
  const application::Application* a = &app;
  RegisterThumbnailRoutesWith(group, ThumbnailServices{.files = ServicesOf(svc),
                                                       .images = [a] { return a->Thumbnails(); },
                                                       .previews = [a]() -> images::AvatarControl& { return a->Previews(); }});
}

void RegisterThumbnailRoutesWith(web::RouteGroup& g, ThumbnailServices s) {
  // The fallback must be set before the closures below copy the services, since AvatarPath calls
  // the getter without testing it. The copies share ownership of the control and keep it alive.
  if (!s.previews) {
    auto own = std::make_shared<images::AvatarControl>();
    s.previews = [own]() -> images::AvatarControl& { return *own; };
  }
  g.GET(kRouteThumbnail, [s](web::Context& ctx) { Thumbnail(ctx, s); });
  g.GET(kRouteThumbnailPath, [s](web::Context& ctx) { ThumbnailPath(ctx, s); });
  g.POST(kRouteThumbnailData, [s](web::Context& ctx) { ThumbnailData(ctx, s); });
  g.GET(kRouteThumbnailDataCache, [s](web::Context& ctx) { ThumbnailDataCache(ctx, s); });
  g.GET(kRouteAvatarPath, [s](web::Context& ctx) { AvatarPath(ctx, s); });
}

}  // namespace tvl::storageroutes
