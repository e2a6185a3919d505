/*
 * Registers the route that runs the file-event service's metadata self-test; the caller gets an
 * empty 200 whether it passed, failed or could not start.
 */
#include "os/cmd/test/routes_test.h"

#include "common/log/log.h"
#include "common/web/context.h"

namespace tvl::testroutes {

void RegisterTestRoutesWith(web::RouteGroup& group, std::function<std::shared_ptr<osservice::FSEventService>()> events) {
  group.GET(kRouteMeta, [events](web::Context& ctx) {
    auto ev = events ? events() : nullptr;
    if (!ev) {
      TVL_LOGE("meta测试失败: {}", "no file-event service");
    } else if (auto st = ev->RunMetaSelfTest(); !st) {
      // Only these two errors are logged here; another failure passes without a line from this
      // handler.
      if (st.error().msg == osservice::kErrSelfTestBusy) {
        TVL_LOGW("meta test: another run is going, this call ends");
      } else if (st.error().msg == "no database service") {
        TVL_LOGE("meta测试失败: {}", st.error().msg);
      }
    }
    ctx.Empty(200);
  });
}

void RegisterTestRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // Copies the pointer, so the handler shares ownership and holds no reference to svc.
  std::shared_ptr<osservice::FSEventService> events = svc.fs_event;
  RegisterTestRoutesWith(group, [events] { return events; });
}

}  // namespace tvl::testroutes
