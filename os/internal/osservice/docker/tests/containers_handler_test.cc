// Containers, shells and log streams through the container handler, against the real
// containerd (started through the systemctl stand-in under a temporary root), the
// nerdctl stand-in and the real push hub.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/testing/appliance.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/testing/online_pool.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

namespace tvl::osservice::docker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using OnlinePool = fakes::OnlinePool;

// One appliance root for the whole program: containerd, the busybox archive, the hub.
class Appliance : public testing::DockerAppliance {
 public:
  Appliance() : DockerAppliance({.prefix = "tvl-ctrs", .users = {"alice", "bob"}}) {}
};

// A command that runs until stopped, printing a numbered line every 0.1 s.
const std::vector<std::string> kTicker = {"sh", "-c",
                                          "trap 'exit 0' TERM; i=0; while :; do echo tick $i; i=$((i+1)); sleep 0.1; done"};

class ContainersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new Appliance(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(app_->ready) << "the test appliance did not come up under " << app_->root;
    clock_ = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    ContainerdDeps d;
    d.storage = std::make_shared<OnlinePool>();
    d.notify = app_->notify;
    d.sqlite = app_->sqlite;
    d.clock = clock_;
    h_ = std::make_unique<ContainerdHandler>(std::move(d));
    ASSERT_TRUE(h_->Init());
    ASSERT_TRUE(h_->CheckEnabled());
  }
  void TearDown() override { h_.reset(); }

  // A fresh space with busybox loaded.
  OpContext Space(const std::string& ns) {
    OpContext ctx = GetNamespaceContext(ns);
    EXPECT_TRUE(h_->LoadImage(ctx, app_->archive));
    return ctx;
  }
  CreateContainerParams Params(std::string name, std::vector<std::string> cmd = kTicker) {
    CreateContainerParams p;
    p.Params.Name = std::move(name);
    p.Params.ImageName = "busybox";
    p.Params.TagName = "latest";
    p.Params.Commands = std::move(cmd);
    return p;
  }
  std::string Created(const OpContext& ctx, const CreateContainerParams& p) {
    auto [id, st] = h_->CreateContainer(ctx, p);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return id;
  }
  ContainerInfo Info(const OpContext& ctx, const std::string& id) {
    auto i = h_->GetContainerInfo(ctx, id, false);
    EXPECT_TRUE(i.has_value()) << (i ? "" : i.error().Text());
    return i.value_or(ContainerInfo{});
  }
  // Polls the container's status until it is `want` (at most 20 s).
  bool StatusBecomes(const OpContext& ctx, const std::string& id, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      if (Info(ctx, id).Status == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Reads a stream until `needle` shows up; false at its end.
  static bool ReadUntil(ExecReader& r, const std::string& needle, std::string* seen = nullptr) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = r.Read(buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<size_t>(n));
      if (all.find(needle) != std::string::npos) {
        if (seen) *seen = all;
        return true;
      }
    }
    if (seen) *seen = all;
    return false;
  }
  // Reads a stream to its end (at most 30 s, else fails).
  static std::string Drain(std::shared_ptr<ExecReader> r) {
    auto f = std::async(std::launch::async, [r] {
      std::string all;
      char buf[4096];
      for (ssize_t n; (n = r->Read(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
      return all;
    });
    if (f.wait_for(30s) != std::future_status::ready) {
      r->Close();
      ADD_FAILURE() << "the stream did not end";
    }
    return f.get();
  }
  bool NoSessionsWithin(std::function<size_t()> count) {
    for (int i = 0; i < 300 && count() != 0; ++i) std::this_thread::sleep_for(50ms);
    return count() == 0;
  }
  static nlohmann::json NextNotice(testing::HubClient& c) {
    auto m = c.Recv(30s);
    if (!m) return nullptr;
    return nlohmann::json::parse(*m);
  }

  static Appliance* app_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<ContainerdHandler> h_;
};
Appliance* ContainersTest::app_ = nullptr;

TEST_F(ContainersTest, CreatedContainerIsListedWithItsLabelsAndMountsAndDrivenThroughItsLifeCycle) {
  const OpContext ctx = Space("alice-main");
  fs::create_directories(app_->root + "/share");
  auto p = Params("web");
  p.Params.Ports = {{"", 8080, 80, "tcp"}};
  p.Params.Mounts = {{app_->root + "/share", "/data"}};
  p.Params.MemoryLimit = 536870912;
  p.Params.Devices = {"/dev/null:/dev/null", app_->root + "/no-such-device:/dev/x"};  // the second is left out
  const std::string id = Created(ctx, p);
  ASSERT_EQ(id.size(), 64u) << id;  // no line feed

  ContainerInfo c = Info(ctx, id);
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.Name, "web");
  EXPECT_EQ(c.ImageName, "docker.io/library/busybox:latest");
  EXPECT_EQ(c.Status, "Created");
  EXPECT_EQ(c.Message, "");
  EXPECT_EQ(c.Networks, std::vector<std::string>{"bridge"});
  ASSERT_TRUE(c.Ports.has_value());
  ASSERT_EQ(c.Ports->size(), 1u);
  EXPECT_EQ((*c.Ports)[0].HostPort, 8080);
  EXPECT_EQ((*c.Ports)[0].ContainerPort, 80);
  EXPECT_EQ((*c.Ports)[0].Protocol, "tcp");
  ASSERT_TRUE(c.Mounts.has_value());
  ASSERT_EQ(c.Mounts->size(), 1u);  // only the bind mount, none of the runtime's own
  EXPECT_EQ((*c.Mounts)[0].Source, app_->root + "/share");
  EXPECT_EQ((*c.Mounts)[0].Destination, "/data");
  EXPECT_TRUE(c.CustomData.is_null());  // absent from the request: the label says null
  EXPECT_GT(c.CreatedAt, 0);
  auto j = jsonrec::ToJson(c);
  EXPECT_FALSE(j.contains("message"));
  EXPECT_FALSE(j.contains("composeProject"));
  EXPECT_TRUE(j["metrics"].is_null());

  ASSERT_TRUE(h_->StartContainer(ctx, id));
  EXPECT_EQ(Info(ctx, id).Status, "Up");
  ASSERT_TRUE(h_->PauseContainer(ctx, id));
  EXPECT_EQ(Info(ctx, id).Status, "Paused");
  ASSERT_TRUE(h_->ResumeContainer(ctx, id));
  EXPECT_EQ(Info(ctx, id).Status, "Up");
  ASSERT_TRUE(h_->StopContainer(ctx, id));
  c = Info(ctx, id);
  EXPECT_EQ(c.Status, "Exited");
  EXPECT_TRUE(c.Message.starts_with("Exited (0) ")) << c.Message;
  EXPECT_TRUE(c.Message.ends_with(" ago")) << c.Message;
  ASSERT_TRUE(h_->RestartContainer(ctx, id));
  EXPECT_EQ(Info(ctx, id).Status, "Up");

  // nerdctl's own failures come back with its text
  auto again = h_->createContainer(ctx, Params("web"));
  ASSERT_FALSE(again.second.has_value());
  EXPECT_EQ(again.first, "");
  EXPECT_NE(again.second.error().Text().find("name \\\"web\\\" is already used"), std::string::npos)
      << again.second.error().Text();
  auto bad = Params("odd");
  bad.Params.SecurityOpts = {"bogus"};
  EXPECT_FALSE(h_->createContainer(ctx, bad).second.has_value());
  auto unknown = h_->StartContainer(ctx, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Text().find("no such container: nope"), std::string::npos) << unknown.error().Text();
  auto missing = Params("ghost");
  missing.Params.ImageName = "no-such-image";
  auto gone = h_->createContainer(ctx, missing);
  ASSERT_FALSE(gone.second.has_value());
  EXPECT_NE(gone.second.error().Text().find("level=fatal"), std::string::npos);

  // removal takes a running container with it
  ASSERT_TRUE(h_->RemoveContainer(ctx, id));
  auto after = h_->GetContainerInfo(ctx, id, false);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(IsNotFound(after.error())) << after.error().Text();
  EXPECT_TRUE(h_->GetContainerList(ctx, "all", "", false)->empty());
}

TEST_F(ContainersTest, StartAfterCreateThatFailsReturnsTheIdWithTheError) {
  const OpContext ctx = Space("alice-broken");
  auto p = Params("broken", {"/no/such/program"});
  p.Params.StartAfterCreate = true;
  auto [id, st] = h_->CreateContainer(ctx, p);
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(id.size(), 64u);
  // the container stays, created, not started
  auto c = h_->GetContainerInfo(ctx, id, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->Status, "Up");
}

TEST_F(ContainersTest, ExitedAndRestartingStatusesByPolicyAndListFilters) {
  const OpContext ctx = Space("bob-main");
  auto once = Params("once", {"sh", "-c", "exit 3"});
  const std::string exited = Created(ctx, once);
  auto flaky = Params("flaky", {"sh", "-c", "exit 1"});
  flaky.Params.RestartPolicy = "on-failure";
  const std::string restarting = Created(ctx, flaky);
  const std::string up = Created(ctx, Params("up"));
  for (const auto& id : {exited, restarting, up}) ASSERT_TRUE(h_->StartContainer(ctx, id));
  ASSERT_TRUE(StatusBecomes(ctx, exited, "Exited"));
  ASSERT_TRUE(StatusBecomes(ctx, restarting, "Restarting"));
  // the message counts from the exit time by the handler's clock (which started
  // a moment before the exits)
  clock_->Advance(5min + 30s);
  EXPECT_EQ(Info(ctx, exited).Message, "Exited (3) 5 minutes ago");
  EXPECT_EQ(Info(ctx, restarting).Message, "Restarting (1) 5 minutes ago");

  // a container of a compose project, made the way compose makes them
  ASSERT_TRUE(app_->Ctr("bob-main", {"containers", "create", "--label", "com.docker.compose.project=shop", "--label",
                                     "nerdctl/name=shop-db-1", "docker.io/library/busybox:latest", "shop-db"}));
  auto ids = [&](const std::string& type, const std::string& status) {
    std::set<std::string> out;
    auto l = h_->GetContainerList(ctx, type, status, false);
    EXPECT_TRUE(l.has_value());
    for (const auto& c : l.value_or(std::vector<ContainerInfo>{})) out.insert(c.Name);
    return out;
  };
  const struct {
    const char* type;
    const char* status;
    std::set<std::string> want;
  } cases[] = {
      {"all", "", {"once", "flaky", "up", "shop-db-1"}},
      {"docker", "", {"once", "flaky", "up"}},
      {"compose", "", {"shop-db-1"}},
      {"compose", "Created", {"shop-db-1"}},
      {"compose", "Up", {}},
      {"all", "Up", {"up"}},
      {"docker", "Exited", {"once"}},
      {"anything", "Restarting", {"flaky"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.type, c.status), c.want) << c.type << "/" << c.status;
  auto j = jsonrec::ToJson(*h_->GetContainerInfo(ctx, "shop-db", false));
  EXPECT_EQ(j["composeProject"], "shop");
  EXPECT_TRUE(j["networks"].is_null());  // no such label
  EXPECT_TRUE(j["ports"].is_null());
  EXPECT_TRUE(j["mounts"].is_null());
  for (const auto& id : {exited, restarting, up, std::string("shop-db")}) ASSERT_TRUE(h_->RemoveContainer(ctx, id));
}

TEST_F(ContainersTest, LiveSampleWithoutV2MetricsGivesNullAndLinksAreCountedInTheContainersNamespace) {
  const OpContext ctx = Space("alice-metrics");
  const std::string id = Created(ctx, Params("m"));
  ASSERT_TRUE(h_->StartContainer(ctx, id));
  // This machine's containerd reports cgroup v1 metrics: the sample ends without any.
  auto c = h_->GetContainerInfo(ctx, id, true);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Metrics.has_value());
  EXPECT_EQ(c->Status, "Up");

  // The container's own network namespace holds lo, eth0 (up) and its peer (down):
  // only eth0 counts.
  auto rec = app_->Ctr("alice-metrics", {"tasks", "ls"});
  ASSERT_TRUE(rec);
  auto ls = sutils::RunCmdWithRes(sutils::Cmd(
      "ctr", {"--address", sutils::RootPath(kContainerdSocket), "--namespace", "alice-metrics", "tasks", "ls"}));
  uint32_t pid = 0;
  std::istringstream in(ls.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string tid;
    uint32_t p = 0;
    if (f >> tid >> p && tid == id) pid = p;
  }
  ASSERT_NE(pid, 0u) << ls.out;
  auto links = ReadNetnsLinks(pid);
  ASSERT_TRUE(links.has_value()) << links.error().Text();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].name, "eth0");
  ASSERT_TRUE(h_->RemoveContainer(ctx, id));
}

