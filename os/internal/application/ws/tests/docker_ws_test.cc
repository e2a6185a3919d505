// The "docker." methods of the hub through real websocket clients, against the real
// containerd (started through the systemctl stand-in under a temporary root), the
// nerdctl stand-in, a local docker-registry as the mirror of Docker Hub's name,
// SQLite and the real push hub.
#include "os/internal/application/ws/docker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/concurrent/worker_pool.h"
#include "common/localize/localize.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"
#include "os/internal/application/application.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/testing/appliance.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/testing/online_pool.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

namespace tvl::application::ws {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using osservice::testing::HubClient;
namespace docker = osservice::docker;

using osservice::testing::WaitFor;

using OnlinePool = osservice::fakes::OnlinePool;

// One appliance root for the test program: containerd, a registry holding busybox,
// SQLite, the hub, the container handler and the methods registered on it.
class Appliance : public osservice::testing::DockerAppliance {
 public:
  // Builds on the base appliance: container handler, registry mirror and message catalogue come
  // first, and the methods are registered on the hub last. A constructor cannot return a failure,
  // so the outcome is left in `ready`, which SetUp checks before each test.
  Appliance()
      : DockerAppliance({.prefix = "tvl-wsdocker",
                         .registry = osservice::testing::DockerApplianceOptions::Registry::kDirect,
                         .users = {"alice", "bob"}}) {
    if (!ready) return;
    // Cleared until the last step, so that an early return below leaves the appliance marked as
    // not usable.
    ready = false;
    docker::ContainerdDeps d;
    d.storage = std::make_shared<OnlinePool>();
    d.notify = notify;
    d.sqlite = sqlite;
    handler = std::make_shared<docker::ContainerdHandler>(std::move(d));
    if (!handler->Init()) return;
    // Docker Hub's name is pulled through the local registry only
    if (!handler->SetRegistryConfig({.Host = "docker.io", .IsDefault = false, .Server = "https://127.0.0.1:1",
                                     .Mirrors = {{.URL = mirror, .Capabilities = {}, .Header = {}, .SkipVerify = false}}})) {
      return;
    }
    // the default language's catalogue of the parameter error
    fs::create_directories(root + "/userdata/tarvelle");
    std::ofstream(root + std::string(localize::kLocaleFile)) << "zh-CN";
    // ReplyParamErr reads this global controller. Without it the bare key would be sent, and the
    // comparison with the catalogue text would fail.
    if (!localize::Controller) localize::NewInstance();
    localize::Controller->ReadLocaleFile();
    localize::Controller->AddEntries("zh-CN", {{"error.common.param_err", "参数错误"}});
    Register(handler, *hub->hub);
    ready = true;
  }
  // This body runs before the base class is torn down, so the handler can still reach the services
  // the base provides while it removes its tasks.
  ~Appliance() override {
    if (handler) {
      // no task may outlive the test: their shims would keep running without the daemon
      (void)handler->ResetDocker();
      handler.reset();
    }
  }

  std::shared_ptr<docker::ContainerdHandler> handler;
};

// The owner triple in the request names a user that no test joins as. The hub has to replace it
// with the connection's own; if it did not, the calls would act in "mallory-main" and the
// containers in alice's and bob's spaces would not be found.
std::string Request(std::string_view method, std::string_view request_id, json params) {
  return json{{"ugn", {{"username", "mallory"}, {"groupname", "mallory"}, {"namespace", "main"}}},
              {"eventName", "client_business_operation"},
              {"payload", {{"method", method}, {"requestId", request_id}, {"params", std::move(params)}}}}
      .dump();
}

// A command that runs until stopped, printing a line every 0.1 s.
const std::vector<std::string> kTicker = {"sh", "-c", "trap 'exit 0' TERM; while :; do echo tick; sleep 0.1; done"};

// One appliance serves all tests of the suite, so its state carries over from one to the next. The
// tests keep apart by request ids and namespaces, and those that start containers or projects
// remove them at the end. If the appliance fails to come up, each test fails in SetUp with the
// root path in its message.
class DockerWsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new Appliance(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(app_->ready) << "the test appliance did not come up under " << app_->root; }

