/*
 * Sends requests to the task routes through a test server and checks two things: the JSON envelope
 * that comes back and, where it matters, the row or pushed message behind it. The fixture opens a
 * store, serves the routes over it, and offers helpers that create rows and poll them. Refusals
 * still arrive as HTTP 200, so the outcome is read from "code", "msg" and "data". One test
 * replaces the store with one whose transactions fail. The last one starts a task client whose
 * runs block on a shared gate, so that pause, resume, cancel and retry meet a task that is really
 * running.
 */
#include "os/cmd/task/routes_task.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/web/testing/route_server.h"
#include "os/internal/pkg/taskstore/testing/store_env.h"

namespace tvl::cmd::task {
namespace {

using namespace std::chrono_literals;
namespace tc = taskcenter;
using taskstore::testing::StoreEnv;
using UGN = osentity::UserGroupNamespace;

const UGN kAnn{"ann", "ann", "main"};
const UGN kBob{"bob", "bob", "main"};

// A processor whose runs wait until their context is cancelled or they are let go.
struct Gate {
  // Guards open and the four lists, which the processor's calls and the test both touch.
  std::mutex mu;
  // The _any variant is needed because Body waits with the task's context as well as the lock;
  // std::condition_variable has no such overload.
  std::condition_variable_any cv;
  // Nothing sets this back to false, so once it is true a later run passes straight through.
  bool open = false;
  std::vector<std::string> runs, resumes, cancels, pauses;
};
struct GatedProc : tc::Processor, tc::RunProcessor, tc::PauseProcessor, tc::ResumeProcessor, tc::CancelProcessor {
  GatedProc(std::shared_ptr<Gate> g, std::string t) : gate(std::move(g)), type(std::move(t)) {}
  std::optional<tc::TaskTypeDO> Config() override {
    // Persistent keeps the row after the task ends, which lets the test read the cancel and
    // success states from it.
    return tc::NewTaskTypeDOBuilder().TaskType(type).TaskName(type).Persistent(true).Build();
  }
  // Run and Resume share this body and differ only in the list they log to; that is how the test
  // tells a fresh start from a continuation.
  tvl::Status Body(tc::TaskDO& t, std::vector<std::string>& log) {
    {
      // The inner scope releases mu before the calls on the task, so they do not run under the
      // gate's lock.
      std::unique_lock lk(gate->mu);
      log.push_back(t.UUID);
      gate->cv.notify_all();
    }
    // The resume point: the test expects to find it in the row after the pause, and null there
    // after the retry.
    t.SaveCurrentContent(nlohmann::json{{"done", 1}});
    auto ctx = t.GetTaskCtx();
    std::unique_lock lk(gate->mu);
    // Ends when the gate opens, the context is cancelled or 20 s pass. The result is dropped, so
    // Body returns Ok in all three cases.
    gate->cv.wait_for(lk, ctx, 20s, [&] { return gate->open; });
    return tvl::Ok();
  }
  tvl::Status Run(tc::TaskDO& t) override { return Body(t, gate->runs); }
  tvl::Status Resume(tc::TaskDO& t) override { return Body(t, gate->resumes); }
  // Records the call and leaves the gate shut, so a paused run is let go by its context and not by
  // open.
  tvl::Status Pause(tc::TaskDO& t) override {
    std::lock_guard lk(gate->mu);
    gate->pauses.push_back(t.UUID);
    return tvl::Ok();
  }
  tvl::Status Cancel(tc::TaskDO& t) override {
    std::lock_guard lk(gate->mu);
    gate->cancels.push_back(t.UUID);
    return tvl::Ok();
  }
  // Shared with the fixture, so the gate lives as long as either of them needs it.
  std::shared_ptr<Gate> gate;
  std::string type;
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = env_.Open();
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // a missing client and server.
    ASSERT_TRUE(st) << st.error().msg;
    // The prefix lets the tests write paths from the route name on, such as "/pause".
    server_.emplace("/os" + std::string(kGroupTask),
                    [this](web::RouteGroup& g) { RegisterTaskRoutesWith(g, [this] { return env_.store; }); });
  }
  // The gate opens before Shutdown so that a run still blocked in Body can return at once instead
  // of holding on for up to 20 s.
  void TearDown() override {
    gate_->mu.lock();
    // Set under mu: otherwise a run that had just found the gate shut, but was not yet asleep,
    // could miss the notify.
    gate_->open = true;
    gate_->mu.unlock();
    gate_->cv.notify_all();
    if (client_) client_->Shutdown();
    server_.reset();
  }

