// App file events over a real PostgreSQL and a real nats-server: which registrations a
// change reaches, the rows it leaves in "tarve_app_event", each outcome of a delivery
// to a responder app of the test, the reload after a start and the nightly clean.
#include <atomic>
#include <mutex>
#include <thread>

#include "common/db/crud.h"
#include "os/internal/osservice/fsevent/app_events.h"
#include "os/internal/osservice/fsevent/tests/fixture.h"
#include "os/internal/pkg/localmodel/usermodel.h"

namespace tvl::fsevent::testing {
namespace {

using osentity::UserAppEventInfo;
using usermodel::AppEvent;

// Registrations kept as the app registry keeps them: by event type and media type.
class Registry : public osservice::fakes::FakeMiniApp {
 public:
  Registry() : FakeMiniApp("mini_app", std::make_shared<osservice::fakes::Journal>()) {}
  std::vector<UserAppEventInfo> regs;
  // The media types form the outer loop, so results come in the order of the caller's list and,
  // within one media type, in the order of regs. The expected rows of the tests rest on this: for
  // ".jpg" the list starts with "all", so an "all" registration comes first even when regs holds
  // it third. An empty app means no limit to one app.
  std::vector<UserAppEventInfo> GetUserAppEvent(const osentity::UserGroupNamespace&, int64_t type,
                                                const std::vector<std::string>& media,
                                                const std::string& app) override {
    std::vector<UserAppEventInfo> out;
    for (const auto& m : media)
      for (const auto& r : regs)
        if (r.EventType == type && r.MediaType == m && (app.empty() || app == r.AppCode)) out.push_back(r);
    return out;
  }
  // Gives the first match, or nullopt when the app has no registration for that event type and
  // media type. This is how a case can leave an app without, say, a deletion registration.
  std::optional<osentity::AppEventInfo> GetAppEvent(const std::string& app, int64_t type,
                                                    const std::string& media) override {
    for (const auto& r : regs)
      if (r.AppCode == app && r.EventType == type && r.MediaType == media) return r;
    return std::nullopt;
  }
};

// Builds a registration whose EventCode tells its origin: Reg("img", 1, "image") gets
// "img-1-image", so a row's code shows which registration it was made from. The empty lists by
// default mean no folder limit and no excluded extension, and priority 3 leads to the low pipe.
UserAppEventInfo Reg(std::string app, int64_t type, std::string media, std::vector<std::string> dirs = {},
                     std::vector<std::string> user_dirs = {}, std::vector<std::string> exclude = {},
                     int64_t prio = 3) {
  UserAppEventInfo r;
  r.AppCode = app;
  r.EventType = type;
  r.MediaType = media;
  r.EventCode = app + "-" + std::to_string(type) + "-" + media;
  r.Description = "d" + std::to_string(type);
  r.FollowDirs = std::move(dirs);
  r.UserFollowDirs = std::move(user_dirs);
  r.ExcludeExts = std::move(exclude);
  r.Priority = prio;
  // Comes after ExcludeExts is filled, since the set is built from that list.
  r.BuildExcludeExtSet();
  return r;
}

// A message service on the real NATS connection whose stream publishes are recorded
// rather than sent, so that a test sees what a delivery queues again.
class RecordingMessage : public osservice::fakes::FakeMessage {
 public:
  explicit RecordingMessage(natsasync::Connection nc)
      : FakeMessage("message", std::make_shared<osservice::fakes::Journal>()), nc_(std::move(nc)) {}
  natsasync::Connection GetNatsConn() override { return nc_; }
  // Answers with an empty PubAck, so to the handler the publish has succeeded. The lock is needed
  // because a reload queues its messages from a task of its own while the test reads them.
  Result<natsasync::PubAck> JetStreamPublish(const std::string& subject, const std::string& data) override {
    std::lock_guard l(mu_);
    got_.emplace_back(subject, data);
    return natsasync::PubAck{};
  }
  // Returns a copy made under the lock, so a test can look through it while more messages are
  // being recorded. The list is not cleared, hence tests compare its size before and after, or
  // take a new recorder.
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  natsasync::Connection nc_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// A responder app of the test: answers every request on "<app>_event" with the
// configured status header (none when empty) and body, and keeps what it got.
class Responder {
 public:
  // Connects, subscribes and flushes before the serving thread starts. If connecting or
  // subscribing fails, the test is marked as failed and the object stays without a thread, with an
  // empty Got().
  Responder(const std::string& url, const std::string& app, std::string status, std::string body, bool silent = false)
      : status_(std::move(status)), body_(std::move(body)), silent_(silent) {
    auto c = natsasync::Dial(url, std::chrono::seconds(5));
    EXPECT_TRUE(c);
    if (!c) return;
    nc_ = std::move(*c);
    auto sub = nc_.SubscribeSync(app + "_event");
    EXPECT_TRUE(sub);
    if (!sub) return;
    sub_ = std::move(*sub);
    // The flush waits for the server's answer, so the subscription is known there before the
    // constructor returns. Without it a request sent right after could still find no listener and
    // take the "no app listens" path.
    EXPECT_TRUE(nc_.Flush(std::chrono::seconds(5)));
    serve_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  std::vector<std::pair<std::string, std::string>> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  // Waits at most 100 ms for a message before it looks at the stop token again, so the join in the
  // destructor is short. The message is recorded before the answer goes out: once a delivery has
  // its reply, Got() already holds the request.
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      auto msg = sub_.NextMsg(std::chrono::milliseconds(100));
      if (!msg) continue;
      {
        std::lock_guard l(mu_);
        got_.emplace_back(msg->Header("eventCode").value_or(""), std::string(msg->Data()));
      }
      // A silent app has received the request but leaves it open, so the sender runs into its
      // time-out. That is a different outcome from having no subscriber at all.
      if (silent_) continue;
      natsasync::Headers h;
      // With an empty status_ the header is left out altogether, rather than sent with an empty
      // value.
      if (!status_.empty()) h.emplace_back("status", status_);
      (void)nc_.Publish(msg->Reply(), body_, h);
    }
  }
  std::string status_, body_;
  bool silent_;
  natsasync::Connection nc_;
  natsasync::SyncSubscription sub_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
  std::jthread serve_;  // last: stopped and joined before the rest goes
};

class AppEventsTest : public PipelineFixture {
 protected:
  // The base set-up runs first because it provides rdb_. The group schema is added only when that
  // went well, and a failed migration is kept in error_ as text.
  static void SetUpTestSuite() {
    PipelineFixture::SetUpTestSuite();
    // The group space comes first in every walk over the spaces.
    if (error_.empty() && rdb_) {
      if (auto m = rdb_->MigrateUserSchema(kGroup, ""); !m) error_ = m.error().msg;
    }
  }
  static inline const osentity::UserGroupNamespace kGroup{.Username = "group", .GroupName = "group",
                                                          .Namespace = "common"};