  static std::unique_ptr<HubClient> Join(const std::string& user, const std::string& ns, const std::string& device) {
    // The user name doubles as the group name, which makes this a personal space; `ns` then picks
    // "main" or "private".
    return app_->hub->Join(user, user, ns, device);
  }
  // A running busybox container printing lines, in the space's namespace.
  static std::string Ticker(const std::string& ns, const std::string& name) {
    auto ctx = osservice::GetNamespaceContext(ns);
    // containerd keeps images per namespace, so the archive has to be loaded into this one before
    // a container here can use busybox.
    EXPECT_TRUE(app_->handler->LoadImage(ctx, app_->archive));
    osentity::CreateContainerParams p;
    p.Params.Name = name;
    p.Params.ImageName = "busybox";
    p.Params.TagName = "latest";
    p.Params.Commands = kTicker;
    p.Params.StartAfterCreate = true;
    auto [id, st] = app_->handler->CreateContainer(ctx, p);
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns
    // one. The failure is recorded here, and callers stop on an empty id.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return id;
  }
  // Reads messages (each at most 30 s apart) until `last` holds for one; all of them.
  static std::vector<json> Until(HubClient& c, const std::function<bool(const json&)>& last) {
    std::vector<json> got;
    for (;;) {
      // The 30 s bound the silence between two messages, not the whole wait, so a stream that
      // ticks every 0.1 s keeps the loop going until `last` holds.
      auto m = c.Recv(30s);
      if (!m) {
        ADD_FAILURE() << "no further message after " << got.size();
        return got;
      }
      got.push_back(json::parse(*m, nullptr, false));
      if (last(got.back())) return got;
    }
  }
  // Pushes a sentinel to every connection and reads up to it: what came before it.
  static std::vector<json> UpToSentinel(HubClient& c) {
    // Shows that something was not sent without waiting for a timeout: a connection delivers in
    // order, so what was sent earlier stands in front of the sentinel. The sentinel goes to every
    // connection, so the others find it among their later messages and have to skip it.
    auto all = app_->hub->hub->GetAllConns();
    EXPECT_TRUE(all.has_value());
    if (all) all->WsSendMsg({{"sentinel", true}});
    auto got = Until(c, [](const json& j) { return j.contains("sentinel"); });
    // The sentinel itself is not part of the result. The list is empty when nothing arrived, and
    // pop_back on an empty vector is undefined.
    if (!got.empty()) got.pop_back();
    return got;
  }
  static bool Is(const json& m, std::string_view method, std::string_view request_id) {
    // The event name is tested first because a leftover sentinel has no "payload", and a const
    // json must not be indexed with a key it lacks.
    return m.value("eventName", "") == "server_business_operation" && m["payload"]["method"] == method &&
           m["payload"]["requestId"] == request_id;
  }
  // Joins the chunks before anything is searched, because a read can cut the text anywhere: "hi-"
  // and "42" may arrive in two messages. Every matching message must carry data.output, so this is
  // not for streams that may hold an error reply, whose data is null.
  static std::string Output(const std::vector<json>& msgs, std::string_view method, std::string_view request_id) {
    std::string out;
    for (const auto& m : msgs) {
      if (Is(m, method, request_id)) out += m["payload"]["response"]["data"]["output"].get<std::string>();
    }
    return out;
  }

  static Appliance* app_;
};
Appliance* DockerWsTest::app_ = nullptr;

