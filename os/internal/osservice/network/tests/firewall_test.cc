// The packet filter on the virtual appliance: the real iptables (through the stand-in)
// on the appliance's own namespace, the port rules in a real SQLite system database,
// and real TCP connections from the local network's namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/crud.h"
#include "common/sutils/cmd.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/netns.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"

namespace tvl::osservice {
namespace {

using network::testing::VirtualNetwork;
using nlohmann::json;
using osentity::PortsReqEntity;

// A failed start is recorded as a test failure and returned as null, because a gtest ASSERT cannot
// be used in a function that returns a value. Callers must check the pointer with ASSERT_TRUE
// before using it.
std::unique_ptr<VirtualNetwork> StartNet() {
  auto net = VirtualNetwork::Start();
  if (!net) ADD_FAILURE() << net.error().msg;
  return net ? std::move(*net) : nullptr;
}

// Throws when the database cannot be initialised, so a test body stops there and does not go on to
// check rules against an unusable table.
std::shared_ptr<Sqlite3Handler> OpenDB() {
  auto db = std::make_shared<Sqlite3Handler>();
  if (auto st = db->Init(); !st) throw std::runtime_error("sqlite: " + st.error().msg);
  return db;
}

// The mode is captured by value, so a handler keeps it for its whole life. Testing another mode
// needs another handler. Dependencies not named here keep their default values.
std::unique_ptr<NetworkHandler> Handler(std::shared_ptr<Sqlite3Handler> db, osconst::Mode mode) {
  return std::make_unique<NetworkHandler>(NetworkDeps{.sqlite = db, .system_mode = [mode] { return mode; }});
}

// The rules of a chain (of the whole table for "") as "-S" prints them.
std::vector<std::string> Rules(const std::string& chain) {
  std::vector<std::string> args = {"-t", "filter", "-S"};
  // With a chain name the listing starts with that chain's own "-N" line, so the first rule is at
  // index 1. Without one, all chains of the filter table are listed together.
  if (!chain.empty()) args.push_back(chain);
  auto r = sutils::RunCmdWithRes(sutils::Cmd("iptables", args));
  // A chain that does not exist makes iptables fail. Throwing keeps that apart from a chain that
  // exists but holds no rules.
  if (!r.ok()) throw std::runtime_error("iptables -S: " + r.err);
  std::vector<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// "tcp/50000" -> how many accept rules TVL-INPUT holds for it.
std::map<std::string, int> PortRules() {
  // Counting instead of collecting a set makes a rule that was appended twice show up as 2.
  std::map<std::string, int> out;
  for (const auto& l : Rules(std::string(kChainInput))) {
    std::istringstream w(l);
    std::string word, proto, port;
    while (w >> word) {
      // The word after the option is read at once as its value. "-A TVL-INPUT -p tcp -m tcp
      // --dport 50000 -j ACCEPT" gives proto "tcp" and port "50000", hence the key "tcp/50000".
      if (word == "-p") w >> proto;
      if (word == "--dport") w >> port;
    }
    // Rules without a destination port, such as the loopback and the RELATED,ESTABLISHED ones,
    // leave port empty and are not counted.
    if (!port.empty()) ++out[proto + "/" + port];
  }
  return out;
}

// The order of GetAllowPorts is kept, and the expectations compare it too: a row that changes its
// place fails the test.
std::vector<int64_t> Rows(NetworkHandler& h) {
  std::vector<int64_t> out;
  for (const auto& e : h.GetAllowPorts()) out.push_back(e.Port);
  return out;
}

// The defaults describe a plain opening without a forward port. The steps below show types 1 to 3
// in use, type 4 refused as a wrong mode, and type 2 refused when its forward port is 0.
PortsReqEntity Entry(int64_t port, int64_t type = 1, int64_t forward = 0) {
  PortsReqEntity e;
  e.Type = type;
  e.Port = port;
  e.ForwardPort = forward;
  e.Description = "test";
  return e;
}

// One handler and one database go through all the steps, so the state builds up: what a step
// should leave behind depends on the steps before it. Inserting, removing or moving a step means
// correcting the expectations that follow.
TEST(FirewallOnTheVirtualAppliance, PortRulesOnTheFilterAndTheTable) {
  auto net = StartNet();
  ASSERT_TRUE(net);
  auto out = net->Run([] {
    auto db = OpenDB();
    auto h = Handler(db, osconst::kModeNormal);
    if (auto st = h->InitIptables(); !st) throw std::runtime_error("InitIptables: " + st.error().msg);
    struct Step {
      const char* name;
      std::function<Status()> op;
    };
    // The first flag marks a system request, which lifts the 50000-60000 limit. The second one
    // persists the change to the table. So 8000 passes with (true, false) and leaves no row, while
    // 60001 is refused with (false, false).
    std::vector<Step> steps = {
        {"user bounds", [&] { return h->AllowPorts({Entry(50000), Entry(60000)}, false, true); }},
        {"user below", [&] { return h->AllowPorts({Entry(50005), Entry(49999)}, false, true); }},
        {"user above", [&] { return h->AllowPorts({Entry(60001)}, false, false); }},
        {"system any", [&] { return h->AllowPorts({Entry(8000)}, true, false); }},
        {"user zero", [&] { return h->AllowPorts({Entry(0)}, false, true); }},
        {"system zero", [&] { return h->AllowPorts({Entry(0, 2, 9)}, true, true); }},
        {"bad type", [&] { return h->AllowPorts({Entry(50020, 4)}, false, true); }},
        {"forward missing", [&] { return h->AllowPorts({Entry(50020, 2, 0)}, false, true); }},
        {"forward", [&] { return h->AllowPorts({Entry(50030, 3, 8080)}, false, true); }},
        {"again", [&] { return h->AllowPorts({Entry(50000)}, false, true); }},
        {"close stored", [&] { return h->DisablePorts({50000}, false, true); }},
        {"close unstored", [&] { return h->DisablePorts({8000}, true, false); }},
        {"close built-in", [&] { return h->DisablePorts({445}, true, true); }},
        {"close missing", [&] { return h->DisablePorts({50040}, false, true); }},
        {"close keep row", [&] { return h->DisablePorts({60000}, false, false); }},
        {"close user range", [&] { return h->DisablePorts({49999, 50030}, false, true); }},
    };
    json r = json::object();
    for (const auto& s : steps) {
      auto st = s.op();
      // The filter is read again after refused steps as well, which is how the test sees that a
      // refusal changed nothing.
      auto rules = PortRules();
      json open = json::object();
      // The list also holds ports that should stay closed, such as the forward target 8080 and the
      // refused 49999, and the built-in 445 as a witness. A port outside this list does not show
      // up in the results, even if it is open.
      for (int p : {50000, 50005, 60000, 60001, 8000, 49999, 50020, 50030, 8080, 445, 50040}) {
        int tcp = rules.count("tcp/" + std::to_string(p)) ? rules["tcp/" + std::to_string(p)] : 0;
        int udp = rules.count("udp/" + std::to_string(p)) ? rules["udp/" + std::to_string(p)] : 0;
        // A port with no rule at all is left out, so a missing key means closed. A port opened for
        // TCP alone would appear as [1, 0] and fail the comparison.
        if (tcp || udp) open[std::to_string(p)] = json::array({tcp, udp});
      }
      r[s.name] = {{"error", st ? "" : st.error().msg}, {"open", open}, {"rows", Rows(*h)}};
    }
    // The callback returns its findings as one JSON string, and the expectations are checked on it
    // after Run has returned.
    return r.dump();
  });
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  // Exactly one rule for TCP and one for UDP. If the "again" step appended 50000 a second time,
  // the result would be [2, 2].
  const json one = json::array({1, 1});
  struct Want {
    const char* step;
    std::string error;
    json open;  // port -> [tcp rules, udp rules], among the ports looked at
    json rows;
  };
  // nlohmann::json turns a braced list of string-and-value pairs into an object and a list of
  // plain numbers into an array. That is why the ports are written as strings in the third column
  // and as numbers in the fourth.
  const std::vector<Want> want = {
      {"user bounds", "", {{"50000", one}, {"60000", one}, {"445", one}}, {50000, 60000}},
      // the whole request is refused before anything changes
      {"user below", "自定义端口限定为50000-60000", {{"50000", one}, {"60000", one}, {"445", one}}, {50000, 60000}},
      {"user above", "自定义端口限定为50000-60000", {{"50000", one}, {"60000", one}, {"445", one}}, {50000, 60000}},
      {"system any", "", {{"50000", one}, {"60000", one}, {"8000", one}, {"445", one}}, {50000, 60000}},
      {"user zero", "端口不能为空", {{"50000", one}, {"60000", one}, {"8000", one}, {"445", one}}, {50000, 60000}},
      {"system zero", "端口不能为空", {{"50000", one}, {"60000", one}, {"8000", one}, {"445", one}}, {50000, 60000}},
      {"bad type", "端口模式错误", {{"50000", one}, {"60000", one}, {"8000", one}, {"445", one}}, {50000, 60000}},
      {"forward missing", "端口不能为空", {{"50000", one}, {"60000", one}, {"8000", one}, {"445", one}},
       {50000, 60000}},
      // the forward port is stored, never opened
      {"forward", "", {{"50000", one}, {"60000", one}, {"8000", one}, {"50030", one}, {"445", one}},
       {50000, 60000, 50030}},
      {"again", "", {{"50000", one}, {"60000", one}, {"8000", one}, {"50030", one}, {"445", one}},
       {50000, 60000, 50030}},
      {"close stored", "", {{"60000", one}, {"8000", one}, {"50030", one}, {"445", one}}, {60000, 50030}},
      // opened without a row, closed without a row
      {"close unstored", "", {{"60000", one}, {"50030", one}, {"445", one}}, {60000, 50030}},
      {"close built-in", "", {{"60000", one}, {"50030", one}, {"445", one}}, {60000, 50030}},
      {"close missing", "", {{"60000", one}, {"50030", one}, {"445", one}}, {60000, 50030}},
      // without persist the row stays and comes back at the next start
      {"close keep row", "", {{"50030", one}, {"445", one}}, {60000, 50030}},
      {"close user range", "自定义端口限定为50000-60000", {{"50030", one}, {"445", one}}, {60000, 50030}},
  };
  // The two tables are joined by step name, so a name has to be spelled the same in both. Objects
  // compare without regard to insertion order, the row arrays element by element.
  for (const auto& w : want) {
    SCOPED_TRACE(w.step);
    const json& got = r[w.step];
    EXPECT_EQ(got["error"], w.error);
    EXPECT_EQ(got["open"], w.open);
    EXPECT_EQ(got["rows"], w.rows);
  }
}

// Plays two lives of the service on one filter: a factory-mode handler that builds the chains
// twice, then a normal-mode handler on a newly opened database. Comparing the listings shows what
// is rebuilt from the table and what is lost.
TEST(FirewallOnTheVirtualAppliance, ChainsAreBuiltOnceAndStoredPortsComeFirst) {
  auto net = StartNet();
  ASSERT_TRUE(net);
  auto out = net->Run([] {
    json r;
    {
      auto db = OpenDB();
      auto h = Handler(db, osconst::kModeFactory);
      if (auto st = h->InitIptables(); !st) throw std::runtime_error(st.error().msg);
      // Taken before any port is added, this listing is the baseline for the size comparison with
      // the second one.
      r["first"] = Rules("");
      // 55000 is written to the table and 56000 goes into the filter alone, so the next
      // InitIptables has to treat them differently.
      if (auto st = h->AllowPorts({Entry(55000)}, false, true); !st) throw std::runtime_error(st.error().msg);
      if (auto st = h->AllowPorts({Entry(56000)}, false, false); !st) throw std::runtime_error(st.error().msg);
      // a second run on the same filter adds nothing
      if (auto st = h->InitIptables(); !st) throw std::runtime_error(st.error().msg);
      r["second"] = Rules("");
      (void)db->Destroy();
    }
    // the service starts again (normal mode): the stored port ahead of the built-in ones
    auto db = OpenDB();
    auto h = Handler(db, osconst::kModeNormal);
    if (auto st = h->InitIptables(); !st) throw std::runtime_error(st.error().msg);
    r["restart"] = Rules(std::string(kChainInput));
    r["restart_all"] = Rules("");
    return r.dump();
  });
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  const auto first = r["first"].get<std::vector<std::string>>();
  // Whole lines are compared, so a rule with one more option or another order of options counts as
  // absent.
  auto count = [](const std::vector<std::string>& v, const std::string& line) {
    return std::count(v.begin(), v.end(), line);
  };
  EXPECT_EQ(count(first, "-N TVL-INPUT"), 1);
  EXPECT_EQ(count(first, "-A INPUT -m comment --comment \"Tarvelle input rules\" -j TVL-INPUT"), 1);
  EXPECT_EQ(count(first, "-A OUTPUT -j ACCEPT"), 1);
  EXPECT_EQ(count(first, "-A INPUT -p icmp -j ACCEPT"), 1);
  EXPECT_EQ(count(first, "-A INPUT -j REJECT --reject-with icmp-port-unreachable"), 1);
  EXPECT_EQ(count(first, "-A TVL-INPUT -s 127.0.0.1/32 -d 127.0.0.1/32 -j ACCEPT"), 1);
  EXPECT_EQ(count(first, "-A TVL-INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT"), 1);
  // the jump is the first rule of INPUT; ICMP before the final reject
  auto pos = [&](const std::string& line) { return std::find(first.begin(), first.end(), line) - first.begin(); };
  // The order matters because iptables takes the first rule that decides: a REJECT ahead of the
  // jump would refuse traffic to the opened ports before TVL-INPUT was consulted.
  EXPECT_LT(pos("-A INPUT -m comment --comment \"Tarvelle input rules\" -j TVL-INPUT"),
            pos("-A INPUT -p icmp -j ACCEPT"));
  EXPECT_LT(pos("-A INPUT -p icmp -j ACCEPT"), pos("-A INPUT -j REJECT --reject-with icmp-port-unreachable"));
  // factory mode: the OS API's port is the last one opened
  EXPECT_EQ(first.back(), "-A TVL-INPUT -p udp -m udp --dport 40000 -j ACCEPT");

  auto second = r["second"].get<std::vector<std::string>>();
  // the rebuilt chain holds the stored port again, the unstored one is gone
  EXPECT_EQ(count(second, "-A TVL-INPUT -p tcp -m tcp --dport 55000 -j ACCEPT"), 1);
  EXPECT_EQ(count(second, "-A TVL-INPUT -p tcp -m tcp --dport 56000 -j ACCEPT"), 0);
  EXPECT_EQ(count(second, "-A INPUT -m comment --comment \"Tarvelle input rules\" -j TVL-INPUT"), 1);
  EXPECT_EQ(count(second, "-A INPUT -j REJECT --reject-with icmp-port-unreachable"), 1);
  EXPECT_EQ(count(second, "-A OUTPUT -j ACCEPT"), 1);
  // The two extra lines are 55000 for TCP and for UDP. A duplicated jump, reject or built-in rule
  // would make the difference larger.
  EXPECT_EQ(second.size(), first.size() + 2) << "the stored port's two rules and nothing else";

  auto restart = r["restart"].get<std::vector<std::string>>();
  // chain declaration, loopback, replies, then the stored port, then the built-in ones
  ASSERT_GE(restart.size(), 6u);
  EXPECT_EQ(restart[3], "-A TVL-INPUT -p tcp -m tcp --dport 55000 -j ACCEPT");
  EXPECT_EQ(restart[4], "-A TVL-INPUT -p udp -m udp --dport 55000 -j ACCEPT");
  EXPECT_EQ(restart[5], "-A TVL-INPUT -p tcp -m tcp --dport 40110 -j ACCEPT");
  EXPECT_EQ(restart.back(), "-A TVL-INPUT -p udp -m udp --dport 22 -j ACCEPT") << "no OS API port in mode 3";
  // Three leading lines, two for the stored port, and a TCP and a UDP rule for each built-in port.
  EXPECT_EQ(restart.size(), 3 + 2 + 2 * BuiltinPorts().size());
}

// Connects to addr:port from the calling process's namespace; true when the
// connection is accepted (a rejected one is refused at once).
bool Connect(const std::string& addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  bool ok = rc == 0;
  // EINPROGRESS means that the handshake has started and its outcome is still to come. Other
  // errors are final and leave ok false.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT is also reported when the attempt has failed, so the outcome has to be read from
      // SO_ERROR: 0 for an established connection, ECONNREFUSED after the filter's
      // port-unreachable reply.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  close(fd);
  return ok;
}

// The kernel completes handshakes for a listening socket up to its backlog, so clients can connect
// although nothing here calls accept.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // The test binds the same ports again in its second round. Without this option, connections left
  // over from the first round could make bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    throw std::runtime_error("listen " + std::to_string(port));
  }
  return fd;
}

TEST(FirewallOnTheVirtualAppliance, ConnectionsFromTheLocalNetwork) {
  auto net = StartNet();
  ASSERT_TRUE(net);
  // Added once, ahead of the loop, because both rounds connect to this address.
  ASSERT_TRUE(net->Ip({"addr", "add", "192.168.77.50/24", "dev", "eth0"}));
  const std::string lan = net->name() + "-lan";
  for (osconst::Mode mode : {osconst::kModeNormal, osconst::kModeFactory}) {
    SCOPED_TRACE(mode);
    auto out = net->Run([&] {
      auto db = OpenDB();
      auto h = Handler(db, mode);
      if (auto st = h->InitIptables(); !st) throw std::runtime_error(st.error().msg);
      if (auto st = h->AllowPorts({Entry(50001)}, false, false); !st) throw std::runtime_error(st.error().msg);
      std::vector<int> fds;
      // 50002 gets a listener although no rule opens it. With a socket waiting there, a refusal
      // must come from the filter and not from an unused port.
      for (int p : {50001, 50002, 40000}) fds.push_back(Listen(p));
      json r;
      // from the local network: a child of this process that enters its namespace
      for (int p : {50001, 50002, 40000}) {
        // setns moves the calling thread to another namespace. Doing it in a child leaves the
        // parent, with its handler and listeners, on the appliance's side.
        pid_t pid = fork();
        if (pid == 0) {
          int ns = open(("/run/netns/" + lan).c_str(), O_RDONLY | O_CLOEXEC);
          // Code 3 keeps a failure to enter the namespace apart from a rejected connection, which
          // is 1. Otherwise a broken setup would pass for a working filter.
          if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(3);
          // _exit skips the exit handlers and destructors, so the child does not tear down its
          // copies of the parent's handler and database.
          _exit(Connect("192.168.77.50", p) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The recorded value is 0 for connected, 1 for rejected, 3 for a failed setup and -1 for a
        // child that was killed by a signal.
        r["lan"][std::to_string(p)] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      r["self"]["40000"] = Connect("127.0.0.1", 40000) ? 0 : 1;
      // The listener on 50001 stays open, so the second attempt can fail only because its rule is
      // gone.
      if (auto st = h->DisablePorts({50001}, false, false); !st) throw std::runtime_error(st.error().msg);
      pid_t pid = fork();
      if (pid == 0) {
        int ns = open(("/run/netns/" + lan).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(3);
        _exit(Connect("192.168.77.50", 50001) ? 0 : 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      r["closed"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // The next round binds the same three ports, so these have to be released first.
      for (int fd : fds) close(fd);
      return r.dump();
    });
    ASSERT_TRUE(out) << out.error().msg;
    json r = json::parse(*out);
    EXPECT_EQ(r["lan"]["50001"], 0) << "opened port";
    EXPECT_EQ(r["lan"]["50002"], 1) << "a listener without a rule is rejected";
    // Both modes run the same steps; the expected exit code is the one thing that differs between
    // the rounds.
    EXPECT_EQ(r["lan"]["40000"], mode == osconst::kModeFactory ? 0 : 1) << "the OS API only in factory modes";
    EXPECT_EQ(r["self"]["40000"], 0) << "from the appliance itself";
    EXPECT_EQ(r["closed"], 1) << "closed again without a row";
  }
}

}  // namespace
}  // namespace tvl::osservice