  // The tests compare exact sets of rows, so those left by an earlier test are deleted first. The
  // recorder is new for each test and starts with no messages. One user is listed because reload
  // and nightly clean do nothing when there is none.
  void SetUp() override {
    PipelineFixture::SetUp();
    Exec("DELETE FROM tarve_app_event");
    auto c = natsasync::Dial(nats_->url(), std::chrono::seconds(5));
    ASSERT_TRUE(c) << c.error().msg;
    conn_ = std::move(*c);
    msgs_ = std::make_shared<RecordingMessage>(conn_);
    users_->names = {"alice"};
  }

  // A handler whose app events go to the delivery (not to the fixture's list), with
  // retry delays on the test's clock and texts as "key|args".
  FSEventDeps AppDeps() {
    // Starts from the fixture's dependencies and replaces what a delivery touches: message
    // service, users, registry, clock, timers and texts. A test that needs something else changes
    // the returned copy before it builds the handler, as the delivery tests do with the time-out
    // or the message service.
    FSEventDeps d = Deps(false);
    d.app_events = nullptr;
    d.message = msgs_;
    d.users = users_;
    d.miniapp = [r = registry_] { return r; };
    d.now_millis = [this] { return now_.load(); };
    // Keeps the delay and the callback instead of waiting. A test can check the delay, see that
    // nothing was queued yet, and then run the callback itself.
    d.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard l(timers_mu_);
      timers_.emplace_back(delay, std::move(fn));
    };
    // Joins the key and its arguments, so "error.event.app_no_resp" with the argument "1" is
    // stored as "error.event.app_no_resp|1" and the test sees both the text chosen and the number
    // passed.
    d.translate = [](std::string_view key, const std::vector<std::string>& args) {
      std::string s(key);
      for (const auto& a : args) s += "|" + a;
      return s;
    };
    d.opts.delivery_timeout = [](std::optional<int16_t>) { return std::chrono::milliseconds(3000); };
    d.opts.reload_delay = 0ms;
    return d;
  }
  std::shared_ptr<FSEventHandler> Handler() {
    h_ = std::make_shared<FSEventHandler>(AppDeps());
    return h_;
  }

