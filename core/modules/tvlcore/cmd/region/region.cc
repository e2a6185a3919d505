/*
 * Answers the registry region routes by turning a region code, or the stored record, into a host
 * and replying through the reply helpers. Reachability goes through Probe, which cuts the port
 * with ProbeHost and calls the ping of the current Env; that Env is the state the handlers share
 * here, guarded by env_mu. A manual choice is stored first and only then announced and followed by
 * the relay refresh, so a failed store causes neither.
 */
#include "core/modules/tvlcore/cmd/region/region.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/osentity/registry_region.h"
#include "common/sutils/probe/probe.h"
#include "common/osentity/registry.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/gateway/network.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"

namespace tvl::core::region {
namespace {

std::mutex env_mu;
Env env_set;

// Hands out a copy so that the lock is released before ping runs: a slow probe then holds up
// neither SetEnv nor another request's probe. The fallback is filled in on the copy only, and
// env_set keeps its unset member.
Env Current() {
  Env e;
  {
    std::lock_guard lk(env_mu);
    e = env_set;
  }
  if (!e.ping) e.ping = [](const std::string& host) { return sutils::Ping(host); };
  return e;
}

bool Probe(const std::string& host) { return !host.empty() && Current().ping(ProbeHost(host)); }

// strconv-style booleans; anything else is false.
bool QueryBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

}  // namespace

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  env_set = std::move(env);
}

std::string ProbeHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // For "[::1]:8443" the bracket closes at index 4, so substr(1, 3) gives "::1". Without a
    // closing bracket the text is returned whole.
    const size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(1, close - 1));
  }
  const size_t colon = host.find(':');
  // One colon: name:port; more: a bare IPv6 address, kept whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

void GetRegistryRegionInfo(web::Context& ctx) {
  const std::string code = ctx.Query("region");
  if (code.empty()) return reply::ParamErr(ctx);
  osentity::SelectRegistryRegion r;
  r.Name = code;
  r.Host = osconst::RegistryRegion(code).Hostname();
  r.IsAccessible = Probe(r.Host);
  reply::OkData(ctx, nlohmann::json(r));
}

void SetRegistryRegion(web::Context& ctx) {
  const std::string code = ctx.Query("region");
  if (code.empty()) return reply::ParamErr(ctx);
  osentity::RegistryRegionConf conf;
  conf.IsManual = true;
  conf.Selection = code;
  conf.Region.Name = code;
  conf.Region.Host = osconst::RegistryRegion(code).Hostname();
  conf.Region.IsAccessible = false;
  if (auto st = osentity::SetRegistry(conf, true); !st) {
    log::Errorf("SetRegistryRegion: {}", st.error().Text());
    return reply::ParamErr(ctx);
  }
  // The choice is already stored at this point, so a failed notice is only logged and the request
  // still succeeds.
  if (auto st = gateway::SystemNotify(kNoticeTypeCustom, i18n::TrDefault(kKeyZoneChangedTitle),
                                      i18n::TrDefault(kKeyZoneChangedContent), kBizServiceZoneChanged, code);
      !st) {
    log::Errorf("SetRegistryRegion notice: {}", st.error().Text());
  }
  // The relay client takes nodes of the new region.
  concurrent::SafeGo([] {
    if (auto st = gateway::RefreshFrp(true); !st) log::Errorf("SetRegistryRegion relay refresh: {}", st.error().Text());
  });
  reply::OkData(ctx);
}

void GetCurrentRegistryRegionInfo(web::Context& ctx) {
  osentity::RegistryRegionConf conf = osentity::GetRegistry();
  // A record without a host comes out as not accessible, since Probe refuses an empty host before
  // pinging.
  if (QueryBool(ctx.Query("ping"))) conf.Region.IsAccessible = Probe(conf.Region.Host);
  reply::OkData(ctx, nlohmann::json(conf));
}

}  // namespace tvl::core::region
