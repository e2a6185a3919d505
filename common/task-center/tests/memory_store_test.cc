// The in-memory store's claim: the same contract as the OS service's store, so that
// the client's tests on it mean something for the real one.
#include "common/task-center/testing/claim_race.h"
#include "common/task-center/testing/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tvl::taskcenter {
namespace {

using testing::MemoryStore;

TaskDO Waiting(MemoryStore& store, const std::string& uuid) {
  TaskDO t;
  t.UGN = {"ann", "ann", "main"};
  t.UUID = uuid;
  t.TaskType = "copy";
  t.Status = kStatusWaiting;
  EXPECT_TRUE(store.SaveTask(t));
  return t;
}

TEST(MemoryStoreClaim, AWaitingTaskIsWonOnceWithItsClaimedState) {
  MemoryStore store;
  Waiting(store, "u-1");
  auto listed = store.ExtractTasksByType("copy", kStatusWaiting, 1).at(0);
  listed.Status = kStatusProcessing;
  listed.StartAt = 42;
  listed.CurrentContent = nlohmann::json{{"at", 1}};
  EXPECT_EQ(store.ClaimTask(listed), true);
  auto row = store.Get("u-1");
  EXPECT_EQ(row->Status, kStatusProcessing);
  EXPECT_EQ(row->StartAt, 42);
  EXPECT_EQ(row->CurrentContent, (nlohmann::json{{"at", 1}}));
  // The same listing claimed again, by this worker or another: lost, row unchanged.
  listed.StartAt = 99;
  EXPECT_EQ(store.ClaimTask(listed), false);
  EXPECT_EQ(store.Get("u-1")->StartAt, 42);
}

TEST(MemoryStoreClaim, ATaskNoLongerWaitingOrNotTheListedOneIsLost) {
  struct Case {
    const char* name;
    std::string status;                  // what became of the row after the listing
    std::function<void(TaskDO&)> forge;  // how the claimed task differs from the row
  } cases[] = {
      {"cancelled", kStatusCancel, nullptr},
      {"paused", kStatusPaused, nullptr},
      {"claimed elsewhere", kStatusProcessing, nullptr},
      {"finished", kStatusSuccess, nullptr},
      {"another row's id", kStatusWaiting, [](TaskDO& t) { t.Id += 100; }},
      {"another uuid", kStatusWaiting, [](TaskDO& t) { t.UUID = "other"; }},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    Waiting(store, "u-1");
    auto listed = store.ExtractTasksByType("copy", kStatusWaiting, 1).at(0);
    store.SetStatus("u-1", c.status);
    if (c.forge) c.forge(listed);
    listed.Status = kStatusProcessing;
    EXPECT_EQ(store.ClaimTask(listed), false) << c.name;
    EXPECT_EQ(store.Get("u-1")->Status, c.status) << c.name;
  }
  MemoryStore store;
  store.FailUpdates(true);
  auto t = Waiting(store, "u-2");
  EXPECT_FALSE(store.ClaimTask(t).has_value());
  EXPECT_EQ(store.Get("u-2")->Status, kStatusWaiting);
}

TEST(MemoryStoreClaim, OfManySimultaneousClaimsExactlyOneWins) {
  MemoryStore store;
  Waiting(store, "u-1");
  auto listed = store.ExtractTasksByType("copy", kStatusWaiting, 1).at(0);
  auto race = testing::RaceClaims(8, [&] { return store.ClaimTask(listed); });
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.lost, 7);
  EXPECT_EQ(store.claim_calls(), 8);
}

}  // namespace
}  // namespace tvl::taskcenter