  // Rows come by ascending id, that is, in the order they were inserted, which the tests compare
  // by position. A failed query gives an empty list, so it shows up as a wrong row count.
  std::vector<AppEvent> RowsOf(const std::string& where = "true") {
    std::vector<AppEvent> out;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = db::Find(h, AppEvent::Def(), "WHERE " + where + " ORDER BY \"id\"");
      if (r) out = std::move(*r);
      return Ok();
    });
    return out;
  }
  // Takes the row by value and returns the ID that db::Insert has filled in on that copy; the
  // caller's row stays without it.
  int64_t Insert(AppEvent row) {
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status { return db::Insert(h, AppEvent::Def(), row); });
    return row.ID;
  }
  // An empty src stands for a change without an old name; only moves pass one. The inode 77 has no
  // meaning beyond being found again in the rows.
  static osentity::FileEvent Ev(int64_t action, const std::string& path, const std::string& src = "") {
    osentity::FileEvent e;
    e.UGN = ugn_;
    e.Action = action;
    e.FullPath = path;
    e.SrcFullPath = src;
    e.UFI = PoolMetaUFI("", path);
    e.SrcUFI = PoolMetaUFI("", src);
    e.Inode = 77;
    return e;
  }

  natsasync::Connection conn_;
  std::shared_ptr<RecordingMessage> msgs_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<osservice::fakes::UserList> users_ = std::make_shared<osservice::fakes::UserList>();
  // Atomic because the handler may read the clock from another thread while a test sets it.
  std::atomic<int64_t> now_{1'800'000'000'000};
  std::mutex timers_mu_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

TEST(AppEventPieces, ExtensionsMediaTypesAndPipes) {
  // The extension is taken from the last path part with its dot and its case kept. The dot in the
  // folder "a.b" does not count, which the README line checks.
  EXPECT_EQ(ExtOfUFI("/ufi/pool-meta/syspool/a.b/photo.JPG"), ".JPG");
  EXPECT_EQ(ExtOfUFI("/ufi/pool-meta/syspool/a.b/README"), "");
  EXPECT_EQ(MediaTypesOfExt(""), std::vector<std::string>{"all"});
  auto img = MediaTypesOfExt(".jpg");
  EXPECT_EQ(img.front(), "all");
  EXPECT_NE(std::find(img.begin(), img.end(), "image"), img.end());
  EXPECT_NE(std::find(img.begin(), img.end(), "image-video"), img.end());
  EXPECT_EQ(FirstPipeOf(int16_t{1}), kSubjHigh);
  EXPECT_EQ(FirstPipeOf(int16_t{3}), kSubjLow);
  // Priorities 1 to 3 have a pipe for the first delivery, others have none. A retry needs some
  // pipe in any case, so RetryPipeOf falls back to the low one for a priority such as 0.
  EXPECT_EQ(FirstPipeOf(int16_t{4}), std::nullopt);
  EXPECT_EQ(FirstPipeOf(std::nullopt), std::nullopt);
  EXPECT_EQ(RetryPipeOf(int16_t{0}), kSubjLow);
  EXPECT_EQ(RetryPipeOf(int16_t{2}), kSubjMid);
  EXPECT_EQ(DeliveryTimeoutOf(int16_t{1}), std::chrono::seconds(600));
  EXPECT_EQ(DeliveryTimeoutOf(int16_t{4}), std::chrono::seconds(60));
  // A cut never splits a character.
  std::string s(253, 'a');
  // 253 bytes plus the two of "é" make 255, one more than the limit of 254. Cutting at 254 would
  // leave half of the character, so all of it goes and 253 bytes remain.
  s += "é";  // two bytes across the limit
  EXPECT_EQ(CutUtf8(s, kMaxResMsg), std::string(253, 'a'));
  auto m = SpreadPipeStruct::FromJSON(R"({"ugn":{"username":"a","groupname":"a","namespace":"main"},"spreadEventId":5})");
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->spreadEventId, 5u);
  EXPECT_FALSE(SpreadPipeStruct::FromJSON(R"({"spreadEventId":5})"));
  EXPECT_FALSE(SpreadPipeStruct::FromJSON("nope"));
}