TEST_F(ContainersTest, ShellOpensTypesAndExitsWithTheEndNoticeToTheSpaceOnly) {
  auto alice = app_->hub->Join("alice", "alice", "main", "d1");
  auto bob = app_->hub->Join("bob", "bob", "main", "d2");
  ASSERT_TRUE(alice && bob);
  const OpContext ctx = Space("alice-main");
  const std::string id = Created(ctx, Params("shell"));
  ASSERT_TRUE(h_->StartContainer(ctx, id));

  auto out = h_->OpenContainerExec(ctx, "r1", id, "");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // the same request id again: refused, the first session untouched
  auto twice = h_->OpenContainerExec(ctx, "r1", id, "");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "container exec exists");
  // another space cannot reach this session by its request id
  const OpContext other = GetNamespaceContext("bob-main");
  EXPECT_EQ(h_->ExecContainer(other, "r1", id).error().Text(), "container exec closed");
  EXPECT_EQ(h_->CloseContainerExec(other, "r1", id).error().Text(), "container exec closed");

  auto in = h_->ExecContainer(ctx, "r1", id);
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE((*in)->Write("echo hello-$((6*7))\n"));
  std::string seen;
  EXPECT_TRUE(ReadUntil(**out, "hello-42", &seen)) << seen;
  ASSERT_TRUE((*in)->Write("exit\n"));
  Drain(*out);  // the output ends

  auto n = NextNotice(*alice);
  ASSERT_FALSE(n.is_null());
  EXPECT_EQ(n["eventName"], "server_business_operation");
  EXPECT_EQ(n["payload"]["method"], "docker.CloseContainerExec");
  EXPECT_EQ(n["payload"]["requestId"], "r1");
  EXPECT_EQ(n["payload"]["response"],
            nlohmann::json({{"code", "A00200"}, {"data", {{"containerId", id}}}, {"msg", "ok"}}));
  EXPECT_FALSE(n.contains("persist") && n["persist"] == true);
  ASSERT_TRUE(NoSessionsWithin([&] { return h_->OpenExecSessions(); }));
  // input after the end fails, the request id is free again
  EXPECT_FALSE((*in)->Write("echo late\n").has_value());
  EXPECT_EQ(h_->ExecContainer(ctx, "r1", id).error().Text(), "container exec closed");
  auto sentinel = app_->hub->hub->GetAllConns();
  sentinel->WsSendMsg({{"sentinel", true}});
  auto b = NextNotice(*bob);
  EXPECT_TRUE(b.contains("sentinel")) << b.dump();  // bob got no shell notice
  EXPECT_TRUE(NextNotice(*alice).contains("sentinel"));

  // a named shell, closed by the client
  auto out2 = h_->OpenContainerExec(ctx, "r1", id, "/bin/sh");
  ASSERT_TRUE(out2.has_value());
  ASSERT_TRUE(h_->CloseContainerExec(ctx, "r1", id));
  Drain(*out2);
  EXPECT_EQ(NextNotice(*alice)["payload"]["requestId"], "r1");
  ASSERT_TRUE(NoSessionsWithin([&] { return h_->OpenExecSessions(); }));
  ASSERT_TRUE(h_->RemoveContainer(ctx, id));
}

