/*
 * Checks the row conversions on rows built in memory, without a database. One test runs
 * combinations of nullable columns through ToTaskDO, the other compares a complete task type with
 * one written by hand.
 */
#include <gtest/gtest.h>

#include "os/internal/pkg/sysmodel/task_convert.h"

namespace tvl::sysmodel {
namespace {

TEST(ToTaskDO, NullColumnsAndProgressStatus) {
  struct Case {
    std::string name;
    std::optional<nlohmann::json> content, payload, progress;
    bool want_content, want_progress;
  };
  // In the last case the progress is valid JSON, but a bare string cannot be decoded as a record,
  // so the pointer must stay null while the payload 1 still comes through.
  std::vector<Case> cases = {
      {"all NULL", std::nullopt, std::nullopt, std::nullopt, false, false},
      {"all set", nlohmann::json{{"offset", 7}}, nlohmann::json{{"src", "/a"}},
       nlohmann::json{{"id", "u"}, {"current", 3}, {"total", 9}, {"status", "running"}}, true, true},
      {"progress not a record", std::nullopt, nlohmann::json(1), nlohmann::json("garbage"), false, false},
  };
  for (auto& c : cases) {
    TaskEntity row;
    row.ID = 42;
    row.UUID = "u";
    row.TaskType = "copy";
    // Differs from the "running" stored in the progress of the "all set" case, so the check below
    // can tell which status was used.
    row.Status = "paused";
    row.Username = row.GroupName = "alice";
    row.Namespace = "main";
    row.CurrentContent = c.content;
    row.Payload = c.payload;
    row.Progress = c.progress;
    auto t = ToTaskDO(row);
    EXPECT_EQ(t.Id, 42u) << c.name;
    EXPECT_EQ(t.UGN, (osentity::UserGroupNamespace{"alice", "alice", "main"})) << c.name;
    EXPECT_EQ(t.CurrentContent.is_null(), !c.want_content) << c.name;
    EXPECT_EQ(t.Payload, c.payload ? *c.payload : nlohmann::json()) << c.name;
    ASSERT_EQ(t.Progress != nullptr, c.want_progress) << c.name;
    if (t.Progress) {
      auto rec = t.Progress->Snapshot();
      EXPECT_EQ(rec.Status, "paused");  // the row's status wins
      EXPECT_EQ(rec.Current, 3);
    }
  }
}

TEST(ToTaskTypeDO, StoredFieldsOnly) {
  // All ten fields get values other than the row's defaults, which helps a forgotten copy show up
  // in the comparison.
  TaskTypeEntity row;
  row.TaskType = "copy";
  row.TaskName = "复制";
  row.NotifyType = 2;
  row.NotifyTimeInterval = 1500;
  row.NotifyPercentInterval = 0.5;
  row.NotifyRate = true;
  row.RateType = 1;
  row.Limit = 3;
  row.AbilityFlag = 6;
  row.Persistent = true;
  auto t = ToTaskTypeDO(row);
  taskcenter::TaskTypeDO want;
  want.TaskType = "copy";
  want.TaskName = "复制";
  want.NotifyType = 2;
  want.NotifyTimeInterval = 1500;
  want.NotifyPercentInterval = 0.5;
  want.NotifyRate = true;
  want.RateType = 1;
  want.Limit = 3;
  want.AbilityFlag = 6;
  want.Persistent = true;
  EXPECT_EQ(t, want);
}

}  // namespace
}  // namespace tvl::sysmodel