  // The owner triple travels as three headers; passing no headers to Call means a request without
  // an owner.
  web::Headers As(const UGN& u) {
    web::Headers h;
    h.Set("x-username", u.Username);
    h.Set("x-group-name", u.GroupName);
    h.Set("x-namespace", u.Namespace);
    return h;
  }
  nlohmann::json Call(const std::string& method, const std::string& path, const web::Headers& h = {},
                      const std::optional<std::string>& body = std::nullopt) {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    req.headers = h;
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = server_->Send(std::move(req));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.json.is_discarded()) << path;
    // A reply that does not parse becomes null, because indexing a discarded value by key throws,
    // while a null one merely fails the caller's comparison.
    return r.json.is_discarded() ? nlohmann::json(nullptr) : r.json;
  }
  // Saves the row as waiting first and moves it to another status by an update, so a failed task
  // takes two writes and a waiting one takes one.
  tc::TaskDO Make(const UGN& owner, const std::string& type, const std::string& status) {
    tc::TaskDO t;
    t.UGN = owner;
    t.UUID = tc::NewUUID();
    t.TaskType = type;
    t.Status = tc::kStatusWaiting;
    EXPECT_TRUE(env_.store->SaveTask(t));
    if (status != tc::kStatusWaiting) {
      t.Status = status;
      EXPECT_TRUE(env_.store->UpdateTask(t, true));
    }
    return t;
  }
  void StartClient(const std::string& type) {
    auto c = tc::TaskCenter::Create(env_.nc, env_.store);
    ASSERT_TRUE(c);
    client_ = *c;
    // The routes work on this same store, so giving it the client is what links a request such as
    // pause to the running processor.
    env_.store->SetClient(client_);
    client_->RegisterTaskType(std::make_shared<GatedProc>(gate_, type));
  }
  bool WaitRow(const std::string& uuid, const std::string& status, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto row = env_.Row(uuid);
      // "gone" is not a status but asks for the row to be absent; with any other value a missing
      // row counts as not there yet.
      if (status == "gone" ? !row : (row && row->Status == status)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Pass runs or resumes: Body notifies cv after adding to them, while Pause and Cancel add to
  // their lists without waking anyone.
  bool WaitCount(std::vector<std::string>& v, size_t n) {
    std::unique_lock lk(gate_->mu);
    return gate_->cv.wait_for(lk, 10s, [&] { return v.size() >= n; });
  }

  // Declared first and so destroyed last, after the server and client that use its store.
  StoreEnv env_;
  std::optional<web::testing::RouteServer> server_;
  std::shared_ptr<tc::TaskCenter> client_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(TruthValues, AcceptOnlyTheListedSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseTruth(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseTruth(f), false) << f;
  // Mixed case and a leading space give no value, so the input is neither case-folded nor trimmed.
  for (const char* x : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(ParseTruth(x), std::nullopt) << x;
}

// No row exists in this test, and A00400 sets these refusals apart from the store's own, which
// answer A00500. "/clear" is tried with the type alone and with the status alone; either half is
// refused.
TEST_F(RoutesTest, MissingOrBadParametersAnswerTheParameterError) {
  const auto ann = As(kAnn);
  web::Headers bad_user = As(UGN{"../etc", "../etc", "main"});
  struct Case {
    std::string method, path;
    web::Headers headers;
    std::optional<std::string> body;
  } cases[] = {
      {"POST", "/pause", ann, {}},
      {"POST", "/resume?uuid=", ann, {}},
      {"POST", "/cancel", ann, {}},
      {"POST", "/retry", ann, {}},
      {"POST", "/remove", ann, {}},
      {"GET", "/exist", ann, {}},
      {"POST", "/pause?uuid=x", {}, {}},        // no owner triple
      {"POST", "/pause?uuid=x", bad_user, {}},  // refused by the name validator
      {"GET", "/list", {}, {}},
      {"POST", "/clear?taskType=copy", ann, {}},
      {"POST", "/clear?status=success", ann, {}},
      {"POST", "/save", {}, std::string("[1]")},
      {"POST", "/save", {}, std::string(R"({"uuid": 5})")},
      {"POST", "/save", {}, std::string(R"({"ugn": {"username": "a/b", "namespace": "main"}})")},
      {"POST", "/update", {}, std::string("not json")},
      {"POST", "/claim", {}, std::string("not json")},
      {"POST", "/claim", {}, std::string(R"({"ugn": {"username": "../x", "namespace": "main"}})")},
      {"POST", "/status/change", {}, std::string(R"({"startAt": "yesterday"})")},
      {"POST", "/type/save", {}, std::string(R"({"limit": "ten"})")},
      {"POST", "/interrupt", {}, std::string("not json")},
      {"POST", "/interrupt", {}, std::string(R"({"taskTypes": []})")},
      {"POST", "/interrupt", {}, std::string(R"({"taskTypes": "copy"})")},
      {"POST", "/interrupt", {}, std::string(R"({"taskTypes": [1]})")},
      {"POST", "/interrupt", {}, std::string(R"({"taskTypes": [""]})")},
      {"POST", "/interrupt", {}, std::string(R"({"taskTypes": ["copy"], "before": "now"})")},
      {"POST", "/interrupt", {}, std::string(R"({"taskTypes": ["copy"], "before": -1})")},
  };
  for (const auto& c : cases) {
    auto j = Call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(j["code"], "A00400") << c.method << " " << c.path;
    EXPECT_TRUE(j["data"].is_null());
  }
}

TEST_F(RoutesTest, StoreRefusalsAnswerWithTheirTexts) {
  auto waiting = Make(kAnn, "copy", tc::kStatusWaiting);
  auto j = Call("POST", "/pause?uuid=" + waiting.UUID, As(kAnn));
  EXPECT_EQ(j["code"], "A00500");
  EXPECT_EQ(j["msg"], "任务状态错误");
  // Another owner's uuid is not found, and its existence is not revealed.
  j = Call("POST", "/cancel?uuid=" + waiting.UUID, As(kBob));
  EXPECT_EQ(j["msg"], "任务不存在");
  EXPECT_EQ(Call("GET", "/exist?uuid=" + waiting.UUID, As(kBob))["data"], false);
  EXPECT_EQ(Call("GET", "/exist?uuid=" + waiting.UUID, As(kAnn))["data"], true);
  // Bob's cancel left Ann's row in place.
  EXPECT_TRUE(env_.Row(waiting.UUID));
  // Remove of a type the OS service does not serve.
  j = Call("POST", "/remove?uuid=" + waiting.UUID + "&force=yes", As(kAnn));
  // "yes" is a spelling ParseTruth rejects, yet the answer is the refusal of the type and not the
  // parameter error.
  EXPECT_EQ(j["msg"], "task type not exist");
}

TEST_F(RoutesTest, ClientRoutesStoreExtractAndUpdateTasks) {
  auto j = Call("POST", "/type/save", {}, std::string(R"({"taskType":"copy","taskName":"Copy","limit":2})"));
  EXPECT_EQ(j, (nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}}));
  EXPECT_EQ(Call("GET", "/type/list")["data"][0]["limit"], 2);

  nlohmann::json task = {{"ugn", {{"username", "ann"}, {"groupname", "ann"}, {"namespace", "main"}}},
                         {"uuid", "11111111-2222-3333-4444-555555555555"},
                         {"taskType", "copy"},
                         {"taskTitle", "a.txt"},
                         {"payload", {{"src", "/a"}}},
                         {"status", "waiting"}};
  EXPECT_EQ(Call("POST", "/save", {}, task.dump())["code"], "A00200");
  auto no_owner = task;
  no_owner.erase("ugn");
  // A fresh uuid, so that the refusal cannot come from a clash with the task saved just before.
  no_owner["uuid"] = "other";
  EXPECT_EQ(Call("POST", "/save", {}, no_owner.dump())["code"], "A00500");

  EXPECT_EQ(Call("GET", "/extract?taskType=copy&status=waiting")["data"], nlohmann::json::array());  // no limit
  auto ex = Call("GET", "/extract?taskType=copy&status=waiting&limit=5")["data"];
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["payload"], (nlohmann::json{{"src", "/a"}}));
  // The saved task had no current content; it is sent as null. The loop below likewise finds keys
  // the saved JSON never set, such as "endAt" and "progress".
  EXPECT_TRUE(ex[0]["currentContent"].is_null());
  for (const char* k : {"id", "ugn", "uuid", "taskType", "taskTitle", "status", "deleted", "startAt", "endAt",
                        "progress", "errMsg"})
    EXPECT_TRUE(ex[0].contains(k)) << k;

  // A client sends back the whole extracted object with its changes, not just the changed fields.
  auto claimed = ex[0];
  claimed["status"] = "processing";
  claimed["startAt"] = 42;
  // The claim: won once while the task waits, then lost.
  EXPECT_EQ(Call("POST", "/claim", {}, claimed.dump()), (nlohmann::json{{"code", "A00200"}, {"data", true}, {"msg", "ok"}}));
  EXPECT_EQ(env_.Row(claimed["uuid"])->Status, "processing");
  EXPECT_EQ(Call("POST", "/claim", {}, claimed.dump())["data"], false);
  // Differs from the 42 sent with the claims, so the row shows that this update was written.
  claimed["startAt"] = 43;
  EXPECT_EQ(Call("POST", "/update?persistent=true", {}, claimed.dump())["code"], "A00200");
  EXPECT_EQ(env_.Row(claimed["uuid"])->StartAt, 43);
  claimed["status"] = "success";
  EXPECT_EQ(Call("POST", "/update", {}, claimed.dump())["code"], "A00200");  // not persistent: row goes
  EXPECT_FALSE(env_.Row(claimed["uuid"]));
}

// No row is saved for uuid "u", so the notice is built from the request body alone.
TEST_F(RoutesTest, StatusChangePushesTheFailureNoticeToTheOwnerTripleByDefault) {
  nlohmann::json failed = {{"ugn", {{"username", "ann"}, {"groupname", "ann"}, {"namespace", "main"}}},
                           {"uuid", "u"},
                           {"taskTitle", "备份"},
                           {"status", "failed"},
                           {"errMsg", "磁盘已满"}};
  EXPECT_EQ(Call("POST", "/status/change", {}, failed.dump())["code"], "A00200");
  auto pushed = env_.pusher->Of("server_notice");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].audience, "ugn:ann-main");
  failed["status"] = "success";
  EXPECT_EQ(Call("POST", "/status/change?notifyType=3", {}, failed.dump())["code"], "A00200");
  // Still the one notice from the failed task: the success added none.
  EXPECT_EQ(env_.pusher->Of("server_notice").size(), 1u);
}

