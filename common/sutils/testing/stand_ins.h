// The outside endpoints of a test's programs, played on this machine: every fixture
// that starts a real program (the OS service, the core server, the update tool's
// service) puts these settings into its environment, as scripts/run.sh puts them into
// the environment file of `make run`.
//
//   tvl::sutils::testing::AddStandInEndpoints(program_env, root);   // "KEY=value" items
//
// `simctl endpoints` (platform/sim/simendpoints.py) starts the root's local registry
// once (HTTPS on 127.0.0.1 with a CA of the root's own) and names it for the registry
// of every region, the geo-IP look-ups, the cloud proxy, the image mirrors and the
// support relay; STUN, TURN and error reporting are given empty (off). `simctl
// stop-all` ends the registry with the root's other daemons, and the root's removal
// ends whatever of the root still runs. Blocks for the start (a couple of seconds the
// first time per root). On failure a non-fatal test failure is recorded and the
// settings that stay on this machine without a registry are returned.
#pragma once

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"

namespace tvl::sutils::testing {

inline std::vector<std::string> StandInEndpoints(const std::string& root) {
  auto c = sutils::Cmd("simctl", {"endpoints"});
  const char* path = std::getenv("PATH");
  c.env = std::vector<std::string>{"TARVELLE_ROOT=" + root, std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  auto out = sutils::RunCmdWithRes(sutils::WithTimeout(std::move(c), std::chrono::seconds(90)));
  std::vector<std::string> env;
  if (!out.ok()) {
    ADD_FAILURE() << "simctl endpoints: " << out.status.error().Text() << " " << out.err;
    // Nothing answers on a port of this machine that nobody holds: better a failed
    // call than one to the internet.
    for (const char* k : {"REGISTRY_URL_ENV=https://127.0.0.1:1", "TVL_GEOIP_FIRST_URL=https://127.0.0.1:1/geo/first",
                          "TVL_GEOIP_SECOND_URL=https://127.0.0.1:1/geo/second", "TARVELLE_PROBE_HOSTS=127.0.0.1,127.0.0.1",
                          "TVL_CORE_RTC_PUBLIC_STUN=", "TVL_CORE_RTC_RELAY_HOST=", "TVL_CORE_ERROR_DSN="})
      env.emplace_back(k);
    for (const char* r : {"DEFAULT", "CN", "EU", "SEA", "US_EAST", "US_WEST", "MANAGER"})
      env.push_back(std::string("REGISTRY_HOST_") + r + "=127.0.0.1:1");
    return env;
  }
  std::istringstream in(out.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find('=') != std::string::npos) env.push_back(line);
  }
  return env;
}

// Ends the root's stand-ins (for a fixture that leaves the rest of the root to the test).
inline void StopStandInEndpoints(const std::string& root) {
  auto c = sutils::Cmd("simctl", {"endpoints", "--stop"});
  const char* path = std::getenv("PATH");
  c.env = std::vector<std::string>{"TARVELLE_ROOT=" + root, std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  (void)sutils::RunCmd(sutils::WithTimeout(std::move(c), std::chrono::seconds(30)));
}

// Appends to a program's environment ("KEY=value" items) every stand-in setting whose
// name it does not hold yet: what a test sets itself wins.
inline void AddStandInEndpoints(std::vector<std::string>& env, const std::string& root) {
  for (auto& e : StandInEndpoints(root)) {
    const std::string key = e.substr(0, e.find('=') + 1);
    bool have = false;
    for (const auto& kv : env) have = have || kv.starts_with(key);
    if (!have) env.push_back(std::move(e));
  }
}

}  // namespace tvl::sutils::testing
