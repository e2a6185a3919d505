/*
 * Checks the JSON form of task records and task types in both directions: the keys a record is
 * written with, and which texts the parsers accept. Parsing returns a result, so bad input has to
 * come back as an error value and not as an exception. Missing keys are accepted, but a key
 * holding the wrong type is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/task-center/task.h"

namespace tvl::taskcenter {
namespace {

TEST(TaskRecordJson, RoundTripsWithTheSystemKeys) {
  TaskDO t;
  t.Id = 7;
  t.UGN = {"ann", "", "main"};
  t.UUID = "abc";
  t.TaskType = "copy";
  t.TaskTitle = "Copy a";
  t.CurrentContent = nlohmann::json{{"offset", 10}};
  t.Status = kStatusPaused;
  t.StartAt = 5;
  t.ErrMsg = "x";
  nlohmann::json j = t;
  // The empty middle field of the UGN is left out of the object, not written as an empty string.
  EXPECT_EQ(j["ugn"], (nlohmann::json{{"username", "ann"}, {"namespace", "main"}}));
  EXPECT_TRUE(j["payload"].is_null());
  EXPECT_TRUE(j["progress"].is_null());
  // Fields left at their defaults, such as deleted and endAt, must still appear as keys.
  for (const char* k : {"id", "uuid", "taskType", "taskTitle", "currentContent", "status", "deleted", "startAt", "endAt",
                        "errMsg"})
    EXPECT_TRUE(j.contains(k)) << k;
  auto back = ParseTaskDO(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UGN, t.UGN);
  EXPECT_EQ(back->CurrentContent, t.CurrentContent);
  EXPECT_EQ(back->Status, t.Status);
  EXPECT_EQ(back->Id, 7u);
}

TEST(TaskRecordJson, WrongTypesAndNonObjectsAreRefused) {
  // The empty text is not JSON at all, while "[]" and "3" are valid JSON but not objects. The rest
  // each put a wrong type or range in one field, such as a negative id.
  for (const char* bad : {"", "[]", "3", R"({"taskType": 5})", R"({"startAt": "now"})", R"({"ugn": "ann"})",
                          R"({"ugn": {"username": 1}})", R"({"id": -1})", R"({"deleted": "yes"})",
                          R"({"progress": {"total": "x"}})"}) {
    EXPECT_FALSE(ParseTaskDO(bad)) << bad;
  }
  for (const char* bad : {"{", R"({"limit": "10"})", R"({"persistent": 1})", R"({"notifyPercentInterval": "a"})"}) {
    EXPECT_FALSE(ParseTaskTypeDO(bad)) << bad;
  }
  // 100,000 levels (200 KB) in a free-form field: refused before any decoder recurses.
  const std::string deep = R"({"payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto refused = ParseTaskDO(deep);
  ASSERT_FALSE(refused);
  // Checking the message proves the depth limit refused the text, since its brackets are balanced
  // and would otherwise parse.
  EXPECT_EQ(refused.error().msg, "JSON nested too deep");
  auto empty = ParseTaskDO("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->UUID.empty());
  // The integer 1 is accepted for a floating-point field, unlike the string "a" above.
  auto type = ParseTaskTypeDO(R"({"taskType":"t","limit":3,"notifyPercentInterval":1})");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->Limit, 3);
  EXPECT_DOUBLE_EQ(type->NotifyPercentInterval, 1.0);
}

}  // namespace
}  // namespace tvl::taskcenter