// Which registrations a change reaches, and the row each gives.
TEST_F(AppEventsTest, RegistrationsAChangeReaches) {
  struct Want {
    std::string app;
    int16_t type;
    std::string ufi_path;  // the row's ufi as a space path
    std::string src_path;  // "" for an empty src_ufi
  };
  struct Case {
    std::string name;
    std::vector<UserAppEventInfo> regs;
    osentity::FileEvent ev;
    std::vector<Want> want;
  };
  // A move is judged by both names against the followed folders: inside to inside stays type 3,
  // inside to outside becomes type 2 on the old name, outside to inside becomes type 1 on the new
  // name, and outside to outside gives nothing. A changed type gives a row only if the app is
  // registered for that type as well. In the wanted lists "any" comes first because "all" leads
  // the media types of an extension.
  std::vector<Case> cases{
      {"image reaches image, image-video and all",
       {Reg("img", 1, "image"), Reg("both", 1, "image-video"), Reg("any", 1, "all"), Reg("vid", 1, "video")},
       Ev(1, "/p/a.jpg"),
       {{"any", 1, "/p/a.jpg", ""}, {"img", 1, "/p/a.jpg", ""}, {"both", 1, "/p/a.jpg", ""}}},
      {"a name without extension reaches all only",
       {Reg("img", 1, "image"), Reg("any", 1, "all")},
       Ev(1, "/p/README"),
       {{"any", 1, "/p/README", ""}}},
      {"another event type reaches nothing", {Reg("img", 2, "image")}, Ev(1, "/p/a.jpg"), {}},
      {"outside the followed folders", {Reg("img", 1, "image", {"/photos"})}, Ev(1, "/docs/a.jpg"), {}},
      {"inside a followed folder", {Reg("img", 1, "image", {"/photos"})}, Ev(1, "/photos/x/a.jpg"),
       {{"img", 1, "/photos/x/a.jpg", ""}}},
      {"a followed folder is not a name prefix", {Reg("img", 1, "image", {"/photos"})}, Ev(1, "/photos2/a.jpg"), {}},
      {"the space's folders win over the registration's", {Reg("img", 1, "image", {"/photos"}, {"/docs"})},
       Ev(1, "/docs/a.jpg"), {{"img", 1, "/docs/a.jpg", ""}}},
      {"the space's \"/\" first means the whole space", {Reg("img", 1, "image", {"/photos"}, {"/", "/docs"})},
       Ev(1, "/elsewhere/a.jpg"), {{"img", 1, "/elsewhere/a.jpg", ""}}},
      {"an excluded extension", {Reg("img", 1, "image", {}, {}, {".png", ".jpg"})}, Ev(1, "/a.jpg"), {}},
      {"exclusion is exact: .JPG is not .jpg", {Reg("img", 1, "image", {}, {}, {".jpg"})}, Ev(1, "/a.JPG"),
       {{"img", 1, "/a.JPG", ""}}},
      {"a move inside followed folders stays a rename", {Reg("img", 3, "image", {"/photos"})},
       Ev(3, "/photos/b.jpg", "/photos/a.jpg"), {{"img", 3, "/photos/b.jpg", "/photos/a.jpg"}}},
      {"a move out is a deletion of the old name", {Reg("img", 3, "image", {"/photos"}), Reg("img", 2, "image")},
       Ev(3, "/docs/a.jpg", "/photos/a.jpg"), {{"img", 2, "/photos/a.jpg", ""}}},
      {"a move in is a creation", {Reg("img", 3, "image", {"/photos"}), Reg("img", 1, "image")},
       Ev(3, "/photos/a.jpg", "/docs/a.jpg"), {{"img", 1, "/photos/a.jpg", ""}}},
      {"a move out without a deletion registration", {Reg("img", 3, "image", {"/photos"})},
       Ev(3, "/docs/a.jpg", "/photos/a.jpg"), {}},
      {"a move between unfollowed folders", {Reg("img", 3, "image", {"/photos"}), Reg("img", 1, "image")},
       Ev(3, "/b/a.jpg", "/a/a.jpg"), {}},
  };
  // One handler serves all cases. It holds the same registry object as the test, so registrations
  // replaced between cases take effect with the next change.
  auto h = Handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tarve_app_event");
    registry_->regs = c.regs;
    h->NewAppSpreadEvent(c.ev);
    auto rows = RowsOf();
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].AppCode, c.want[i].app);
      EXPECT_EQ(rows[i].EventType, c.want[i].type);
      EXPECT_EQ(rows[i].UFI, PoolMetaUFI("", c.want[i].ufi_path));
      EXPECT_EQ(rows[i].SrcUFI, PoolMetaUFI("", c.want[i].src_path));
      EXPECT_EQ(rows[i].Status, kAppEventWaiting);
      EXPECT_EQ(rows[i].Inode, 77);
      // The code, description and priority come from the registration of the row's type.
      EXPECT_EQ(rows[i].EventCode, c.want[i].app + "-" + std::to_string(c.want[i].type) + "-" + rows[i].MediaType);
    }
  }
}

