// A real hub for tests: its own certificate in a temporary folder, a free loopback
// port, and a user double whose tokens are "tok-<user>-<device>".
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/sutils/cmd.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/websocket/testing/hub_client.h"
#include "os/internal/osservice/websocket/websocket_handler.h"

namespace tvl::osservice::testing {

// Tokens "tok-<user>-<device>" are valid for the listed users (and "init"); the
// first user is the administrator; ListUsername gives the list.
class TokenUsers : public fakes::UserStubs {
 public:
  explicit TokenUsers(std::vector<std::string> names) : names_(std::move(names)) {}
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  std::vector<std::string> ListUsername() override { return names_; }
  Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& t) override {
    std::vector<std::string> all = names_;
    all.push_back("init");
    for (const auto& u : all) {
      if (t.Token == "tok-" + u + "-" + t.DeviceID) return osentity::LoginDeviceResp{u, "", 0};
    }
    return Err("token expired");
  }
  std::optional<osentity::UserInfo> SearchUser(const osentity::SearchUserParam& p) override {
    osentity::UserInfo u;
    u.Username = p.Username;
    u.Admin = !names_.empty() && p.Username == names_.front();
    return u;
  }

 private:
  std::vector<std::string> names_;
};

// Writes a self-signed "tvl.cert" and "key.pem" into dir.
inline Status MakeHubCert(const std::string& dir) {
  using namespace std::chrono_literals;
  return sutils::RunCmd(sutils::WithTimeout(
      sutils::Cmd("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "1",
                              "-keyout", dir + "/key.pem", "-out", dir + "/tvl.cert"}),
      60s));
}

class HubFixture {
 public:
  // Starts the hub on a free port with certificates in `dir` (made when missing).
  HubFixture(const std::string& dir, std::shared_ptr<UserService> users, std::function<osconst::Mode()> mode = {}) {
    if (!std::filesystem::exists(dir + "/tvl.cert") && !MakeHubCert(dir)) return;
    HubOptions o;
    o.port = 0;
    o.cert_file = dir + "/tvl.cert";
    o.key_file = dir + "/key.pem";
    o.ping_interval = std::chrono::milliseconds(0);
    o.users = [users] { return users; };
    o.mode = mode ? mode : [] { return osconst::kModeNormal; };
    hub = std::make_shared<WebsocketHandler>([o] { return Result<HubOptions>(o); });
    serve_ = std::async(std::launch::async, [h = hub] { return h->StartListener(); });
    port = hub->WaitListening(std::chrono::seconds(20)).value_or(0);
  }
  ~HubFixture() {
    if (hub) (void)hub->Destroy();
    if (serve_.valid()) serve_.wait_for(std::chrono::seconds(10));
  }
  // A registered client that has read its greeting (nullptr when that failed).
  std::unique_ptr<HubClient> Join(const std::string& u, const std::string& g, const std::string& n,
                                  const std::string& d) {
    auto c = std::make_unique<HubClient>();
    HubClient::Headers h{{"x-username", u}, {"x-group-name", g}, {"x-namespace", n}, {"x-device-id", d},
                         {"x-token", "tok-" + u + "-" + d}};
    if (c->Connect(port, "/ws", h) != 101) return nullptr;
    if (c->Recv().value_or("") != "connected") return nullptr;
    return c;
  }

  std::shared_ptr<WebsocketHandler> hub;
  int port = 0;

 private:
  std::future<Status> serve_;
};

}  // namespace tvl::osservice::testing
