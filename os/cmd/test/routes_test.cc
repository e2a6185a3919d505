#include "os/cmd/test/routes_test.h"

#include "common/log/log.h"
#include "common/web/context.h"
#include "os/internal/osservice/fsevent/meta_selftest.h"

namespace tvl::testroutes {

void RegisterTestRoutesWith(web::RouteGroup& group, std::function<std::shared_ptr<osservice::RDBService>()> rdb) {
  group.GET(kRouteMeta, [rdb](web::Context& ctx) {
    auto db = rdb ? rdb() : nullptr;
    if (!db) {
      TVL_LOGE("meta测试失败: {}", "no database service");
    } else if (auto st = fsevent::MetaSelfTest(db).Run(); !st && st.error().msg == fsevent::kErrSelfTestBusy) {
      TVL_LOGW("meta test: another run is going, this call ends");
    }
    ctx.Empty(200);
  });
}

void RegisterTestRoutes(web::RouteGroup& group, const osservice::TvlService& svc) {
  std::shared_ptr<osservice::RDBService> rdb = svc.rdb;
  RegisterTestRoutesWith(group, [rdb] { return rdb; });
}

}  // namespace tvl::testroutes