// The app "hi" would be ruled out twice, by its folder "/photos" and by its excluded ".jpg", yet
// the manual event on "/docs/a.jpg" gives it a row.
TEST_F(AppEventsTest, ManualEventSkipsFiltersAndQueuesByPriority) {
  registry_->regs = {Reg("hi", 1, "image", {"/photos"}, {}, {".jpg"}, 1), Reg("lo", 1, "image", {}, {}, {}, 3),
                     Reg("none", 1, "image", {}, {}, {}, 4)};
  auto h = Handler();
  auto ev = Ev(1, "/docs/a.jpg");
  ev.Manual = true;
  h->NewAppSpreadEvent(ev);
  auto rows = RowsOf();
  ASSERT_EQ(rows.size(), 3u);
  auto pubs = msgs_->All();
  // Priority 4 gets a row but no queue message.
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].first, kSubjHigh);
  EXPECT_EQ(pubs[1].first, kSubjLow);
  auto m = SpreadPipeStruct::FromJSON(pubs[0].second);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->spreadEventId, static_cast<uint64_t>(rows[0].ID));
  EXPECT_EQ(m->ugn.Namespace, "main");

  // Only the app of the limit.
  Exec("DELETE FROM tarve_app_event");
  // The old rows had to go first: a new event replaces rows of the apps it reaches, so those of
  // "hi" and "none" would otherwise still be counted.
  ev.AppCodeLimit = "lo";
  h->NewAppSpreadEvent(ev);
  rows = RowsOf();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AppCode, "lo");
}