TEST_F(RoutesTest, ListPagesTheCallersTasks) {
  for (int i = 0; i < 3; ++i) Make(kAnn, "copy", tc::kStatusFailed);
  Make(kAnn, "copy", tc::kStatusWaiting);
  Make(kBob, "copy", tc::kStatusFailed);
  // Ann has 3 failed and 1 waiting, 4 in total, so page 2 at 3 per page holds the one left over.
  // Bob's task is not counted.
  auto j = Call("GET", "/list?status=all&page=2&pageSize=3", As(kAnn));
  EXPECT_EQ(j["data"]["page"], 2);
  EXPECT_EQ(j["data"]["pageSize"], 3);
  EXPECT_EQ(j["data"]["total"], 4);
  EXPECT_EQ(j["data"]["data"].size(), 1u);
  EXPECT_EQ(Call("GET", "/list?status=failed", As(kAnn))["data"]["total"], 3);
  EXPECT_EQ(Call("GET", "/list?deleted=true", As(kAnn))["data"]["total"], 0);
  EXPECT_EQ(Call("GET", "/list", As(kBob))["data"]["total"], 1);
}

TEST_F(RoutesTest, InterruptSettlesTheProcessingTasksOfTheNamedTypes) {
  auto mine = Make(kAnn, "copy", tc::kStatusProcessing);
  auto other = Make(kAnn, "codec", tc::kStatusProcessing);
  auto j = Call("POST", "/interrupt", {}, std::string(R"({"taskTypes": ["copy", "zip"]})"));
  // The count covers "copy" alone: "zip" has no tasks and does no harm, and "codec" was not named.
  // The request carries no owner headers.
  EXPECT_EQ(j, (nlohmann::json{{"code", "A00200"}, {"data", 1}, {"msg", "ok"}}));
  EXPECT_EQ(env_.Row(mine.UUID)->Status, "failed");
  EXPECT_EQ(env_.Row(mine.UUID)->ErrMsg, "执行中断");
  EXPECT_EQ(env_.Row(other.UUID)->Status, "processing");
  // With a moment long past nothing is left to mark.
  auto later = Make(kAnn, "copy", tc::kStatusProcessing);
  j = Call("POST", "/interrupt", {}, std::string(R"({"taskTypes": ["copy"], "before": 1})"));
  EXPECT_EQ(j["data"], 0);
  EXPECT_EQ(env_.Row(later.UUID)->Status, "processing");
  // The user retries it at once.
  EXPECT_EQ(Call("POST", "/retry?uuid=" + mine.UUID, As(kAnn))["code"], "A00200");
}