TEST_F(DockerWsTest, MissingValuesAnswerTheBareParameterTextAndHandlerErrorsTheirText) {
  auto c = Join("alice", "main", "d1");
  ASSERT_TRUE(c);
  struct Case {
    const char* method;
    const char* request_id;
    json params;
    json response;  // a text: the bare parameter error; an object: the envelope
  };
  const json param_err = "参数错误";
  // The parameter error is reached by several routes: an empty request id, a missing value, a
  // value of the wrong type (5 for a string, -3 for an unsigned id), and params that are no object
  // at all. The last group passes those checks and fails in the container handler, so its response
  // is an envelope with the handler's text.
  const std::vector<Case> cases = {
      {"docker.LogsContainer", "", {{"containerId", "c1"}}, param_err},
      {"docker.OpenContainerExec", "r", json::object(), param_err},
      {"docker.ExecContainer", "r", {{"containerId", 5}, {"cmd", "ls\n"}}, param_err},  // does not decode
      {"docker.CloseLogsContainer", "r", nullptr, param_err},
      {"docker.ComposeLogs", "r", {{"projectId", 0}}, param_err},
      {"docker.ComposeLogs", "r", {{"projectId", -3}}, param_err},
      {"docker.ComposeCloseLogs", "", {{"projectId", 3}}, param_err},
      {"docker.PullImage", "r", {{"tagName", "latest"}}, param_err},
      {"docker.CancelPullImage", "", json::object(), param_err},
      // the handler's errors: its text, an i18n key untranslated
      {"docker.ExecContainer", "nobody", {{"containerId", "c1"}, {"cmd", "ls\n"}},
       {{"code", "A00500"}, {"data", nullptr}, {"msg", "container exec closed"}}},
      {"docker.ComposeLogs", "r", {{"projectId", 77}},
       {{"code", "A00500"}, {"data", nullptr}, {"msg", "error.docker.project_not_exist"}}},
      {"docker.CancelPullImage", "", {{"imageName", "busybox"}},
       {{"code", "A00500"}, {"data", nullptr}, {"msg", "the image not pulling"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params.dump());
    ASSERT_TRUE(c->Send(Request(k.method, k.request_id, k.params)));
    // Each case brings exactly one answer, so the next message belongs to it. A timeout becomes an
    // empty object, which fails the expectations below instead of throwing in the parser.
    auto m = json::parse(c->Recv(30s).value_or("{}"));
    EXPECT_TRUE(Is(m, k.method, k.request_id)) << m.dump();
    EXPECT_EQ(m["payload"]["response"], k.response);
  }
  // answered by nothing: a close of an unknown session, a close of no log stream
  ASSERT_TRUE(c->Send(Request("docker.CloseContainerExec", "nobody", {{"containerId", "c1"}})));
  ASSERT_TRUE(c->Send(Request("docker.CloseLogsContainer", "nobody", {{"containerId", "c1"}})));
  ASSERT_TRUE(c->Send(Request("docker.ComposeCloseLogs", "nobody", {{"projectId", 9}})));
  std::this_thread::sleep_for(300ms);  // requests run on the pool: give them their turn
  // None of the three closes may have left a message in front of the sentinel. Without the pause
  // the sentinel could overtake a reply that was still being worked out.
  EXPECT_TRUE(UpToSentinel(*c).empty());
}

TEST_F(DockerWsTest, ShellOutputTypedInputAndTheEndNoticeToTheSpace) {
  // The first connection drives the shell, the second is another device of the same space and must
  // see the session end, and the third belongs to another user and must see nothing of it.
  auto c = Join("alice", "main", "d1");
  auto other_device = Join("alice", "main", "d2");
  auto bob = Join("bob", "main", "d3");
  ASSERT_TRUE(c && other_device && bob);
  const std::string id = Ticker("alice-main", "shell");
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(c->Send(Request("docker.OpenContainerExec", "s1", {{"containerId", id}, {"shell", ""}})));
  auto opened = Until(*c, [](const json& m) { return Is(m, "docker.OpenContainerExec", "s1"); });
  EXPECT_EQ(opened.back()["payload"]["response"],
            json({{"code", "A00200"}, {"data", {{"containerId", id}}}, {"msg", "ok"}}));
  // characters without a line end are typed, not run
  ASSERT_TRUE(c->Send(Request("docker.ExecContainer", "s1", {{"containerId", id}, {"cmd", "echo hi-$((6*7))"}})));
  // Starts from the messages already read, because the reader task runs before the open reply is
  // sent and the prompt may be among them.
  std::vector<json> seen = opened;
  Until(*c, [&](const json& m) {
    seen.push_back(m);
    return Output(seen, "docker.ExecContainer", "s1").find("echo hi-$((6*7))") != std::string::npos;
  });
  // The shell expands $((6*7)) only when it runs the line. The terminal's echo shows the
  // expression as typed, so "hi-42" can come from execution alone.
  EXPECT_EQ(Output(seen, "docker.ExecContainer", "s1").find("hi-42"), std::string::npos);
  for (const auto& m : seen) {
    if (Is(m, "docker.ExecContainer", "s1")) {
      EXPECT_EQ(m["payload"]["response"]["code"], "A00200");
      EXPECT_EQ(m["payload"]["response"]["data"]["containerId"], id);
    }
  }
  // The newline completes the line typed before, and now the shell runs it.
  ASSERT_TRUE(c->Send(Request("docker.ExecContainer", "s1", {{"containerId", id}, {"cmd", "\n"}})));
  Until(*c, [&](const json& m) {
    seen.push_back(m);
    return Output(seen, "docker.ExecContainer", "s1").find("hi-42") != std::string::npos;
  });
  // the shell exits: every client of the space is told, nobody else
  ASSERT_TRUE(c->Send(Request("docker.ExecContainer", "s1", {{"containerId", id}, {"cmd", "exit\n"}})));
  const json end = {{"code", "A00200"}, {"data", {{"containerId", id}}}, {"msg", "ok"}};
  // The notice comes from the container handler rather than from a reply to a request, so the
  // second device gets it too, with the request id of the session it did not open.
  for (auto* client : {c.get(), other_device.get()}) {
    auto got = Until(*client, [](const json& m) { return Is(m, "docker.CloseContainerExec", "s1"); });
    EXPECT_EQ(got.back()["payload"]["response"], end);
  }
  // The session may still be counted when the notice arrives, so the count is polled. The next
  // request needs the session gone to get the error.
  EXPECT_TRUE(WaitFor([] { return app_->handler->OpenExecSessions() == 0; }));
  ASSERT_TRUE(c->Send(Request("docker.ExecContainer", "s1", {{"containerId", id}, {"cmd", "ls\n"}})));
  // A late chunk of shell output would carry the same method and request id, so the failure code
  // is part of the condition.
  auto closed = Until(*c, [](const json& m) { return Is(m, "docker.ExecContainer", "s1") && m["payload"]["response"]["code"] == "A00500"; });
  EXPECT_EQ(closed.back()["payload"]["response"]["msg"], "container exec closed");
  // A notice that went to the wrong space would stand before the sentinel as a message with a
  // payload.
  for (const auto& m : UpToSentinel(*bob)) EXPECT_FALSE(m.contains("payload")) << m.dump();

  // a shell closed by the client
  ASSERT_TRUE(c->Send(Request("docker.OpenContainerExec", "s2", {{"containerId", id}, {"shell", "/bin/sh"}})));
  Until(*c, [](const json& m) { return Is(m, "docker.OpenContainerExec", "s2"); });
  ASSERT_TRUE(c->Send(Request("docker.CloseContainerExec", "s2", {{"containerId", id}})));
  // CloseContainerExec sends nothing on success, so this message can only be the handler's notice,
  // with the same content as when the shell exits by itself.
  auto gone = Until(*c, [](const json& m) { return Is(m, "docker.CloseContainerExec", "s2"); });
  EXPECT_EQ(gone.back()["payload"]["response"], end);
  ASSERT_TRUE(app_->handler->RemoveContainer(osservice::GetNamespaceContext("alice-main"), id));
}

TEST_F(DockerWsTest, ContainerLogsUntilClosedWithTheirEndMessageEvenBeyondThePoolsWorkers) {
  auto c = Join("bob", "main", "d1");
  ASSERT_TRUE(c);
  const std::string id = Ticker("bob-main", "logs");
  ASSERT_FALSE(id.empty());
  // more open streams than the shared pool has workers: every one delivers, and other
  // requests are still answered
  const size_t n = concurrent::DefaultPool().Size() + 2;
  // A set of request ids grows only when a new stream speaks, however often the others tick. With
  // 4 workers n would be 6, and readers that occupied the pool would leave at least two ids out,
  // so the size would not reach n.
  std::set<std::string> delivering;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(c->Send(Request("docker.LogsContainer", "l" + std::to_string(i), {{"containerId", id}})));
  }
  Until(*c, [&](const json& m) {
    if (m["payload"]["method"] == "docker.LogsContainer") {
      EXPECT_EQ(m["payload"]["response"]["code"], "A00200");
      EXPECT_EQ(m["payload"]["response"]["data"]["containerId"], id);
      delivering.insert(m["payload"]["requestId"].get<std::string>());
    }
    return delivering.size() == n;
  });
  ASSERT_EQ(delivering.size(), n);
  ASSERT_TRUE(c->Send(Request("docker.ComposeLogs", "other", {{"projectId", 5}})));
  // Answered while all n streams are still open; their ticks arrive in between and are skipped. A
  // pool filled with readers would have no worker left for this request.
  auto other = Until(*c, [](const json& m) { return Is(m, "docker.ComposeLogs", "other") && m["payload"]["response"]["code"] == "A00500"; });
  EXPECT_EQ(other.back()["payload"]["response"]["msg"], "error.docker.project_not_exist");

  // each close ends its stream with the end message under the close method's name
  std::set<std::string> finished;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(c->Send(Request("docker.CloseLogsContainer", "l" + std::to_string(i), {{"containerId", id}})));
  }
  // Ticks sent before a stream closed are still in the queue and are read past here. Only the end
  // messages count, one for each request id.
  Until(*c, [&](const json& m) {
    if (m["payload"]["method"] == "docker.CloseLogsContainer") {
      EXPECT_EQ(m["payload"]["response"], json({{"code", "A00200"}, {"data", {{"containerId", id}, {"output", "Logs finished"}}}, {"msg", "ok"}}));
      // insert reports false for an id that is already in the set, so a second end message for the
      // same stream fails here.
      EXPECT_TRUE(finished.insert(m["payload"]["requestId"].get<std::string>()).second) << "two end messages";
    }
    return finished.size() == n;
  });
  EXPECT_EQ(finished.size(), n);
  EXPECT_TRUE(WaitFor([] { return app_->handler->OpenLogStreams() == 0; }));
  // Catches a repeated end message that comes after the last expected one. Remaining ticks may
  // still stand before the sentinel and are allowed.
  for (const auto& m : UpToSentinel(*c)) EXPECT_NE(m["payload"]["method"], "docker.CloseLogsContainer") << m.dump();
  ASSERT_TRUE(app_->handler->RemoveContainer(osservice::GetNamespaceContext("bob-main"), id));
}