TEST_F(AppEventsTest, NewEventReplacesOnlyTheSameAppsRows) {
  registry_->regs = {Reg("a", 1, "image"), Reg("b", 1, "image")};
  auto h = Handler();
  h->NewAppSpreadEvent(Ev(1, "/a.jpg"));
  ASSERT_EQ(RowsOf().size(), 2u);
  Exec("UPDATE tarve_app_event SET status = 4 WHERE app_code = 'a'");
  // A later change reaches app "a" only: its row is replaced, b's pending row stays.
  registry_->regs = {Reg("a", 1, "image")};
  h->NewAppSpreadEvent(Ev(1, "/a.jpg"));
  auto rows = RowsOf();
  ASSERT_EQ(rows.size(), 2u);
  // The order by id shows the replacement: b kept its row and now comes first, while a's new row
  // has a higher id.
  EXPECT_EQ(rows[0].AppCode, "b");
  EXPECT_EQ(rows[0].Status, kAppEventWaiting);
  EXPECT_EQ(rows[1].AppCode, "a");
  EXPECT_EQ(rows[1].Status, kAppEventWaiting);
  // A change no app hears of leaves every row.
  registry_->regs.clear();
  h->NewAppSpreadEvent(Ev(1, "/a.jpg"));
  EXPECT_EQ(RowsOf().size(), 2u);
}

