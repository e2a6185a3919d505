#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "common/sutils/root.h"
#include "common/web/listen.h"
#include "common/web/start.h"
#include "sdk/app.h"
#include "sdk/localize/localize.h"
#include "sdk/restjson/restjson.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk {
namespace {

// How long a start waits for its address to be released (the app's previous run may
// still be closing it); never by killing its holder.
constexpr std::chrono::seconds kPortWait{3};

}  // namespace

void AppStruct::StartWebServer() {
  if (!server_) throw utils::StartupError("an app made by the builder has no web server");
  if (localize::Controller != nullptr) {
    server_->SetLanguageFunc([](web::Context& c) { return localize::RequestLanguageOf(c); });
  }
  server_->Root().HandleNonBlocking("HEAD", "/health", [](web::Context& c) { c.Empty(200); });
  server_->GET("/icon", [this](web::Context& c) { GetIcon(c); });

  auto addr = web::ParseListenAddress(app_info_.AppAddr);
  if (!addr) throw utils::StartupError(fmt::format("监听失败: {}", addr.error().msg));
  // The stop: the app is destroyed first (database pool closed, file events no
  // longer subscribed), then the requests in flight get up to 10 s.
  auto st = web::StartWebServerWithGracefulShutdown(server_, addr->port, kPortWait, [this] { Destroy(); },
                                                    /*kill=*/false, addr->host, {},
                                                    web::ListenFailure::kReturnError);
  if (!st) throw utils::StartupError(st.error().msg);
}

void AppStruct::GetIcon(web::Context& ctx) const {
  const std::string path = sutils::RootPath(fmt::format(fmt::runtime(kIconPathFormat), AppCode));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    ctx.JSON(200, restjson::ErrorResJsonWithMsg(kNoIcon));
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || st.st_size == 0) {
    if (fd >= 0) ::close(fd);
    ctx.JSON(200, restjson::ErrorResJsonWithMsg(kReadIconError));
    return;
  }
  ::close(fd);
  ctx.File(path, web::FileOptions{.content_type = "", .attachment_name = "", .ranges = false});
}

}  // namespace tvl::sdk
