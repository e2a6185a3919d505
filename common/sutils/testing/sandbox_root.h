// A test fixture that gives each test a sandbox root of its own: a fresh folder under
// /tmp that every appliance path resolves against while the test runs, removed after it
// together with every process still running for it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/processes.h"

namespace tvl::sutils::testing {

class SandboxRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    scoped_.emplace(root_);
  }
  void TearDown() override {
    scoped_.reset();
    EndProcessesOfRoot(root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Writes a file at an appliance path, making its folders.
  void Write(const std::string& app, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + app).parent_path());
    std::ofstream(root_ + app) << text;
  }
  // The text of a file at an appliance path; "<missing>" when it cannot be read.
  std::string Read(const std::string& app) {
    auto r = ReadFile(root_ + app);
    return r ? *r : std::string("<missing>");
  }

  std::string root_;
  std::optional<ScopedRoot> scoped_;
};

}  // namespace tvl::sutils::testing
