/*
 * Builds the route set of each start mode on a web application. The normal set comes from an
 * ordered list of groups: addRouter opens each group and runs its registrars with the same service
 * container and application layer. The factory and assembly sets need neither and are filled by
 * one registration call each. All three carry the readiness probe, so a caller can poll the same
 * path in every mode.
 */
#include "os/cmd/routes.h"

#include <string_view>
#include <vector>

#include "os/cmd/codec/routes_codec.h"
#include "os/cmd/device/routes_device.h"
#include "os/cmd/disk/routes_disk.h"
#include "os/cmd/docker/routes_docker.h"
#include "os/cmd/disk/routes_pool.h"
#include "os/cmd/ethernet/routes_ethernet.h"
#include "os/cmd/event/routes_event.h"
#include "os/cmd/mdns/routes_mdns.h"
#include "os/cmd/run.h"
#include "os/internal/osservice/container.h"
#include "os/cmd/factory/factory.h"
#include "os/cmd/fan/routes_fan.h"
#include "os/cmd/metrics/routes_metrics.h"
#include "os/cmd/miniapp/routes_miniapp.h"
#include "os/cmd/notify/routes_notify.h"
#include "os/cmd/permission/routes_permission.h"
#include "os/cmd/prometheus/routes_prometheus.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/cmd/sysctl/sysctl.h"
#include "os/cmd/system/routes_system.h"
#include "os/cmd/storage/restore_meta.h"
#include "os/cmd/storage/routes_snapshot.h"
#include "os/cmd/storage/routes_space.h"
#include "os/cmd/storage/routes_thumbnail.h"
#include "os/cmd/sync/routes_sync.h"
#include "os/cmd/task/routes_task.h"
#include "os/cmd/test/routes_test.h"
#include "os/cmd/user/routes_user.h"
#include "os/cmd/zvol/routes_zvol.h"

namespace tvl::cmd {
namespace {

// One sub-group of "/os" in registration order, with the packages that register
// its routes. A package adds its registration function to its group's line.
struct GroupEntry {
  std::string_view prefix;
  // Run in list order on the same group, so their paths and methods share one prefix.
  std::vector<GroupRegistrar> registrars;
  bool at_root = false;  // registered on the application's root, outside "/os"
};

// The pool routes; a new system pool brings the container, the application and the
// apps up in normal mode as the start does.
void RegisterPoolRoutes(web::RouteGroup& g, const osservice::TvlService& svc, const application::Application&) {
  auto s = diskroutes::PoolServicesOf(svc);
  // Runs when the pool code calls it, not during registration. The container is reloaded first
  // because the application layer is built on it, and the apps come last, the same order as in the
  // start-up sequence.
  s.system_pool_ready = [] {
    osservice::ReloadTvlService();
    auto& steps = GetStartupSteps();
    // The step table is read at the time of the call. An empty step is passed over without the log
    // line that the start-up writes.
    if (steps.init_application) steps.init_application();
    // Passes true for keep_running, where the start-up passes false.
    if (steps.run_app_daemon) steps.run_app_daemon(true);
  };
  diskroutes::RegisterPoolRoutesWith(g, std::move(s));
}

// The normal table's groups under "/os", in order.
std::vector<GroupEntry> NormalGroups() {
  return {
      {"/system", {systemroutes::RegisterSystemRoutes}},
      {"/user", {userroutes::RegisterUserRoutes}},
      {"/device", {deviceroutes::RegisterDeviceRoutes}},
      {"/ethernet",
       {[](web::RouteGroup& g, const osservice::TvlService& svc, const application::Application&) {
          // The sysctl registration takes only an admin check, so this lambda adapts it to the
          // registrar signature and borrows the check from the disk services.
          sysctl::RegisterSysctlRoutes(g, diskroutes::ServicesOf(svc).is_admin);
        },
        ethernetroutes::RegisterEthernetRoutes}},
      {"/mdns", {mdnsroutes::RegisterMDNSRoutes}},
      {"/fan", {fanroutes::RegisterFanRoutes}},
      {"/disk", {diskroutes::RegisterDiskRoutes, RegisterPoolRoutes}},
      {"/app", {miniapproutes::RegisterAppRoutes}},
      {"/docker", {dockerroutes::RegisterDockerRoutes}},
      {"/storage", {storageroutes::RegisterRestoreMetaRoute}},
      {"/fs",
       {storageroutes::RegisterFSRoutes, storageroutes::RegisterSnapshotRoutes, storageroutes::RegisterQuotaRoutes,
        storageroutes::RegisterGroupSpaceRoutes, eventroutes::RegisterEventRoutes,
        storageroutes::RegisterThumbnailRoutes}},
      {"/codec", {codecroutes::RegisterCodecRoutes}},
      {"/notify", {notifyroutes::RegisterNotifyRoutes}},
      {"/task", {task::RegisterTaskRoutes}},
      {"/sync", {syncroutes::RegisterSyncRoutes}},
      {"/prometheus", {prometheusroutes::RegisterPrometheusRoutes}},
      {"", {prometheusroutes::RegisterAlertRoute}, true},  // POST "/api/v2/alerts", the alert hook
      {"/permission", {permissionroutes::RegisterPermissionRoutes}},
      {"/test", {testroutes::RegisterTestRoutes}},
      {"/zvol", {zvolroutes::RegisterZVOLRoutes}},
  };
}

}  // namespace

void ReadyProbe(web::Context& ctx) { ctx.Empty(200); }

void addRouter(web::App& app, const osservice::TvlService& svc, const application::Application& layer) {
  web::RouteGroup& os = app.Group(kGroupOS);
  os.HandleNonBlocking("HEAD", kRouteReady, ReadyProbe);
  metricsroutes::RegisterMetricsRoute(os);
  for (const auto& g : NormalGroups()) {
    // "/system" becomes "/os/system", while an at_root entry gets the application's root group and
    // its prefix is ignored.
    web::RouteGroup& group = g.at_root ? app.Root() : os.Group(g.prefix);
    // The container may have null slots, as when the route list is built from an empty one, so a
    // registrar must cope with that.
    for (const auto& reg : g.registrars) reg(group, svc, layer);
  }
}

void addFactoryRouter(web::App& app) {
  web::RouteGroup& os = app.Group(kGroupOS);
  os.HandleNonBlocking("HEAD", kRouteReady, ReadyProbe);
  factory::RegisterFactoryRoutes(os);
}

void addCombineRouter(web::App& app) {
  web::RouteGroup& os = app.Group(kGroupOS);
  os.HandleNonBlocking("HEAD", kRouteReady, ReadyProbe);
  factory::RegisterCombineRoutes(os);
}

}  // namespace tvl::cmd