// While the database does not answer, the reads answer its error: an empty list or
// "no such task" would tell the client something false.
TEST(TaskRoutesWithoutDatabase, ReadsAnswerAnErrorNotAnEmptySuccess) {
  taskstore::TaskCenterApp::Deps deps;
  // Fails without calling the function it is given, so no statement ever runs.
  deps.tx = [](const std::function<tvl::Status(db::Handle&)>&) -> tvl::Status { return tvl::Err("RDB: pool not init"); };
  auto store = std::make_shared<taskstore::TaskCenterApp>(std::move(deps));
  auto app = std::make_shared<web::App>();
  RegisterTaskRoutesWith(app->Group("/os").Group(kGroupTask), [store] { return store; });
  web::testing::RouteServer server(app, {}, "/os/task");
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/list?status=all", ""},
      {"GET", "/type/list", ""},
      {"GET", "/exist?uuid=u1", ""},
      {"POST", "/retry?uuid=u1", ""},
      {"POST", "/interrupt", R"({"taskTypes": ["copy"]})"},
  };
  for (const auto& c : cases) {
    // An empty body in the table means that none is sent.
    auto r = server.Call(c.method, c.path, "ann", c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    ASSERT_TRUE(r.json.is_object()) << c.path << " " << r.body;
    EXPECT_EQ(r.code(), "A00500") << c.path << " " << r.body;
    EXPECT_EQ(r.msg(), "RDB: pool not init") << c.path;
    EXPECT_TRUE(r.json["data"].is_null()) << c.path;
  }
}