TEST_F(DockerWsTest, ComposeLogsCarryTheProjectAndEndWithTheCloseMethod) {
  auto c = Join("alice", "main", "d1");
  ASSERT_TRUE(c);
  const auto ctx = osservice::GetNamespaceContext("alice-main");
  ASSERT_TRUE(app_->handler->LoadImage(ctx, app_->archive));
  osservice::ComposeParam p{.ProjectName = "Talk", .UFI = "/ufi/pool/syspool/talk", .ConfigUFI = "",
                            .ConfigContent = "services:\n  web:\n    image: busybox\n    command: [\"sh\", \"-c\", "
                                             "\"trap 'exit 0' TERM; while :; do echo web tick; sleep 0.1; done\"]\n",
                            .CustomData = json::object(), .StartAfterCreate = true};
  auto id = app_->handler->ComposeCreate(ctx, p);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  Until(*c, [](const json& m) { return m["payload"]["response"]["code"] != "A00102"; });  // deployed
  // Waits for the deployment work itself as well, not only for its last notice, before logs are
  // asked for.
  app_->handler->WaitDeployments();

  ASSERT_TRUE(c->Send(Request("docker.ComposeLogs", "p1", {{"projectId", *id}})));
  std::vector<json> seen;
  Until(*c, [&](const json& m) {
    seen.push_back(m);
    return Output(seen, "docker.ComposeLogs", "p1").find("web tick") != std::string::npos;
  });
  for (const auto& m : seen) {
    if (!Is(m, "docker.ComposeLogs", "p1")) continue;
    EXPECT_EQ(m["payload"]["response"]["code"], "A00200");
    EXPECT_EQ(m["payload"]["response"]["data"]["projectId"], *id);
    // The project was created as "Talk"; its name is reported in lower case.
    EXPECT_EQ(m["payload"]["response"]["data"]["projectName"], "talk");
  }
  ASSERT_TRUE(c->Send(Request("docker.ComposeCloseLogs", "p1", {{"projectId", *id}})));
  // The close request went out as "docker.ComposeCloseLogs", but ForwardLogs ends container and
  // compose streams alike under "docker.CloseLogsContainer". The data still has the compose shape,
  // with project id and name beside the final text.
  auto end = Until(*c, [](const json& m) { return Is(m, "docker.CloseLogsContainer", "p1"); });
  EXPECT_EQ(end.back()["payload"]["response"],
            json({{"code", "A00200"}, {"data", {{"projectId", *id}, {"projectName", "talk"}, {"output", "Logs finished"}}},
                  {"msg", "ok"}}));
  ASSERT_TRUE(app_->handler->ComposeDelete(ctx, *id, true));
}