TEST_F(ContainersTest, IdleShellIsKilledAndInputRenewsItsTimer) {
  auto alice = app_->hub->Join("alice", "alice", "idle", "d3");
  ASSERT_TRUE(alice);
  const OpContext ctx = Space("alice-idle");
  const std::string id = Created(ctx, Params("idle"));
  ASSERT_TRUE(h_->StartContainer(ctx, id));
  auto out = h_->OpenContainerExec(ctx, "r2", id, "");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  clock_->Advance(10min);
  ASSERT_TRUE(h_->ExecContainer(ctx, "r2", id));  // renews to a full 15 minutes
  clock_->Advance(10min);
  EXPECT_EQ(h_->OpenExecSessions(), 1u);  // 20 minutes after opening, 10 after input
  clock_->Advance(5min);
  Drain(*out);
  auto n = NextNotice(*alice);
  EXPECT_EQ(n["payload"]["method"], "docker.CloseContainerExec");
  EXPECT_EQ(n["payload"]["response"]["data"]["containerId"], id);
  ASSERT_TRUE(NoSessionsWithin([&] { return h_->OpenExecSessions(); }));
  EXPECT_EQ(h_->ExecContainer(ctx, "r2", id).error().Text(), "container exec closed");
  ASSERT_TRUE(h_->RemoveContainer(ctx, id));
}

