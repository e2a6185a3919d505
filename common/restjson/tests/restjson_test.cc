/*
 * Tests the reply envelope, paging and error translation by comparing exact JSON text or field
 * values. The translation tests work on the process-wide localize controller, so entries added by
 * one stay visible to the next. A small fake context stands in for the web layer in the template
 * overloads.
 */
#include "common/restjson/restjson.h"

#include <gtest/gtest.h>

#include <map>

#include "common/localize/localize.h"
#include "common/restjson/edge.h"

namespace tvl::restjson {
namespace {

struct Item {
  int id;
};
void to_json(nlohmann::json& j, const Item& i) { j = {{"id", i.id}}; }
void from_json(const nlohmann::json& j, Item& i) { i.id = j.at("id").get<int>(); }

// nlohmann::json sorts object keys, so the text compared here is in alphabetical order whatever
// order to_json assigns them in.
TEST(ResponseTest, EnvelopeKeepsDataAsNullAndKeysInOrder) {
  EXPECT_EQ(nlohmann::json(ErrorResJson("A00400", "bad")).dump(), R"({"code":"A00400","data":null,"msg":"bad"})");
  EXPECT_EQ(nlohmann::json(OkResJson()).dump(), R"({"code":"A00200","data":null,"msg":"ok"})");
  EXPECT_EQ(nlohmann::json(OkResJson(Item{7})).dump(), R"({"code":"A00200","data":{"id":7},"msg":"ok"})");
  EXPECT_EQ(nlohmann::json(ErrorResJsonWithMsg("磁盘故障")).dump(), R"({"code":"A00500","data":null,"msg":"磁盘故障"})");
  // The way back goes through both from_json functions: the envelope's, then the item's for
  // "data".
  auto back = nlohmann::json::parse(R"({"code":"A00200","data":{"id":3},"msg":"ok"})").get<Response<Item>>();
  ASSERT_TRUE(back.Data.has_value());
  EXPECT_EQ(back.Data->id, 3);
  EXPECT_TRUE(back.IsSuccess());
}

TEST(PagingDataTest, PaginationKeysOnlyWhenAttached) {
  // The nested pagination has its keys written flat beside "total" and "data"; without it both
  // keys are left out, not set to null.
  PagingData<Item> p{Pagination{1, 10}, 42, {{1}, {2}}};
  EXPECT_EQ(nlohmann::json(OkResJson(p)).dump(),
            R"({"code":"A00200","data":{"data":[{"id":1},{"id":2}],"page":1,"pageSize":10,"total":42},"msg":"ok"})");
  PagingData<Item> bare{std::nullopt, 0, {}};
  EXPECT_EQ(nlohmann::json(bare).dump(), R"({"data":[],"total":0})");
  auto back = nlohmann::json::parse(R"({"page":2,"pageSize":5,"total":9,"data":[{"id":4}]})").get<PagingData<Item>>();
  ASSERT_TRUE(back.Pagination.has_value());
  EXPECT_EQ(*back.Pagination, (Pagination{2, 5}));
  EXPECT_EQ(back.Data.size(), 1u);
}

TEST(PaginationTest, QueryValues) {
  using O = std::optional<std::string_view>;
  struct Case {
    O page, size;
    Pagination want;
  };
  // An empty text is a present parameter but no number, so it gives the defaults like a missing
  // one. "2x" is rejected as a whole instead of being read as 2.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {1, 10}}, {"0", std::nullopt, {1, 10}}, {"-3", "0", {1, 0}},
      {"abc", "x", {1, 10}},                 {"4", "-5", {4, -5}},         {"2x", "20", {1, 20}},
      {"", "", {1, 10}},                     {"+7", "25", {7, 25}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewPagination(c.page, c.size), c.want) << c.page.value_or("-") << " " << c.size.value_or("-");
}

// Has just the methods the template constraints ask for. Query dereferences the result of find
// unchecked, so HasQuery must have said yes first. The transparent std::less<> allows look-ups by
// string_view.
struct FakeCtx {
  std::map<std::string, std::string, std::less<>> q;
  std::string lang = "en-US";
  bool HasQuery(std::string_view k) const { return q.contains(k); }
  std::string Query(std::string_view k) const { return q.find(k)->second; }
  const std::string& Language() { return lang; }
};

TEST(PaginationTest, FromContext) {
  FakeCtx c{{{"page", "3"}}};
  EXPECT_EQ(NewPaginationFromContext(c), (Pagination{3, 10}));
}

TEST(ErrorReplyTest, I18nErrorsTranslateEvenWhenWrappedAndOthersKeepTheirText) {
  // The reply helpers read localize::Controller, not `ctl`, so this test relies on NewInstance
  // also installing the new instance there.
  localize::ControllerInstance* ctl = localize::NewInstance();
  ctl->AddEntries("en-US", {{"error.storage.pool_not_exist", "Storage pool %s does not exist"}});
  ctl->AddEntries("zh-CN", {{"error.storage.pool_not_exist", "存储池%s不存在"}});
  const Error shared = I18nError("A00500", "error.storage.pool_not_exist");
  // The argument is attached beneath two wraps. The reply must still find key and argument, and
  // must leave "import" and "start" out of the message.
  Error deep = Wrap(Wrap(WithArgs(shared, "tank"), "import"), "start");
  auto r = ErrorResJsonWithError("en-US", deep);
  EXPECT_EQ(r.Code, "A00500");
  EXPECT_EQ(r.Msg, "Storage pool tank does not exist");
  EXPECT_FALSE(r.Data.has_value());
  EXPECT_EQ(ErrorResJsonWithError("zh-CN", deep).Msg, "存储池tank不存在");

  auto coded = ErrorResJsonWithError("en-US", I18nError("A00401", "error.user.not_login"));
  EXPECT_EQ(coded.Code, "A00401");
  EXPECT_EQ(coded.Msg, "error.user.not_login");  // missing key: the key itself

  // This error has a code but no i18n key, so the reply uses "A00500" and not its "A00400".
  auto plain = ErrorResJsonWithError("en-US", Error("ufi format error", "A00400"));
  EXPECT_EQ(plain.Code, "A00500");
  EXPECT_EQ(plain.Msg, "ufi format error");

  FakeCtx ctx;
  EXPECT_EQ(ErrorResJsonWithError(ctx, deep).Msg, "Storage pool tank does not exist");
}

// Only an envelope whose msg is a catalogue key changes; texts, "ok", other values and
// keys of no catalogue stay as they are.
TEST(ErrorReplyTest, AKeyGivenAsAnEnvelopesMsgBecomesItsText) {
  // Reuses the controller an earlier test may have left and makes one when this test runs alone.
  localize::ControllerInstance* ctl = localize::Controller ? localize::Controller : localize::NewInstance();
  // One language is enough: the key counts as known if any loaded language has it.
  ctl->AddEntries("de-DE", {{"error.fs.share_need_verify", "Bestätigungscode erforderlich"}});
  // Marks its input instead of translating it, which shows that the new message comes from `tr`
  // and not from the catalogue's text.
  auto tr = [](std::string_view key) { return "<" + std::string(key) + ">"; };
  using nlohmann::json;
  const json key_reply = {{"code", "A00500"}, {"data", nullptr}, {"msg", "error.fs.share_need_verify"}};
  struct Case {
    const char* name;
    json value;
    std::optional<json> want;
  } cases[] = {
      {"a key", key_reply, json{{"code", "A00500"}, {"data", nullptr}, {"msg", "<error.fs.share_need_verify>"}}},
      {"a text", json{{"code", "A00500"}, {"data", nullptr}, {"msg", "drm not connected"}}, std::nullopt},
      {"ok", json{{"code", "A00200"}, {"data", 1}, {"msg", "ok"}}, std::nullopt},
      {"a dotted word of no catalogue", json{{"code", "A00500"}, {"msg", "error.no.such_key"}}, std::nullopt},
      {"no envelope", json{{"msg", "error.fs.share_need_verify"}}, std::nullopt},
      {"a msg that is no text", json{{"code", "A00500"}, {"msg", 3}}, std::nullopt},
      {"a list", json::array({key_reply}), std::nullopt},
  };
  // nullopt means the reply goes out unchanged. The list case holds a valid envelope inside an
  // array, and the function does not look into it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithTranslatedMsg(c.value, tr), c.want);
  }
  EXPECT_EQ(NotFoundResJson().Code, "A00404");
  EXPECT_EQ(NotFoundResJson().Msg, "not found");
}

}  // namespace
}  // namespace tvl::restjson
