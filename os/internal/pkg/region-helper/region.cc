/*
 * Works out which registry region suits the machine and stores the result. InitRegion stops at a
 * manual choice; otherwise UpdateOptimalRegistryRegion asks GetSelfIPLocation for a location and
 * RegionOfLocation turns it into a region code. The ICMP probe runs only when both look-ups fail,
 * not when a location was found but maps to no region. The replaceable pinger is the only mutable
 * state shared here, and its mutex guards it.
 */
#include "os/internal/pkg/region-helper/region.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/curlhttp/shared.h"
#include "common/log/log.h"
#include "common/osentity/registry.h"
#include "common/osentity/registry_region.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::regionhelper {

namespace {

// Full state names, compared exactly and case-sensitively with the Region text of the reply. A
// state in neither table, such as Texas, has no region.
constexpr std::array<std::string_view, 11> kWestStates{"Washington", "Oregon",  "California", "Nevada",
                                                       "Idaho",      "Montana", "Wyoming",    "Utah",
                                                       "Colorado",   "Alaska",  "Hawaii"};
constexpr std::array<std::string_view, 18> kEastStates{
    "Maine",        "New Hampshire",  "Vermont",  "Massachusetts",        "Rhode Island", "Connecticut",
    "New York",     "New Jersey",     "Pennsylvania", "Delaware",         "Maryland",     "District of Columbia",
    "Virginia",     "West Virginia",  "North Carolina", "South Carolina", "Georgia",      "Florida"};
// The order is the preference: the probe takes the first host that answers, not the fastest one.
constexpr std::array<std::string_view, 5> kProbeOrder{osconst::kRegionCN, osconst::kRegionSEA, osconst::kRegionEU,
                                                      osconst::kRegionUSWest, osconst::kRegionUSEast};

// A variable that is set but empty counts as unset, so the fallback applies.
std::string Setting(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::mutex g_ping_mu;
PingFunc g_ping;

bool PingHost(const std::string& host) {
  {
    std::lock_guard l(g_ping_mu);
    // The replacement gets the host exactly as configured, port included, and runs with the mutex
    // held, so it must not call SetPingForTesting itself.
    if (g_ping) return g_ping(host);
  }
  // A host setting may carry a port ("127.0.0.1:8443", "[::1]:8443"): the probe asks
  // for the address alone, never for a name with the port in it.
  std::string addr = host;
  // "[::1]:8443" has its closing bracket at index 4, so three characters from index 1 give "::1".
  if (addr.size() > 2 && addr.front() == '[') {
    addr = addr.substr(1, addr.find(']') - 1);
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    addr.resize(addr.find(':'));
  }
  return osutils::Ping(addr, 40);
}

// A missing key or a value of another type reads as "", so a reply with gaps still parses.
std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double Num(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

Result<nlohmann::json> Object(std::string_view body) {
  // With exceptions switched off, bad input comes back as a discarded value instead of a throw.
  // Valid JSON that is not an object, such as a list, is refused too.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("invalid character in the IP information reply");
  return j;
}

using Parser = Result<IPLocation> (*)(std::string_view);

// One look-up on a client bounded by the look-up limit.
Result<IPLocation> FetchIPLocation(const std::string& url, Parser parse) {
  // Starts from the shared client's configuration, so its other settings, such as the CA file,
  // also hold for this look-up.
  curlhttp::ClientConfig cfg = curlhttp::DefaultClient().Config();
  long ms = std::atol(Setting(kLookupTimeoutSetting, "").c_str());
  // atol gives 0 for empty or non-numeric text, so that, zero and negative values all mean the
  // default; "1500" means 1.5 seconds.
  cfg.timeout = ms > 0 ? std::chrono::milliseconds(ms) : kDefaultLookupTimeout;
  cfg.body_limit = 1u << 20;
  curlhttp::Client client(cfg);
  curlhttp::Request req;
  req.url = url;
  auto res = client.Do(req);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return Err(fmt::format("failed to fetch IP info: {}", res->status));
  return parse(res->body);
}

}  // namespace

Result<IPLocation> ParseFirst(std::string_view body) {
  auto j = Object(body);
  if (!j) return std::unexpected(j.error());
  IPLocation l;
  l.IP = Str(*j, "ip");
  l.CountryCode = Str(*j, "country_code");
  l.Region = Str(*j, "region_name");
  l.City = Str(*j, "city");
  l.PostalCode = Str(*j, "zip_code");
  l.TimeZone = Str(*j, "time_zone");
  l.Latitude = Num(*j, "latitude");
  l.Longitude = Num(*j, "longitude");
  return l;
}

Result<IPLocation> ParseSecond(std::string_view body) {
  auto j = Object(body);
  if (!j) return std::unexpected(j.error());
  IPLocation l;
  l.IP = Str(*j, "ip");
  l.City = Str(*j, "city");
  l.Region = Str(*j, "region");
  l.CountryCode = Str(*j, "country");
  l.PostalCode = Str(*j, "postal");
  l.TimeZone = Str(*j, "timezone");
  l.Org = Str(*j, "org");
  const std::string loc = Str(*j, "loc");
  // "40.76,-111.89" yields both numbers, while "unknown" or a missing "loc" yields none and fails
  // the whole reply, even if the country was readable.
  if (std::sscanf(loc.c_str(), "%lf,%lf", &l.Latitude, &l.Longitude) != 2) {
    return Err("invalid location format: " + loc);
  }
  return l;
}

Result<IPLocation> GetSelfIPLocation() {
  // Any reply that parses ends the search, even one without a country; the second service is asked
  // only after an error.
  if (auto r = FetchIPLocation(Setting(kFirstServiceSetting, kFirstServiceDefault), ParseFirst)) return r;
  if (auto r = FetchIPLocation(Setting(kSecondServiceSetting, kSecondServiceDefault), ParseSecond)) return r;
  return Err(std::string(kErrAllSources));
}

std::string RegionOfLocation(const IPLocation& loc) {
  std::string upper = loc.CountryCode;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  if (upper == "US") {
    if (std::find(kWestStates.begin(), kWestStates.end(), loc.Region) != kWestStates.end()) {
      return std::string(osconst::kRegionUSWest);
    }
    if (std::find(kEastStates.begin(), kEastStates.end(), loc.Region) != kEastStates.end()) {
      return std::string(osconst::kRegionUSEast);
    }
    return "";
  }
  return osconst::RegistryRegionOf(loc.CountryCode).value;
}

void SetPingForTesting(PingFunc ping) {
  std::lock_guard l(g_ping_mu);
  g_ping = std::move(ping);
}

std::string UpdateOptimalRegistryRegion() {
  std::string region;
  if (auto loc = GetSelfIPLocation()) {
    region = RegionOfLocation(*loc);
  } else {
    // No location at all: probing stops at the first reachable host.
    for (auto code : kProbeOrder) {
      if (PingHost(osconst::RegistryRegion(code).Hostname())) {
        region = std::string(code);
        break;
      }
    }
  }
  // Only an undecided choice ends here, leaving an earlier stored file as it was. A CN found by
  // location or probe is not empty and does get stored.
  if (region.empty()) return std::string(osconst::kRegionCN);
  osentity::RegistryRegionConf conf;
  conf.Selection = region;
  conf.Region.Name = osconst::RegistryRegion(region);
  conf.Region.Host = conf.Region.Name.Hostname();
  // The choice is stored as not accessible even when the probe has just reached the host. A failed
  // store does not change the returned code.
  conf.Region.IsAccessible = false;
  (void)osentity::SetRegistry(conf, false);
  return region;
}

void InitRegion() {
  auto stored = osentity::GetRegistry();
  if (stored.IsManual) {
    TVL_LOGD("已手动选择服务区: {}", stored.Region.Name.Name());
    return;
  }
  TVL_LOGD("自动选择服务区: {}", UpdateOptimalRegistryRegion());
}

}  // namespace tvl::regionhelper