TEST_F(ContainersTest, ShellInAStoppedContainerFailsAndLeavesNoSession) {
  const OpContext ctx = Space("bob-stopped");
  const std::string id = Created(ctx, Params("stopped"));
  auto never = h_->OpenContainerExec(ctx, "r3", id, "");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(h_->OpenExecSessions(), 0u);
  auto missing = h_->OpenContainerExec(ctx, "r3", "no-such-container", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  // the request id can be used again once the container runs
  ASSERT_TRUE(h_->StartContainer(ctx, id));
  auto out = h_->OpenContainerExec(ctx, "r3", id, "");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_TRUE(h_->CloseContainerExec(ctx, "r3", id));
  Drain(*out);
  ASSERT_TRUE(NoSessionsWithin([&] { return h_->OpenExecSessions(); }));
  ASSERT_TRUE(h_->RemoveContainer(ctx, id));
}

TEST_F(ContainersTest, LogStreamFollowsClosesTwiceAndEndsAtItsCap) {
  const OpContext ctx = Space("alice-logs");
  const std::string id = Created(ctx, Params("logs"));
  ASSERT_TRUE(h_->StartContainer(ctx, id));

  auto log = h_->LogsContainer(ctx, "l1", id);
  ASSERT_TRUE(log.has_value()) << log.error().Text();
  std::string seen;
  EXPECT_TRUE(ReadUntil(**log, "tick 3", &seen)) << seen;  // lines keep arriving
  EXPECT_EQ(h_->OpenLogStreams(), 1u);
  // another space's close does not reach it
  ASSERT_TRUE(h_->CloseLogsContainer(GetNamespaceContext("bob-main"), "l1", id));
  EXPECT_EQ(h_->OpenLogStreams(), 1u);
  ASSERT_TRUE(h_->CloseLogsContainer(ctx, "l1", id));
  ASSERT_TRUE(h_->CloseLogsContainer(ctx, "l1", id));  // twice: success again
  Drain(*log);
  EXPECT_EQ(h_->OpenLogStreams(), 0u);

  // the cap ends a stream while lines still arrive
  auto capped = h_->LogsContainer(ctx, "l2", id);
  ASSERT_TRUE(capped.has_value());
  EXPECT_TRUE(ReadUntil(**capped, "tick", &seen)) << seen;
  clock_->Advance(15min);
  Drain(*capped);
  ASSERT_TRUE(NoSessionsWithin([&] { return h_->OpenLogStreams(); }));

  // a stream whose container stops ends by itself, and its entry goes with it
  auto ending = h_->LogsContainer(ctx, "l3", id);
  ASSERT_TRUE(ending.has_value());
  ASSERT_TRUE(h_->StopContainer(ctx, id));
  Drain(*ending);
  ASSERT_TRUE(NoSessionsWithin([&] { return h_->OpenLogStreams(); }));
  ASSERT_TRUE(h_->RemoveContainer(ctx, id));
}

// Destroy and ResetDocker end every shell and log stream and have waited for their
// watchers when they return (a watcher left running would log and publish after the
// service's end); none opens again until the service is started.
TEST_F(ContainersTest, DestroyAndResetEndEveryShellAndLogStreamBeforeTheyReturn) {
  struct Case {
    const char* name;
    std::function<Status(ContainerdHandler&)> end;
  };
  const Case cases[] = {
      {"Destroy", [](ContainerdHandler& h) { return h.Destroy(); }},
      {"ResetDocker", [](ContainerdHandler& h) { return h.ResetDocker(); }},  // stops the daemon: last
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(h_->Init());
    const OpContext ctx = Space("carol-end");
    const std::string id = Created(ctx, Params(std::string("end-") + k.name));
    ASSERT_TRUE(h_->StartContainer(ctx, id));
    auto shell = h_->OpenContainerExec(ctx, "e1", id, "");
    ASSERT_TRUE(shell.has_value()) << shell.error().Text();
    auto log = h_->LogsContainer(ctx, "e2", id);
    ASSERT_TRUE(log.has_value()) << log.error().Text();
    std::string seen;
    ASSERT_TRUE(ReadUntil(**log, "tick", &seen)) << seen;
    ASSERT_EQ(h_->OpenExecSessions(), 1u);
    ASSERT_EQ(h_->OpenLogStreams(), 1u);

    ASSERT_TRUE(k.end(*h_));
    EXPECT_EQ(h_->OpenExecSessions(), 0u);  // at once: the watchers have run to their end
    EXPECT_EQ(h_->OpenLogStreams(), 0u);
    Drain(*shell);
    Drain(*log);
    auto refused = h_->LogsContainer(ctx, "e3", id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().i18n_key, kDockerServiceNotReady);
    EXPECT_EQ(h_->OpenLogStreams(), 0u);
  }
  // a start opens them again
  ASSERT_TRUE(h_->StartDockerService());
  // a container the reset could not remove in time (its task still stopping) goes now,
  // so that its shim does not outlive the test
  const OpContext ended = GetNamespaceContext("carol-end");
  if (auto left = h_->GetContainerList(ended, "all", "", false)) {
    for (const auto& c : *left) (void)h_->RemoveContainer(ended, c.ID);
  }
  const OpContext ctx = Space("carol-again");
  const std::string id = Created(ctx, Params("again"));
  ASSERT_TRUE(h_->StartContainer(ctx, id));
  auto log = h_->LogsContainer(ctx, "e4", id);
  ASSERT_TRUE(log.has_value()) << log.error().Text();
  std::string seen;
  EXPECT_TRUE(ReadUntil(**log, "tick", &seen)) << seen;
  ASSERT_TRUE(h_->CloseLogsContainer(ctx, "e4", id));
  Drain(*log);
  ASSERT_TRUE(h_->RemoveContainer(ctx, id));
}

}  // namespace
}  // namespace tvl::osservice::docker
