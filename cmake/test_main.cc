// The main() of every test binary: gives the tests the same environment whether
// ctest or a developer starts them (source and build folders, the stand-in
// platform first on PATH), then runs GoogleTest. Every test program runs under the
// test launcher (common/sutils/testing/launcher.h), which ends whatever the test
// leaves running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/sutils/testing/launcher.h"

// Before any static constructor of the program (priority 101 comes first), so that the
// launcher process runs none of the tests' own start-up code.
__attribute__((constructor(101))) static void StartUnderLauncher(int argc, char** argv, char** envp) {
  tvl::sutils::testing::RunUnderLauncher(argc, argv, envp);
}

int main(int argc, char** argv) {
  setenv("TARVELLE_SOURCE_DIR", TVL_SOURCE_DIR, 0);
  setenv("TARVELLE_BUILD_DIR", TVL_BUILD_DIR, 0);
  std::string sim = std::string(TVL_SOURCE_DIR) + "/platform/sim";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  if (p.rfind(sim + ":", 0) != 0) setenv("PATH", (sim + ":" + p).c_str(), 1);
  // The virtual appliance's sound devices: ALSA's null device for every hw:CARD,DEV.
  setenv("ALSA_CONFIG_PATH", (sim + "/alsa/asound.conf").c_str(), 0);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
