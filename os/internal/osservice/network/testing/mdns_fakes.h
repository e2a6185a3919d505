// An mDNS platform in memory: responders that record what they announce, a creation
// that can be made to fail, and a browse that reports scripted entries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/internal/osservice/network/mdns_platform.h"

namespace tvl::osservice::network::testing {

class FakeMDNSHandle : public MDNSHandle {
 public:
  explicit FakeMDNSHandle(MDNSService s) : s_(std::move(s)) {}
  const MDNSService& Service() const override { return s_; }

 private:
  MDNSService s_;
};

class FakeMDNSResponder : public MDNSResponder {
 public:
  Result<std::shared_ptr<MDNSHandle>> Add(const MDNSService& svc) override {
    std::lock_guard l(mu_);
    if (stopped) return Err("responder stopped");
    auto h = std::make_shared<FakeMDNSHandle>(svc);
    // Keyed by the handle's address, so two announcements of an equal service stay separate and
    // Remove drops just the one it was handed.
    live[h.get()] = svc;
    adds.push_back(svc);
    return std::shared_ptr<MDNSHandle>(h);
  }
  void Remove(const std::shared_ptr<MDNSHandle>& h) override {
    std::lock_guard l(mu_);
    removes.push_back(h->Service());
    live.erase(h.get());
  }
  // Blocks until stop is requested. The predicate is constantly false, so only the token ends the
  // wait, and the wait releases mu_ so that Add and Remove keep working meanwhile. Afterwards the
  // lock is held again, so callers see `stopped` and the emptied `live` together.
  void Run(std::stop_token stop) override {
    std::unique_lock l(mu_);
    std::condition_variable_any cv;
    cv.wait(l, stop, [] { return false; });
    stopped = true;
    live.clear();
  }
  // What is announced now, by type.
  std::map<std::string, MDNSService> Live() {
    std::lock_guard l(mu_);
    std::map<std::string, MDNSService> out;
    // The key is type and port, so one type on two ports gives two entries, while equal pairs
    // collapse into one.
    for (const auto& [p, s] : live) out[s.type + ":" + std::to_string(s.port)] = s;
    return out;
  }
  size_t Adds() {
    std::lock_guard l(mu_);
    return adds.size();
  }

  std::mutex mu_;
  bool stopped = false;
  std::map<const void*, MDNSService> live;
  std::vector<MDNSService> adds;
  std::vector<MDNSService> removes;
};

class FakeMDNSPlatform : public MDNSPlatform {
 public:
  Result<std::shared_ptr<MDNSResponder>> NewResponder() override {
    std::lock_guard l(mu_);
    ++created;
    // Counts down the failures still to come: with 2, the first two calls fail and the third
    // succeeds. `created` counts the failed attempts too.
    if (fail_create > 0) {
      --fail_create;
      return Err("Daemon not running");
    }
    responders.push_back(std::make_shared<FakeMDNSResponder>());
    return std::shared_ptr<MDNSResponder>(responders.back());
  }
  Status Browse(const std::string& type, const std::string& domain, std::stop_token stop,
                const std::function<void(const MDNSEntry&)>& found) override {
    {
      std::lock_guard l(mu_);
      browsed.push_back(type + "." + domain);
    }
    if (browse_error) return Err("browse failed");
    // Entries are delivered on the calling thread without holding mu_, so fill `entries` and
    // `browse_error` before Browse starts. It then blocks until stop, like a browse that stays
    // open.
    for (const auto& e : entries) found(e);
    std::mutex m;
    std::unique_lock l(m);
    std::condition_variable_any cv;
    cv.wait(l, stop, [] { return false; });
    return {};
  }
  std::shared_ptr<FakeMDNSResponder> Last() {
    std::lock_guard l(mu_);
    return responders.empty() ? nullptr : responders.back();
  }

  std::mutex mu_;
  int created = 0;
  int fail_create = 0;
  bool browse_error = false;
  std::vector<std::shared_ptr<FakeMDNSResponder>> responders;
  std::vector<MDNSEntry> entries;
  std::vector<std::string> browsed;
};

}  // namespace tvl::osservice::network::testing
