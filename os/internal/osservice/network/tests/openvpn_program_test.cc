// The remote-access and port routes inside the real `tarvelleos`, started as `make run`
// starts it but inside the virtual appliance's network namespace, with the appliance's
// OpenVPN scripts of the virtual appliance: the server switched on and off through the
// systemctl stand-in (which runs Debian's openvpn), a user's sessions, the relay and
// port routes' replies, and a real openvpn client on the local network that connects
// with the configuration the route hands out and reaches the appliance through the
// tunnel.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/tests/program.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/netns.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
using network::testing::VirtualNetwork;
using nlohmann::json;
using namespace cmd::testutil;

// Puts the simulator's scripts where the program finds them under its root, each file under its
// own name in one flat folder. TARVELLE_SOURCE_DIR has to be set in the environment, and the copy
// must happen before OSProgram starts.
void InstallScripts(const TempRoot& root) {
  const std::string src = std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/openvpn";
  fs::create_directories(root / "/tarvelle/app/openvpn");
  for (const auto& e : fs::directory_iterator(src)) {
    fs::copy_file(e.path(), root / ("/tarvelle/app/openvpn/" + e.path().filename().string()),
                  fs::copy_options::overwrite_existing);
  }
}

// The test has two halves. The callback drives the program from inside the namespace and only
// records replies in r; the checks follow once Run has handed the record back as text. A new step
// therefore needs an entry in r and an expectation further down.
TEST(OpenvpnInTheProgram, SwitchSessionsDownloadAndARealClientThroughTheTunnel) {
  auto net = VirtualNetwork::Start();
  ASSERT_TRUE(net) << net.error().msg;
  // Gives eth0 an address before the program starts, so that the server has one to offer and the
  // client configuration can name a 192.168.77.x remote.
  ASSERT_TRUE((*net)->Ip({"addr", "add", "192.168.77.60/24", "dev", "eth0"}));
  // The namespace at the other end of the wire, where the OpenVPN client runs later, apart from
  // the appliance's own network stack.
  const std::string lan = (*net)->name() + "-lan";
  // The limit of 400 seconds has to cover the client steps, which alone may take 30 + 60 + 30 + 10
  // = 130 seconds, besides the program's start and the server's scripts.
  auto out = (*net)->Run(
      [&] {
        TempRoot root;
        root.Write("/tarvelle-mode", "2");
        InstallScripts(root);
        json r;
        // Picked inside the callback because ports belong to a network namespace: one that is free
        // outside says nothing about this one.
        int port = FreePort();
        // The x-username header is what makes a request a given user's; without a user it is left
        // out. A body that is not JSON gives a discarded value here instead of an exception.
        auto call = [&](const std::string& method, const std::string& target, const std::string& user = "",
                        const std::string& body = "") {
          std::string headers = user.empty() ? "" : "x-username: " + user + "\r\n";
          if (!body.empty()) headers += "Content-Type: application/json\r\n";
          auto reply = Request(port, method, "/os/ethernet" + target, headers, body);
          return json::parse(reply.body, nullptr, false);
        };
        {
          OSProgram p(root, {std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                             std::string(kProbeHostsEnv) + "=192.168.77.1,192.168.77.1"});
          r["ready"] = WaitReady(port);
          // Leaves early with just "ready" and the program's stderr in the record. The ASSERT on
          // "ready" after the run then stops before any missing reply is looked at.
          if (!r["ready"].get<bool>()) {
            r["stderr"] = root.Read("/stderr.txt");
            return r.dump();
          }
          // relay and port routes
          r["cluster"] = call("GET", "/frp/cluster/list");
          // Two refusals with different causes to tell apart: mode 2 with an empty address, and
          // mode 5 although its address is filled in.
          r["strategy_bad"] = call("POST", "/frp/strategy", "", R"({"mode":2,"address":""})");
          r["strategy_mode5"] = call("POST", "/frp/strategy", "", R"({"mode":5,"address":"a.relay"})");
          r["ddns_status"] = call("GET", "/vpn/status/ddns/proxy");
          // The same port goes out twice, and only byTarvelle=true differs: 45000 is refused to a
          // user and granted to the system.
          r["allow_user"] = call("POST", "/port/allow", "", R"({"ports":[{"type":1,"port":45000}]})");
          r["allow_system"] = call("POST", "/port/allow?byTarvelle=true", "", R"({"ports":[{"type":1,"port":45000}]})");
          r["ports"] = call("GET", "/ports");
          // Read ahead of the disable call, while 45000 is still allowed, so that the ACCEPT rule
          // can be found in the chain.
          r["rules"] = sutils::RunCmdWithRes(sutils::Cmd("iptables", {"-t", "filter", "-S", "TVL-INPUT"})).out;
          r["disable_port"] = call("POST", "/port/disable?byTarvelle=true", "", R"({"ports":[45000]})");
          r["proxy_relay_down"] = call("POST", "/vpn/enable/frp/proxy");

          // OpenVPN switched off: sessions refused
          r["status_off"] = call("GET", "/vpn/status");
          r["add_off"] = call("POST", "/vpn/add/user?name=phone", "alice");
          r["enable"] = call("POST", "/vpn/enable");
          r["status_on"] = call("GET", "/vpn/status");
          r["add"] = call("POST", "/vpn/add/user?name=phone", "alice");
          r["add_bob"] = call("POST", "/vpn/add/user", "bob");
          r["sessions"] = call("GET", "/vpn/user/sessions", "alice");
          // The reply's data is the session id that the requests below carry; a reply without that
          // member gives an empty id.
          const std::string sid = r["add"].value("data", "");
          const std::string bob = r["add_bob"].value("data", "");
          // Bob's sessions are listed right after this call, because the reply alone reports
          // success and does not show whether anything was deleted.
          r["bob_del_by_alice"] = call("POST", "/vpn/del/user?sessionId=" + bob, "alice");
          r["bob_sessions"] = call("GET", "/vpn/user/sessions", "bob");
          // Goes through Request and not call, since the body is an OpenVPN configuration and the
          // response headers are checked as well.
          auto conf = Request(port, "GET", "/os/ethernet/vpn/user/config?type=lan&sessionId=" + sid,
                              "x-username: alice\r\n");
          r["conf_head"] = conf.head;
          r["conf"] = conf.body;
          r["conf_bob_by_alice"] = call("GET", "/vpn/user/config?type=lan&sessionId=" + bob, "alice");

          // a real client on the local network with the handed-out configuration
          const std::string conf_path = root / "/client.ovpn";
          root.Write("/client.ovpn", conf.body);
          const std::string log = root / "/client.log", pidfile = root / "/client.pid";
          // With --daemon the command returns while the client carries on in the background, so
          // its status covers the launch only. The log tells when the tunnel is up, and the pid
          // file is the handle for stopping the client.
          auto start = sutils::RunCmdWithRes(sutils::WithTimeout(
              sutils::Cmd("ip", {"netns", "exec", lan, "openvpn", "--config", conf_path, "--daemon", "--log", log,
                                 "--writepid", pidfile}),
              std::chrono::seconds(30)));
          r["client_start"] = start.ok() ? "" : start.err + start.out;
          bool up = WaitUntil([&] { return root.Read("/client.log").find("Initialization Sequence Completed") !=
                                           std::string::npos; },
                              std::chrono::seconds(60));
          r["client_up"] = up;
          if (!up) r["client_log"] = root.Read("/client.log");
          // the appliance's end of the tunnel (10.8.0.1, only there) answers a connection
          // from the local network: the server's own port behind it
          auto reach = sutils::RunCmdWithRes(sutils::WithTimeout(
              sutils::Cmd("ip", {"netns", "exec", lan, "timeout", "10", "bash", "-c", "exec 3<>/dev/tcp/10.8.0.1/1194"}),
              std::chrono::seconds(30)));
          // Success means that bash could open the TCP connection. A silent peer is cut off by the
          // inner limit of 10 seconds, before the outer one of 30.
          r["through_tunnel"] = reach.ok();
          if (!reach.ok()) r["through_tunnel_out"] = reach.out + reach.err;
          std::string pid_text = root.Read("/client.pid");
          // An empty pid text turns into 0, and kill(0, ...) would signal this process's whole
          // group, hence the guard.
          if (int pid = std::atoi(pid_text.c_str()); pid > 0) {
            ::kill(pid, SIGTERM);
            // Signal 0 delivers nothing and only asks whether the process exists; the client
            // should be gone before its session is rotated.
            WaitUntil([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10));
          }

          // rotation replaces the client; deletion removes the session
          r["rotate"] = call("POST", "/vpn/update/user?sessionId=" + sid + "&name=tablet&rotate=true", "alice");
          r["conf_rotated"] = Request(port, "GET", "/os/ethernet/vpn/user/config?type=lan&sessionId=" + sid,
                                      "x-username: alice\r\n")
                                  .body;
          r["del"] = call("POST", "/vpn/del/user?sessionId=" + sid, "alice");
          r["sessions_after"] = call("GET", "/vpn/user/sessions", "alice");
          r["disable"] = call("POST", "/vpn/disable");
          r["status_after"] = call("GET", "/vpn/status");
          r["exit"] = p.Stop();
        }
        return r.dump();
      },
      std::chrono::seconds(400));
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  // Attaches the whole record to each failure below, as the callback's own state is gone by then.
  SCOPED_TRACE(r.dump(1));
  ASSERT_TRUE(r["ready"].get<bool>());

  EXPECT_EQ(r["cluster"]["code"], "A00200");
  EXPECT_TRUE(r["cluster"]["data"].is_array());
  EXPECT_EQ(r["strategy_bad"]["code"], "A00400");
  EXPECT_EQ(r["strategy_mode5"]["code"], "A00400");
  EXPECT_EQ(r["ddns_status"], json::parse(R"({"code":"A00200","data":null,"msg":"ok"})"));
  EXPECT_EQ(r["allow_user"]["code"], "A00500");
  // The refusal names the range open to users, 50000-60000, and 45000 lies below it.
  EXPECT_EQ(r["allow_user"]["msg"], "自定义端口限定为50000-60000");
  EXPECT_EQ(r["allow_system"]["code"], "A00200");
  EXPECT_EQ(r["ports"]["data"][0]["port"], 45000);
  EXPECT_NE(r["rules"].get<std::string>().find("--dport 45000 -j ACCEPT"), std::string::npos);
  EXPECT_EQ(r["disable_port"]["code"], "A00200");
  // the relay has no node here, and OpenVPN is still off
  EXPECT_EQ(r["proxy_relay_down"]["code"], "A00500");

  EXPECT_EQ(r["status_off"]["data"], false);
  EXPECT_EQ(r["add_off"]["msg"], "未开启openvpn");
  EXPECT_EQ(r["enable"]["code"], "A00200");
  EXPECT_EQ(r["status_on"]["data"], true);
  ASSERT_EQ(r["add"]["code"], "A00200");
  // An ASSERT, because the next check indexes element 0.
  ASSERT_EQ(r["sessions"]["data"].size(), 1u);
  EXPECT_EQ(r["sessions"]["data"][0]["name"], "phone");
  EXPECT_EQ(r["bob_del_by_alice"]["code"], "A00200");
  EXPECT_EQ(r["bob_sessions"]["data"].size(), 1u) << "another user's id changes nothing";
  EXPECT_EQ(r["conf_bob_by_alice"]["msg"], "未找到对应openvpn配置");
  const std::string head = r["conf_head"], conf = r["conf"];
  EXPECT_NE(head.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(head.find("attachment; filename=\"alice.ovpn\""), std::string::npos);
  // eth0's first address (the one given here or its lease from the local network)
  EXPECT_TRUE(conf.starts_with("client\ndev tun\nproto tcp\nremote 192.168.77."));
  EXPECT_NE(conf.find(" 1194\nresolv-retry infinite\nnobind\n"), std::string::npos);
  EXPECT_NE(conf.find("verb 3\n<ca>\n"), std::string::npos);

  EXPECT_EQ(r["client_start"], "");
  EXPECT_TRUE(r["client_up"].get<bool>());
  EXPECT_TRUE(r["through_tunnel"].get<bool>());

  EXPECT_EQ(r["rotate"]["code"], "A00200");
  const std::string rotated = r["conf_rotated"];
  EXPECT_TRUE(rotated.starts_with("client\n"));
  // Compares from <cert> onwards, so a difference in the lines above it cannot pass for a new
  // certificate.
  EXPECT_NE(rotated.substr(rotated.find("<cert>")), conf.substr(conf.find("<cert>"))) << "a new client certificate";
  EXPECT_EQ(r["del"]["code"], "A00200");
  // With no session left the route answers null and not an empty array.
  EXPECT_TRUE(r["sessions_after"]["data"].is_null());
  EXPECT_EQ(r["disable"]["code"], "A00200");
  EXPECT_EQ(r["status_after"]["data"], false);
  EXPECT_EQ(r["exit"], 0);
}

}  // namespace
}  // namespace tvl::osservice
