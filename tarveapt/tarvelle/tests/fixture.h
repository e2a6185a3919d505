// The local registry with two packed releases, the stand-in OS service and the clients
// set up to trust the test CA with short pauses.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvelle/registry.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::tarvelle::testfix {

namespace fs = std::filesystem;

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class RegistryFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reg_ = testing::LocalRegistry::Start().release();
    modules_ = new std::string(testing::MakeTempDir("mods"));
    fs::create_directories(*modules_ + "/sys/bin");
    std::ofstream(*modules_ + "/sys/bin/tarvelleos") << "binary";
    fs::create_directories(*modules_ + "/app");
    std::ofstream(*modules_ + "/app/manifest.json") << "{}";
    auto mod = [](int id, const char* name, const std::string& dir) {
      return nlohmann::json{{"id", id}, {"name", name}, {"dir", dir}, {"version", "2.0.0"}, {"restartLevel", 2}};
    };
    nlohmann::json rels = nlohmann::json::array();
    // Packages of about 2 MiB, so that a download passes many whole percents.
    for (const char* name : {"tarvelle", "kup", "photos"}) {
      rels.push_back({{"moduleName", name},
                      {"srcModuleVersion", "1.0.0.0001"},
                      {"latestVersion", "2.0.0"},
                      {"latestBuild", "0002"},
                      {"package", std::string(name) + "-2.0.0.zip"},
                      {"padTo", 2 * 1024 * 1024},
                      {"modules", {mod(11, name, *modules_ + (std::string(name) == "photos" ? "/app" : "/sys"))}}});
    }
    // A release whose registry names a package hash of three characters and sends a
    // hashMD5 of its own.
    rels.push_back({{"moduleName", "rootfs"},
                    {"srcModuleVersion", "1.0.0"},
                    {"latestVersion", "1.1.0"},
                    {"hash", "abc"},
                    {"hashMD5", "registry-made"},
                    {"ready", false},
                    {"modules", {mod(21, "rootfs", *modules_ + "/sys")}},
                    {"removed", {{{"id", 5}, {"name", "oldapp"}, {"version", "0.9"}}}}});
    reg_->Pack({{"releases", rels}});
  }
  static void TearDownTestSuite() {
    delete reg_;
    fs::remove_all(*modules_);
    delete modules_;
  }
  void SetUp() override {
    url_ = std::make_unique<testing::ScopedEnv>("REGISTRY_URL_ENV", reg_->BaseURL());
    os_addr_ = std::make_unique<testing::ScopedEnv>("KUP_OS_ADDR", os_.Addr());
    testing::UseLocalRegistryClients(*reg_);
    reg_->SetMode(nlohmann::json::object());
    reg_->ClearRequests();
  }

  // The download requests the registry saw (their Range headers, "" when none).
  std::vector<std::string> DownloadRanges() const {
    std::vector<std::string> out;
    for (const auto& r : reg_->Requests()) {
      if (r["path"].get<std::string>().starts_with("/dl/")) out.push_back(r["headers"].value("range", ""));
    }
    return out;
  }
  // The progress records and notices the OS service received.
  std::vector<nlohmann::json> Posted(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (const auto& n : os_.Notices()) {
      if (n["eventName"] == event) out.push_back(n["payload"]);
    }
    return out;
  }

  testing::TempRoot root_;
  testing::FakeOsService os_;
  std::unique_ptr<testing::ScopedEnv> url_, os_addr_;
  static testing::LocalRegistry* reg_;
  static std::string* modules_;
};
inline testing::LocalRegistry* RegistryFixture::reg_ = nullptr;
inline std::string* RegistryFixture::modules_ = nullptr;

}  // namespace tvl::kup::tarvelle::testfix
