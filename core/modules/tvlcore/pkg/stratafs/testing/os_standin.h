// The one stand-in of the OS service's routes for every virtual file system test: a
// recording HTTP server on 127.0.0.1 that the OS client is pointed at while it lives,
// with the replies of the file-info, inode, preview, pool and notice routes preset.
// Tests change single replies with Set() and read what was asked with Requests().
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/recording_server.h"

namespace tvl::stratafs::testing {

using core::tarvehttp::testing::Envelope;
using core::tarvehttp::testing::Recorded;
using core::tarvehttp::testing::Reply;

class OSStandIn {
 public:
  // What the stand-in's thumbnail generator answers.
  static constexpr std::string_view kMadeThumbnail = "\xff\xd8made-thumbnail";
  OSStandIn() : saved_(core::tarvehttp::GetOSSettings()) {
    core::tarvehttp::OSSettings s;
    s.base_url = server_.Base();
    s.deadline = std::chrono::milliseconds(10000);
    core::tarvehttp::SetOSSettings(s);
    server_.Set("/os/disk/pool/label", Envelope("A00200", "System pool"));
    server_.Set("/os/disk/pool/list", Envelope("A00200", nlohmann::json::array()));
    server_.Set("/os/fs/file/infos", Envelope("A00200", {{"total", 0}, {"data", nlohmann::json::array()}}));
    server_.Set("/os/fs/file/info/by/inode", Envelope("A00500", nullptr, "record not found"));
    server_.Set("/os/fs/thumbnail/path", Envelope("A00425", nullptr, "too early"));
    server_.Set("/os/fs/avatar/path", Envelope("A00500", nullptr, "no avatar"));
    // The thumbnail cache of request data: empty; a generation answers these bytes.
    Reply miss = Envelope("A00500", nullptr, "缓存不存在");
    miss.status = 404;
    server_.Set("/os/fs/thumbnail/data/cache", miss);
    server_.Set("/os/fs/thumbnail/data", Reply{200, "", std::string(kMadeThumbnail), {}});
  }
  ~OSStandIn() { core::tarvehttp::SetOSSettings(saved_); }
  OSStandIn(const OSStandIn&) = delete;
  OSStandIn& operator=(const OSStandIn&) = delete;

  void Set(const std::string& path, Reply r) { server_.Set(path, std::move(r)); }
  // Answers `path` with what `answer` makes of each request (on a handler thread).
  void Answer(const std::string& path, std::function<Reply(const Recorded&)> answer) {
    server_.SetAnswer(path, std::move(answer));
  }
  std::vector<Recorded> Requests() { return server_.Requests(); }
  // The requests of one path, in order.
  std::vector<Recorded> RequestsTo(const std::string& path) {
    auto all = server_.Requests();
    std::vector<Recorded> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const Recorded& r) { return r.path == path; });
    return out;
  }
  void Clear() { server_.Clear(); }
  std::string Base() const { return server_.Base(); }

 private:
  core::tarvehttp::OSSettings saved_;
  core::tarvehttp::testing::RecordingServer server_;
};

}  // namespace tvl::stratafs::testing
