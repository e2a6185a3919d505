// The file-event handlers and the clean-up of the short-video app against a real
// PostgreSQL behind PgBouncer (through the SDK's space transactions), a stand-in of the
// OS service's codec route and a stand-in of the core's existence check, which answer
// what the real services give only on demand (a probe failure, no answer at all).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/clipfeed/consumer/cleaner.h"
#include "apps/clipfeed/consumer/consumer.h"
#include "apps/clipfeed/model/model.h"
#include "apps/clipfeed/testing/space.h"
#include "apps/clipfeed/video/video.h"
#include "common/db/crud.h"
#include "common/db/db.h"
#include "common/db/testing/pg_env.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"

namespace tvl::clipfeed::consumer {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using sdk::ability::ConsumeResult;

constexpr char kRoot[] = "/ufi/pool-raw/syspool/";
constexpr char kProbeFailure[] = "视频解析失败";
std::string U(const std::string& name) { return kRoot + name; }

// The probe's duration by file name; a file without one cannot be probed.
const std::map<std::string, std::string>& Durations() {
  // "renamed.mp4" lasts as long as "short.mp4", so after a move it is the stored name, not the
  // duration, that tells a kept row from a newly probed one. "exact.mp4" and "long.mp4" sit on
  // either side of the 300 second limit.
  static const std::map<std::string, std::string> d{{"short.mp4", "12.500000"}, {"exact.mp4", "300.000000"},
                                                    {"long.mp4", "300.500000"}, {"odd.mp4", "N/A"},
                                                    {"renamed.mp4", "12.500000"}, {"long2.mp4", "600.000000"}};
  return d;
}

class ClipfeedConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::SharedPool();
    // A fatal failure in SetUp makes GoogleTest skip the case's body, so the cases may use the
    // members set below without checking them.
    ASSERT_NE(pool_, nullptr) << db::testing::SharedPgError();

    // A probe failure still travels as HTTP 200; only the code and msg inside the envelope tell it
    // from a success.
    os_.app().GET("/os/codec/ffmpeg/info", [](web::Context& c) {
      auto it = Durations().find(model::NameOfUFI(c.Query("ufi")));
      if (it == Durations().end()) {
        c.JSON(200, json{{"code", "A00500"}, {"msg", kProbeFailure}, {"data", nullptr}});
        return;
      }
      // The duration is sent as text and reaches the row as the same text, which is why the cases
      // expect "12.500000" and not 12.5.
      c.JSON(200, json{{"code", "A00200"},
                       {"msg", "ok"},
                       {"data", {{"format", {{"duration", it->second}, {"size", "1024"}, {"bit_rate", "680000"}}}}}});
    });
    core_.app().GET("/tvl/v2/app/fs/exists", [this](web::Context& c) { Exists(c); });
    ASSERT_TRUE(os_.Start());
    ASSERT_TRUE(core_.Start());
    env_.Set("TVL_CORE_HTTP_LISTEN", core_.Address());
    sdk::restclient::ClientSettings s;
    s.deadline = 20s;
    // The sleep hook returns at once, so pauses the client takes through it cost the cases no
    // time.
    s.sleep = [](std::chrono::milliseconds) {};
    sdk::restclient::InitHttpClient(s);