TEST_F(DockerWsTest, PullNoticesReachEveryClientOfTheSpaceOnly) {
  // All three devices belong to alice and differ only in namespace, so the test shows that notices
  // are kept to a space and not just to a user.
  auto requester = Join("alice", "private", "d1");
  auto other_device = Join("alice", "private", "d2");
  auto elsewhere = Join("alice", "main", "d3");
  ASSERT_TRUE(requester && other_device && elsewhere);
  // without a request id the pull runs all the same; its notices carry the empty id
  for (const char* rid : {"", "pull-2"}) {
    SCOPED_TRACE(std::string("request id '") + rid + "'");
    // The first round left the image in the namespace; it is removed so that the second pull
    // starts from the same state.
    if (std::string(rid) == "pull-2") {
      ASSERT_TRUE(app_->handler->RemoveImage(osservice::GetNamespaceContext("alice-private"), "busybox", "latest"));
    }
    ASSERT_TRUE(requester->Send(Request("docker.PullImage", rid, {{"imageName", "busybox"}})));
    // Both connections are read up to the final notice, the first whose code is not the progress
    // code A00102. Nothing of the first round is then left to fail the request id check of the
    // second.
    for (auto* client : {requester.get(), other_device.get()}) {
      auto got = Until(*client, [](const json& m) { return m["payload"]["response"]["code"] != "A00102"; });
      for (const auto& m : got) {
        EXPECT_TRUE(Is(m, "docker.PullImage", rid)) << m.dump();
        EXPECT_EQ(m["payload"]["response"]["data"]["imageName"], "busybox");
      }
      // The request named no tag, so "tagName" comes back empty as sent, while the progress text
      // shows the "latest" that was pulled in its place.
      EXPECT_EQ(got.back()["payload"]["response"],
                json({{"code", "A00200"},
                      {"data", {{"imageName", "busybox"}, {"tagName", ""},
                                {"progress", "Successfully pulled docker.io/library/busybox:latest image"}}},
                      {"msg", "ok"}}));
    }
  }
  EXPECT_TRUE(app_->handler->GetImage(osservice::GetNamespaceContext("alice-private"), "busybox", "latest").has_value());
  for (const auto& m : UpToSentinel(*elsewhere)) EXPECT_FALSE(m.contains("payload")) << m.dump();
}