// Each outcome of a delivery against a responder app.
TEST_F(AppEventsTest, DeliveryOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> status;  // nullopt: no app listens
    std::string body;
    int64_t retries;
    int16_t priority;
    bool silent;  // subscribed but never answers
    int16_t want_status;
    int64_t want_retries;
    std::string want_msg;
    std::string want_pipe;                   // queued again at once on this pipe
    std::optional<int64_t> want_timer_ms;    // queued again after a delay
  };
  std::string long_body(300, 'x');
  // Replies "2", without status or with an unreadable one count as a retry: queued again at once
  // until three retries are used up, then failed. With no listener the next try waits 3000 ms and
  // ten retries are allowed. A time-out fails at once. The retry count grows only when another try
  // follows, so 3 stays 3 and 10 stays 10 on failure.
  std::vector<Case> cases{
      {"handled", "1", "fine", 0, 3, false, kAppEventDone, 0, "fine", "", {}},
      {"retry wanted", "2", "later", 0, 2, false, kAppEventWaiting, 1, "later", std::string(kSubjMid), {}},
      {"retry wanted after three retries", "2", "later", 3, 2, false, kAppEventFailed, 3, "later", "", {}},
      {"give up", "3", "file event handler not exist", 0, 1, false, kAppEventFailed, 0,
       "file event handler not exist", "", {}},
      {"no status header is retried", "", "odd", 0, 1, false, kAppEventWaiting, 1, "odd", std::string(kSubjHigh), {}},
      {"status that is not a number is retried", "ok", "odd", 1, 4, false, kAppEventWaiting, 2, "odd",
       std::string(kSubjLow), {}},
      {"no status after three retries fails", "", "odd", 3, 3, false, kAppEventFailed, 3, "odd", "", {}},
      {"a long reply is cut", "1", long_body, 0, 3, false, kAppEventDone, 0, std::string(254, 'x'), "", {}},
      {"no app listens", std::nullopt, "", 0, 3, false, kAppEventWaiting, 1, "error.event.app_no_resp|1", "", 3000},
      {"no app listens after ten retries", std::nullopt, "", 10, 3, false, kAppEventFailed, 10,
       "error.event.app_no_resp_finally|10", "", {}},
      {"time-out", "1", "", 0, 3, true, kAppEventFailed, 0, "error.event.timeout", "", {}},
  };
  auto d = AppDeps();
  // Shortened because the silent case waits for the whole time-out; the answering apps must still
  // reply within it.
  d.opts.delivery_timeout = [](std::optional<int16_t>) { return std::chrono::milliseconds(300); };
  h_ = std::make_shared<FSEventHandler>(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tarve_app_event");
    std::optional<Responder> app;
    // The responder lives for one case, so the case without a status really has no subscriber on
    // "photos_event".
    if (c.status) app.emplace(nats_->url(), "photos", *c.status, c.body, c.silent);
    AppEvent row;
    row.AppCode = "photos";
    row.EventCode = "code-1";
    row.UFI = PoolMetaUFI("", "/a.jpg");
    row.Inode = 9;
    row.EventType = 1;
    row.MediaType = "image";
    row.Priority = c.priority;
    row.RetryTimes = c.retries;
    row.ResMsg = "before";
    row.Status = kAppEventDone;  // a finished row is delivered again all the same
    int64_t id = Insert(row);
    size_t pubs_before = msgs_->All().size();
    {
      std::lock_guard l(timers_mu_);
      timers_.clear();
    }
    // Adding the row's id gives each case its own time, so the StartTime and FinishTime found
    // later must come from this delivery.
    now_ = 1'800'000'000'000 + id;
    h_->ExecSpreadEvent(ugn_, static_cast<uint64_t>(id));
    auto rows = RowsOf();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, c.want_status);
    EXPECT_EQ(rows[0].RetryTimes, c.want_retries);
    EXPECT_EQ(rows[0].ResMsg, c.want_msg);
    EXPECT_EQ(rows[0].StartTime, now_.load());
    if (c.want_status == kAppEventFailed || c.want_status == kAppEventDone) {
      EXPECT_EQ(rows[0].FinishTime, now_.load());
    }
    auto pubs = msgs_->All();
    if (c.want_pipe.empty()) {
      EXPECT_EQ(pubs.size(), pubs_before);
    } else {
      ASSERT_EQ(pubs.size(), pubs_before + 1);
      EXPECT_EQ(pubs.back().first, c.want_pipe);
    }
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    {
      std::lock_guard l(timers_mu_);
      // The timers are moved out under the lock and run after it is released. A callback that set
      // another timer would lock the same mutex again and hang.
      timers.swap(timers_);
    }
    if (c.want_timer_ms) {
      ASSERT_EQ(timers.size(), 1u);
      EXPECT_EQ(timers[0].first.count(), *c.want_timer_ms);
      EXPECT_EQ(msgs_->All().size(), pubs_before);  // nothing before the clock runs
      timers[0].second();
      ASSERT_EQ(msgs_->All().size(), pubs_before + 1);
      EXPECT_EQ(msgs_->All().back().first, kSubjLow);
    } else {
      EXPECT_TRUE(timers.empty());
    }
    if (app && c.status) {
      auto got = app->Got();
      // Exactly one request per delivery, also when the app stays silent: a retry goes through the
      // queue, not through a second request here.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, "code-1");
      auto body = nlohmann::json::parse(got[0].second);
      EXPECT_EQ(body["ufi"], PoolMetaUFI("", "/a.jpg"));
      EXPECT_EQ(body["inode"], 9);
      EXPECT_EQ(body["action"], 1);
      EXPECT_EQ(body["srcUfi"], "");
      EXPECT_EQ(body["withAvatar"], false);
      EXPECT_EQ(body["ugn"]["namespace"], "main");
    }
  }
  // A row that is gone: nothing is asked.
  Responder app(nats_->url(), "photos", "1", "x");
  h_->ExecSpreadEvent(ugn_, 999999);
  EXPECT_TRUE(app.Got().empty());
}

// Through the pipes: a change queued on the mid pipe reaches the app, whose answer is
// stored; a message that is not valid is dropped.
TEST_F(AppEventsTest, DeliveryThroughTheTaskStream) {
  registry_->regs = {Reg("photos", 1, "image", {}, {}, {}, 2)};
  Responder app(nats_->url(), "photos", "1", "stored");
  auto d = AppDeps();
  // The real message service instead of the recorder, so the queued event travels through the
  // stream and comes back to the handler.
  d.message = Message();
  Start(d);
  // The stream must exist before anything is published to it.
  ASSERT_TRUE(Eventually([&] { return h_->StreamReady(); }));
  (void)Message()->JetStreamPublish(std::string(kSubjMid), "not json");
  h_->NewAppSpreadEvent(Ev(1, "/a.jpg"));
  ASSERT_TRUE(Eventually([&] {
    auto rows = RowsOf();
    return rows.size() == 1 && rows[0].Status == kAppEventDone;
  }));
  EXPECT_EQ(RowsOf()[0].ResMsg, "stored");
  EXPECT_EQ(app.Got().size(), 1u);
}