    ability_ = std::make_shared<sdk::Ability>();
    // FS is given the address of code_, so code_ has to outlive it; being declared before ability_
    // and consumer_, it is destroyed after them.
    ability_->fs = std::make_shared<sdk::ability::FS>(sdk::ability::FS{&code_, pool_});
    ability_->ffmpeg = std::make_shared<sdk::ability::FFmpeg>("http://" + os_.Address() + "/os/codec");
    consumer_ = std::make_shared<Consumer>(ability_);
  }

  // A fresh space with the app's tables.
  dto::UserGroupNamespace Space() {
    auto ugn = testing::FreshSpace(*pool_, "cfc");
    EXPECT_TRUE(ugn) << ugn.error().msg;
    // After a failed set-up the case goes on with an empty space, already marked as failed by the
    // EXPECT above.
    return ugn.value_or(dto::UserGroupNamespace{});
  }

  // The core's answer: false for the names in `gone_`, the answers of `odd_` as given,
  // true for the rest; held while `hold_` is set.
  void Exists(web::Context& c) {
    const std::string name = model::NameOfUFI(c.Query("ufi"));
    {
      // The answer is written under the lock too, so questions are answered one at a time; only
      // the wait below gives the mutex up.
      std::unique_lock lock(mu_);
      // Counted before the wait, so that a case can see a question that has arrived but is still
      // held.
      ++asked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      // Looked up before `gone_`: a name in both gets its odd answer and not a plain false.
      if (auto it = odd_.find(name); it != odd_.end()) {
        c.Data(200, it->second.first, it->second.second);
        return;
      }
      c.JSON(200, json{{"code", "A00200"}, {"msg", "ok"}, {"data", gone_.count(name) == 0}});
    }
  }

  // Calls the handler that belongs to the action; anything other than an addition or a move is
  // treated as a deletion. `src` matters only for a move.
  ConsumeResult Event(const dto::UserGroupNamespace& ugn, int action, const std::string& src, const std::string& ufi) {
    dto::FileEvent ev;
    ev.UGN = ugn;
    ev.Action = action;
    ev.SrcUFI = src;
    ev.UFI = ufi;
    switch (action) {
      case dto::kFileAdded: return consumer_->VideoUpload(ev);
      case dto::kFileMoved: return consumer_->VideoUFIUpdate(ev);
      default: return consumer_->VideoDelete(ev);
    }
  }

  static std::string Schema(dto::UserGroupNamespace u) { return u.SchemaName(); }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Rows come back in id order, which is the order of insertion here, so cases may compare whole
  // lists.
  template <class T>
  std::vector<T> All(dto::UserGroupNamespace ugn, const db::Table<T>& t) {
    auto rows = testing::AllRows(*pool_, ugn.SchemaName(), t);
    EXPECT_TRUE(rows) << rows.error().msg;
    return rows.value_or(std::vector<T>{});
  }

  // Only the UFI of the video is filled in. No case makes the type first, so binding has to work
  // with a name that is new to the space.
  void Bind(dto::UserGroupNamespace ugn, const std::string& ufi, const std::string& type) {
    model::ClipFeed v;
    v.UFI = ufi;
    auto st = pool_->Tx(ugn.SchemaName(), [&](db::Handle& h) { return video::VideoEntity{h, v}.BindType(type); });
    ASSERT_TRUE(st) << st.error().msg;
  }

  std::string code_ = "clipfeed";
  std::shared_ptr<db::PgPool> pool_;
  // What the core's stand-in answers; declared before it, so they outlive its server.
  std::mutex mu_;
  // Signals both ways: the server announces a new question to the case, and the case announces the
  // release of `hold_` to the server.
  std::condition_variable changed_;
  int asked_ = 0;
  bool hold_ = false;
  std::set<std::string> gone_;
  std::map<std::string, std::pair<std::string, std::string>> odd_;  // name -> content type, body
  sdk::testing::StandIn os_, core_;
  sdk::testing::ScopedEnvironment env_;
  std::shared_ptr<sdk::Ability> ability_;
  std::shared_ptr<Consumer> consumer_;

};

