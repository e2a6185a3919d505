// Automatic choice of the cloud registry's region: two geo-IP look-ups one after the
// other (their addresses are settings), the country (and inside the United States the
// state) mapped to a region, else an ICMP probe of the regions' registry hosts. The
// choice goes into the registry-region file unless a region was picked by hand.
//
// Every look-up is bounded ("TVL_GEOIP_TIMEOUT_MS", default 5 s, and the client's
// connect limit), so a service that accepts and never answers cannot hold the caller.
// No lock: concurrent choices both replace the whole file, the last one wins.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::regionhelper {

inline constexpr std::string_view kFirstServiceSetting = "TVL_GEOIP_FIRST_URL";
inline constexpr std::string_view kFirstServiceDefault = "https://freegeoip.app/json/";
inline constexpr std::string_view kSecondServiceSetting = "TVL_GEOIP_SECOND_URL";
inline constexpr std::string_view kSecondServiceDefault = "https://ipinfo.io/json";
inline constexpr std::string_view kLookupTimeoutSetting = "TVL_GEOIP_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultLookupTimeout{5000};
inline constexpr std::string_view kErrAllSources = "failed to fetch IP information from all sources";

struct IPLocation {
  std::string IP;
  std::string CountryCode;
  std::string Region;
  std::string City;
  std::string PostalCode;
  double Latitude = 0;
  double Longitude = 0;
  std::string TimeZone;
  std::string Org;
};

// Parsers of the two services' replies. Errors: not JSON; for the second a "loc" that
// does not read as two decimal numbers separated by a comma.
Result<IPLocation> ParseFirst(std::string_view body);
Result<IPLocation> ParseSecond(std::string_view body);

// The look-up with its fallback service; "failed to fetch IP information from all
// sources" when neither answers.
Result<IPLocation> GetSelfIPLocation();

// The region of a location: "US" (any case) by the state tables, else the country
// table; "" for none.
std::string RegionOfLocation(const IPLocation& loc);

// Reachability of a host (ICMP); replaceable for tests.
using PingFunc = std::function<bool(const std::string& host)>;
void SetPingForTesting(PingFunc ping);

// Makes and stores the choice; returns the region code ("CN" when there is none, in
// which case nothing is stored).
std::string UpdateOptimalRegistryRegion();

// A manual choice is kept (logged); otherwise the automatic choice is made (logged).
void InitRegion();

}  // namespace tvl::regionhelper