TEST_F(RoutesTest, PauseResumeCancelAndRetryReachTheRunningProcessor) {
  StartClient("media");
  auto t = std::make_shared<tc::TaskDO>();
  t->UGN = kAnn;
  t->TaskType = "media";
  ASSERT_TRUE(client_->RequestTask(t));
  ASSERT_TRUE(WaitCount(gate_->runs, 1));
  // A logged run does not prove that the row has changed yet, and pausing a waiting task is
  // refused, so both are awaited.
  ASSERT_TRUE(WaitRow(t->UUID, tc::kStatusProcessing));

  EXPECT_EQ(Call("POST", "/pause?uuid=" + t->UUID, As(kAnn))["code"], "A00200");
  ASSERT_TRUE(WaitRow(t->UUID, tc::kStatusPaused));
  EXPECT_EQ(env_.Row(t->UUID)->CurrentContent, (nlohmann::json{{"done", 1}}));

  EXPECT_EQ(Call("POST", "/resume?uuid=" + t->UUID, As(kAnn))["code"], "A00200");
  ASSERT_TRUE(WaitCount(gate_->resumes, 1));  // continued by Resume, not run afresh
  ASSERT_TRUE(WaitRow(t->UUID, tc::kStatusProcessing));

  EXPECT_EQ(Call("POST", "/cancel?uuid=" + t->UUID, As(kAnn))["code"], "A00200");
  ASSERT_TRUE(WaitRow(t->UUID, tc::kStatusCancel));  // persistent type: the row stays
  {
    std::lock_guard lk(gate_->mu);
    EXPECT_EQ(gate_->cancels, std::vector<std::string>{t->UUID});
  }

  EXPECT_EQ(Call("POST", "/retry?uuid=" + t->UUID, As(kAnn))["code"], "A00200");
  ASSERT_TRUE(WaitCount(gate_->runs, 2));  // runs again from the start
  ASSERT_TRUE(WaitRow(t->UUID, tc::kStatusProcessing));
  EXPECT_TRUE(env_.Row(t->UUID)->CurrentContent.is_null());  // no resume point any more
  {
    std::lock_guard lk(gate_->mu);
    // Opened only now, so the earlier runs ended by pause and cancel, and this one can finish as a
    // success.
    gate_->open = true;
  }
  gate_->cv.notify_all();
  ASSERT_TRUE(WaitRow(t->UUID, tc::kStatusSuccess));
  std::lock_guard lk(gate_->mu);
  // Two runs, the first and the retry; the continuation after the pause counts under resumes.
  EXPECT_EQ(gate_->runs.size(), 2u);
  EXPECT_EQ(gate_->resumes.size(), 1u);
}

}  // namespace
}  // namespace tvl::cmd::task
