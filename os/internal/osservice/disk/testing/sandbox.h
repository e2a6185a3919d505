// The fixture parts shared by the disk handler's tests: a sandbox root of its own with
// the virtual appliance initialised, an in-memory settings store, a pool guard with a
// chosen member set, and a handler whose background work runs inline and whose events
// and LED changes are recorded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "common/sutils/root.h"

namespace tvl::osservice::disk::testing {

using MemSetting = fakes::MemSetting;

// Pool membership by device name (a member's partitions count with `deep`).
class PoolGuard : public fakes::FakeStorage {
 public:
  PoolGuard() : FakeStorage("storage", std::make_shared<fakes::Journal>()) {}
  bool IsDiskInStoragePool(const osentity::BlockDevice& bd, bool deep) override {
    if (members.count(bd.Name)) return true;
    if (deep) {
      for (const auto& c : bd.Children) {
        if (IsDiskInStoragePool(c, true)) return true;
      }
    }
    return false;
  }
  std::set<std::string> members;
};

// A fresh sandbox root (a ScopedRoot) with `simctl init`; the previous root is restored.
class SimRoot {
 public:
  SimRoot() {
    char tmpl[] = "/tmp/tvl-disk-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    Sim({"init"});
  }
  ~SimRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    scoped_root_.reset();
  }
  // Runs simctl; its standard output, trimmed.
  std::string Sim(std::vector<std::string> args) {
    auto out = sutils::RunCmdWithRes(sutils::Cmd("simctl", std::move(args)));
    EXPECT_TRUE(out.ok()) << out.err;
    while (!out.out.empty() && (out.out.back() == '\n' || out.out.back() == ' ')) out.out.pop_back();
    return out.out;
  }
  // Runs a stand-in the way the system does; true when it succeeded.
  bool Run(std::string prog, std::vector<std::string> args) {
    auto st = sutils::RunCmd(sutils::Cmd(std::move(prog), std::move(args)));
    EXPECT_TRUE(st) << st.error().msg;
    return st.has_value();
  }
  std::string Host(const std::string& p) const { return root_ + p; }
  void WriteFile(const std::string& appliance_path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(Host(appliance_path)).parent_path());
    std::ofstream(Host(appliance_path)) << text;
  }
  std::string ReadFile(const std::string& appliance_path) {
    std::ifstream in(Host(appliance_path));
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, osentity::BlockDevice>> events;
  std::vector<std::string> leds;  // "kind:id:state"
  std::vector<std::pair<std::string, osentity::BlockDevice>> Events() {
    std::lock_guard l(mu);
    return events;
  }
  std::vector<std::string> Leds() {
    std::lock_guard l(mu);
    return leds;
  }
};

inline Deps TestDeps(std::shared_ptr<MemSetting> setting, std::shared_ptr<PoolGuard> pools,
                     std::shared_ptr<Recorded> rec, std::shared_ptr<Clock> clock) {
  Deps d;
  d.setting = std::move(setting);
  d.storage = [pools] { return std::static_pointer_cast<StorageService>(pools); };
  d.go = [](std::function<void()> fn) { fn(); };
  d.publish = [rec](std::string_view ev, const osentity::BlockDevice& bd) {
    std::lock_guard l(rec->mu);
    rec->events.emplace_back(std::string(ev), bd);
  };
  d.bay_led = [rec](const std::string& kind, const std::string& id, int state) {
    std::lock_guard l(rec->mu);
    rec->leds.push_back(kind + ":" + id + ":" + std::to_string(state));
  };
  d.bay_leds_off = [] {};
  d.system_mode = []() -> std::optional<int> { return 3; };
  d.older_distro = [] { return false; };
  d.request_task = [](std::shared_ptr<taskcenter::TaskDO>) -> Status { return Ok(); };
  d.tr_default = [](std::string_view key, const std::vector<std::string>& args) {
    std::string s(key);
    for (const auto& a : args) s += " " + a;
    return s;
  };
  d.clock = std::move(clock);
  return d;
}

}  // namespace tvl::osservice::disk::testing
