// The shared set-up of the tests on pool spaces of a sandbox root: the core's message
// catalogue, an empty registry of mounts that sees the system pool, and the OS
// service played by the stand-in. TaskCenterTest (task_center_fixture.h) adds the
// task center.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::testing {

// Writes a host file as bytes, making its folders.
inline void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SpacesTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    static std::once_flag i18n_once;
    std::call_once(i18n_once, [] { core::i18n::Init(); });
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
  }
  // Forgets the mounts, then removes the root; what a test mounted it has ended first.
  void TearDown() override {
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }

  OSStandIn os_;
};

}  // namespace tvl::stratafs::testing