TEST_F(AppEventsTest, ReloadQueuesUnfinishedRows) {
  auto row = [&](int16_t status, std::optional<int16_t> prio) {
    AppEvent r;
    r.AppCode = "photos";
    r.UFI = "/ufi/pool-meta/syspool/a";
    r.Status = status;
    r.Priority = prio;
    return Insert(r);
  };
  int64_t waiting = row(kAppEventWaiting, 1);
  int64_t delivering = row(kAppEventDelivering, 2);
  row(kAppEventDelivering, 5);  // no pipe of its own: skipped
  row(kAppEventFailed, 1);
  row(kAppEventDone, 1);
  // Reduces the messages to pipe and event id, the two things a reload decides.
  auto ids = [](const std::vector<std::pair<std::string, std::string>>& pubs) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& [s, d] : pubs) out.emplace_back(s, SpreadPipeStruct::FromJSON(d)->spreadEventId);
    return out;
  };

  // Without the stream's word that nothing is pending, waiting rows keep their message.
  auto h = Handler();
  auto spaces = h->ReloadNow();
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(spaces[0].Namespace, "common");
  // The waiting row is left out because its first message may still be in the stream, and queuing
  // it again would deliver it twice. The delivering row has no such message to rely on.
  EXPECT_EQ((ids(msgs_->All())), (std::vector<std::pair<std::string, uint64_t>>{
                                     {std::string(kSubjMid), uint64_t(delivering)}}));

  // With an empty stream, waiting rows are queued too.
  h_.reset();
  // A fresh recorder, so the messages of the first reload are not counted; AppDeps reads msgs_,
  // which is why that is replaced before the call.
  auto msgs = std::make_shared<RecordingMessage>(conn_);
  msgs_ = msgs;
  auto d = AppDeps();
  d.message = msgs;
  Start(d);
  h_->ReloadEvent();  // the delay is 0 here; the queueing runs on a task of its own
  ASSERT_TRUE(Eventually([&] { return msgs->All().size() == 2; }));
  EXPECT_EQ((ids(msgs->All())), (std::vector<std::pair<std::string, uint64_t>>{
                                    {std::string(kSubjHigh), uint64_t(waiting)},
                                    {std::string(kSubjMid), uint64_t(delivering)}}));

  // No user: nothing at all.
  users_->names.clear();
  EXPECT_TRUE(h_->ReloadNow().empty());
}

TEST_F(AppEventsTest, NightlyCleanDeletesOldFinishedRows) {
  const int64_t now = now_.load(), day = 24 * 3600 * 1000;
  // Only StartTime is set, so the age of a row is measured from its start. Eight days is past the
  // limit and six is not.
  auto row = [&](int16_t status, int64_t start) {
    AppEvent r;
    r.AppCode = "photos";
    r.Status = status;
    r.StartTime = start;
    return Insert(r);
  };
  row(kAppEventDone, now - 8 * day);
  row(kAppEventFailed, now - 8 * day);
  int64_t keep1 = row(kAppEventWaiting, now - 8 * day);
  int64_t keep2 = row(kAppEventDelivering, now - 8 * day);
  // Finished but too recent. The two rows before it are old enough but not finished, so a row must
  // be both to be deleted.
  int64_t keep3 = row(kAppEventDone, now - 6 * day);
  auto h = Handler();
  users_->names.clear();
  h->CleanUpOldAppEvents();
  EXPECT_EQ(RowsOf().size(), 5u);  // no user, nothing cleaned
  users_->names = {"alice"};
  h->CleanUpOldAppEvents();
  auto rows = RowsOf();
  std::vector<int64_t> left;
  for (auto& r : rows) left.push_back(r.ID);
  EXPECT_EQ(left, (std::vector<int64_t>{keep1, keep2, keep3}));
}

}  // namespace
}  // namespace tvl::fsevent::testing