// Each case runs in a space of its own: index and bind the given videos, send one event, then
// compare the answer, the rows and the number of bindings.
TEST_F(ClipfeedConsumer, FileEventsKeepTheIndex) {
  using Row = std::tuple<std::string, std::string, std::string>;  // ufi, name, duration
  struct Case {
    const char* name;
    std::vector<std::string> indexed;  // indexed (and bound to a type) before the event
    int action;
    std::string src, ufi;
    ConsumeResult want;
    std::vector<Row> rows;
    size_t bindings;
  } cases[] = {
      {"a short video is indexed", {}, dto::kFileAdded, "", U("short.mp4"), {1, "ok"},
       {{U("short.mp4"), "short.mp4", "12.500000"}}, 0},
      {"a repeated event adds nothing", {"short.mp4"}, dto::kFileAdded, "", U("short.mp4"), {1, "ok"},
       {{U("short.mp4"), "short.mp4", "12.500000"}}, 1},
      {"300.0 s is indexed", {}, dto::kFileAdded, "", U("exact.mp4"), {1, "ok"},
       {{U("exact.mp4"), "exact.mp4", "300.000000"}}, 0},
      {"300.5 s is skipped", {}, dto::kFileAdded, "", U("long.mp4"), {1, "skip"}, {}, 0},
      {"a duration that is no number counts as 0", {}, dto::kFileAdded, "", U("odd.mp4"), {1, "ok"},
       {{U("odd.mp4"), "odd.mp4", "N/A"}}, 0},
      {"a file that cannot be probed", {}, dto::kFileAdded, "", U("broken.mp4"), {3, kProbeFailure}, {}, 0},
      {"a moved video keeps its row, name and bindings", {"short.mp4"}, dto::kFileMoved, U("short.mp4"),
       U("dir/renamed.mp4"), {1, "ok"}, {{U("dir/renamed.mp4"), "short.mp4", "12.500000"}}, 1},
      {"a moved unindexed video is indexed", {}, dto::kFileMoved, U("elsewhere.mp4"), U("dir/renamed.mp4"),
       {1, "ok"}, {{U("dir/renamed.mp4"), "renamed.mp4", "12.500000"}}, 0},
      {"a moved unindexed long video is skipped", {}, dto::kFileMoved, U("elsewhere.mp4"), U("long2.mp4"),
       {1, "skip"}, {}, 0},
      {"a deletion removes the row and its bindings", {"short.mp4", "exact.mp4"}, dto::kFileRemoved, "",
       U("short.mp4"), {1, "ok"}, {{U("exact.mp4"), "exact.mp4", "300.000000"}}, 1},
      {"a deletion of an unindexed ufi", {}, dto::kFileRemoved, "", U("none.mp4"), {1, "ok"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ugn = Space();
    for (const auto& name : c.indexed) {
      // The preparation uses the upload handler itself, so a name listed in `indexed` needs a
      // duration of at most 300 in Durations().
      ASSERT_EQ(Event(ugn, dto::kFileAdded, "", U(name)).text, "ok");
      Bind(ugn, U(name), "trip");
    }
    auto got = Event(ugn, c.action, c.src, c.ufi);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.text, c.want.text);
    std::vector<Row> rows;
    for (const auto& r : All(ugn, model::ClipFeed::Def())) rows.emplace_back(r.UFI, r.Name, r.Duration);
    EXPECT_EQ(rows, c.rows);
    auto binds = All(ugn, model::ClipFeedTypeBind::Def());
    EXPECT_EQ(binds.size(), c.bindings);
    for (const auto& b : binds) {
      bool named = false;
      // The count alone would miss a binding left under the old UFI after a move, or one that
      // outlived its deleted video; each binding must name a row that is still there.
      for (const auto& r : rows) named = named || std::get<0>(r) == b.UFI;
      EXPECT_TRUE(named) << b.UFI << " binds a video that is not indexed";
    }
  }
}

// Covers the three statuses' failing side: a missing probe and a failed insert answer 3, a failed
// deletion answers 2.
TEST_F(ClipfeedConsumer, FailuresAnswerTheirStatus) {
  const auto ugn = Space();
  // No probe attached yet.
  {
    auto bare = std::make_shared<sdk::Ability>();
    // The database is reachable here, so the answer can only come from the missing probe.
    bare->fs = ability_->fs;
    Consumer early(bare);
    // Filled by position, so the values must follow the order of FileEvent's members.
    dto::FileEvent ev{ugn, "", U("short.mp4"), 0, dto::kFileAdded, false};
    EXPECT_EQ(early.VideoUpload(ev).status, 3);
    EXPECT_EQ(early.VideoUpload(ev).text, kNotEnabled);
  }
  // A space whose schema does not exist: the insert fails for good, the deletion is
  // tried again later.
  const dto::UserGroupNamespace absent{"cfnobody", "cfnobody", "main"};
  // "short.mp4" can be probed, so the upload gets as far as the insert and its error text comes
  // from the database.
  auto add = Event(absent, dto::kFileAdded, "", U("short.mp4"));
  EXPECT_EQ(add.status, 3);
  EXPECT_NE(add.text.find("does not exist"), std::string::npos) << add.text;
  auto del = Event(absent, dto::kFileRemoved, "", U("short.mp4"));
  EXPECT_EQ(del.status, 2);
  EXPECT_FALSE(del.text.empty());
  // A space the validator refuses names no schema.
  const dto::UserGroupNamespace bad{"x\"; drop", "x", "main"};
  // The quote in the user name would end a quoted identifier. The same statuses come back as for a
  // failed insert and a failed deletion.
  EXPECT_EQ(Event(bad, dto::kFileAdded, "", U("short.mp4")).status, 3);
  EXPECT_EQ(Event(bad, dto::kFileRemoved, "", U("short.mp4")).status, 2);
  EXPECT_TRUE(All(ugn, model::ClipFeed::Def()).empty());
}

// Of 45 rows, the 15 whose number divides by 3 have no file. Numbers 9, 12 and 15 get answers that
// are not a plain false and stay, so 12 rows go and 33 remain.
TEST_F(ClipfeedConsumer, CleanupRemovesExactlyTheRowsOfMissingFiles) {
  const auto ugn = Space(), other = Space();
  std::vector<std::string> kept;
  for (int i = 0; i < 45; ++i) {
    const std::string name = "v" + std::to_string(i) + ".mp4";
    model::ClipFeed v;
    v.UFI = U(name);
    v.Name = name;
    ASSERT_TRUE(pool_->Tx(Schema(ugn), [&](db::Handle& h) { return video::VideoEntity{h, v}.Add(); }));
    // The same UFIs go into a second space, so a clean-up that reached beyond its own space would
    // show there.
    ASSERT_TRUE(pool_->Tx(Schema(other), [&](db::Handle& h) { return video::VideoEntity{h, v}.Add(); }));
    // Every second video is bound, which puts bindings on removed rows (0, 6) as well as on kept
    // ones (2, 4).
    if (i % 2 == 0) Bind(ugn, U(name), "trip");
    const bool missing = i % 3 == 0;
    if (missing) gone_.insert(name);
    // Missing files the core does not answer for plainly stay.
    if (i == 9) odd_[name] = {"application/json", R"({"code":"A00500","data":null,"msg":"error.fs.path_not_exist"})"};
    // The body alone reads as false, but it is plain text and no envelope, so it must not count as
    // a missing file.
    if (i == 12) odd_[name] = {"text/plain", "false"};
    if (i == 15) odd_[name] = {"application/json", R"({"code":"A00200","data":null,"msg":"ok"})"};
    if (!missing || i == 9 || i == 12 || i == 15) kept.push_back(U(name));
  }
  Cleaner cleaner(ability_->fs, consumer_);
  ASSERT_TRUE(cleaner.Cleanup(ugn));
  std::vector<std::string> rows;
  for (const auto& r : All(ugn, model::ClipFeed::Def())) rows.push_back(r.UFI);
  // `kept` was filled in insertion order, so this checks the order along with the contents.
  EXPECT_EQ(rows, kept);
  EXPECT_EQ(Asked(), 45) << "every row asked about once";
  for (const auto& b : All(ugn, model::ClipFeedTypeBind::Def()))
    EXPECT_NE(std::find(kept.begin(), kept.end(), b.UFI), kept.end()) << b.UFI;
  EXPECT_EQ(All(other, model::ClipFeed::Def()).size(), 45u) << "another space is untouched";

  // While the core does not answer at all, every row stays.
  core_.Stop();
  // A question without an answer must not be taken for a missing file, or an outage of the core
  // would empty the index.
  ASSERT_TRUE(cleaner.Cleanup(other));
  EXPECT_EQ(All(other, model::ClipFeed::Def()).size(), 45u);
}

// Holds the first clean-up inside its question to the core, so that the second call surely
// overlaps it.
TEST_F(ClipfeedConsumer, ASecondCleanupOfTheSpaceReturnsAtOnce) {
  const auto ugn = Space(), other = Space();
  for (const auto& space : {ugn, other}) {
    ASSERT_EQ(Event(space, dto::kFileAdded, "", U("short.mp4")).text, "ok");
  }
  gone_.insert("short.mp4");
  Cleaner cleaner(ability_->fs, consumer_);
  {
    std::lock_guard lock(mu_);
    // Set before the thread starts; otherwise the first question could be answered before the case
    // looks.
    hold_ = true;
  }
  std::thread first([&] { EXPECT_TRUE(cleaner.Cleanup(ugn)); });
  bool held = false;
  {
    std::unique_lock lock(mu_);
    // The space has one row, so one question is the first clean-up's whole work. The time limit
    // lets the case fail instead of hanging.
    held = changed_.wait_for(lock, 60s, [&] { return asked_ == 1; });
  }
  // The first is held at its first question; the second asks nothing and returns.
  if (held) {
    // Had this call asked the core, its question would have been held as well and counted in
    // `asked_`.
    EXPECT_TRUE(cleaner.Cleanup(ugn));
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(asked_, 1);
    // Released even when the first question never came, so that the join below can finish.
    hold_ = false;
    changed_.notify_all();
  }
  first.join();
  // Asserted only after the join: an early return with a joinable std::thread would end the whole
  // process.
  ASSERT_TRUE(held) << "the first clean-up never asked the core";
  EXPECT_TRUE(All(ugn, model::ClipFeed::Def()).empty());
  // Once it has ended, the space can be cleaned again; another space was never held.
  EXPECT_TRUE(cleaner.Cleanup(ugn));
  // This space still has its row, so the call has real work to do and shows that the cleaner
  // serves other spaces too.
  EXPECT_TRUE(cleaner.Cleanup(other));
  EXPECT_TRUE(All(other, model::ClipFeed::Def()).empty());
}

}  // namespace
}  // namespace tvl::clipfeed::consumer