// Outside normal mode the application layer does not start, so the methods have no
// handler and requests get no answer at all.
TEST(DockerWsModes, NoAnswerOutsideNormalMode) {
  // mkdtemp replaces the six X characters in place, so it needs a writable string that ends in
  // them.
  std::string t = (fs::temp_directory_path() / "tvl-wsmode-XXXXXX").string();
  const std::string root = mkdtemp(t.data());
  {
    // The enclosing scope ends before the directory is removed, so the hub is destroyed while its
    // files still exist.
    auto users = std::make_shared<osservice::testing::TokenUsers>(std::vector<std::string>{"alice"});
    osservice::testing::HubFixture hub(root, users);
    ASSERT_NE(hub.port, 0);
    auto c = hub.Join("alice", "alice", "main", "d1");
    ASSERT_TRUE(c);
    auto j = std::make_shared<osservice::fakes::Journal>();
    osservice::TvlService svc;
    // With a docker service present, the silence checked below cannot be put down to a missing
    // one.
    svc.docker = std::make_shared<osservice::fakes::FakeDocker>("docker", j);
    for (int mode : {1, 2, 8, 10, 12, 99}) {
      // A new Application for each mode, so no attempt builds on the state of the one before. Init
      // has to report failure for each of these modes.
      Application app(svc);
      EXPECT_FALSE(app.Init(mode, DefaultSteps(app))) << mode;
    }
    // Empty params and an empty request id would make any of these methods answer at once with the
    // parameter error, so silence means that no handler is registered.
    for (auto method : {kMethodLogsContainer, kMethodPullImage, kMethodComposeLogs}) {
      ASSERT_TRUE(c->Send(Request(method, "", json::object())));
    }
    std::this_thread::sleep_for(300ms);  // a registered method would have answered by now
    auto all = hub.hub->GetAllConns();
    ASSERT_TRUE(all.has_value());
    all->WsSendMsg({{"sentinel", true}});
    // The sentinel must be the very first message; an answer to one of the three requests would
    // have come before it.
    EXPECT_EQ(json::parse(c->Recv(30s).value_or("{}")), json({{"sentinel", true}}));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tvl::application::ws
