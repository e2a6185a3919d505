/*
 * Pins the JSON form of the envelope and the paging records, in both directions. Expected values
 * are parsed from literals, so key order and spacing do not count, but a missing or extra key
 * does. The query tests run the paging reader on a plain map in place of a web context.
 */
#include <gtest/gtest.h>

#include <map>

#include "sdk/restjson/restjson.h"

namespace tvl::sdk::restjson {
namespace {

using json = nlohmann::json;

// Offers just the two calls NewPaginationFromContext requires of a context. std::less<> lets the
// map be searched with a string_view without building a string.
struct FakeQuery {
  std::map<std::string, std::string, std::less<>> q;
  bool HasQuery(std::string_view k) const { return q.find(k) != q.end(); }
  std::string Query(std::string_view k, std::string_view def = "") const {
    auto it = q.find(k);
    return it == q.end() ? std::string(def) : it->second;
  }
};

TEST(SdkRestjson, EnvelopeKeepsEveryKey) {
  EXPECT_EQ(json(Response<int>{"A00200", 7, "ok"}), json::parse(R"({"code":"A00200","data":7,"msg":"ok"})"));
  EXPECT_EQ(json(ErrorResJsonWithMsg("no icon")), json::parse(R"({"code":"A00500","data":null,"msg":"no icon"})"));
  EXPECT_EQ(json(ErrorResJson("A00600", "")), json::parse(R"({"code":"A00600","data":null,"msg":""})"));
  EXPECT_EQ(json(OkResJson(json{{"n", 1}})), json::parse(R"({"code":"A00200","data":{"n":1},"msg":"ok"})"));
}

TEST(SdkRestjson, EnvelopeDecoding) {
  auto r = json::parse(R"({"code":"A00200","data":{"a":1},"msg":"ok"})").get<Response<>>();
  EXPECT_TRUE(r.IsSuccess());
  EXPECT_EQ(r.Data, json({{"a", 1}}));
  // A null "data" decodes to no value, even where T is int and null could not be converted.
  auto none = json::parse(R"({"code":"A00200","data":null,"msg":"ok"})").get<Response<int>>();
  EXPECT_FALSE(none.Data.has_value());
  auto missing = json::parse(R"({"msg":"x"})").get<Response<int>>();
  EXPECT_EQ(missing.Code, "");
  // An envelope without a code is no success, because the empty code differs from "A00200".
  EXPECT_FALSE(missing.IsSuccess());
  // Data of another type, a code that is no text, or no object at all do not decode.
  for (const char* bad : {R"({"code":"A00200","data":"seven","msg":"ok"})", R"({"code":200,"data":1,"msg":"ok"})",
                          R"([1,2])", R"("text")"}) {
    EXPECT_THROW(json::parse(bad).get<Response<int>>(), json::exception) << bad;
  }
}

TEST(SdkRestjson, PagingDataHasThePaginationAtTheTop) {
  PagingData p{{2, 50}, 123, json::array({1, 2})};
  EXPECT_EQ(json(p), json::parse(R"({"page":2,"pageSize":50,"total":123,"data":[1,2]})"));
  EXPECT_EQ(json(p).get<PagingData>(), p);
}

// Only the page is corrected: -3 and 0 become 1, while page sizes 100000, 0 and -5 pass through.
// Text that is no number gives 1 and 10.
TEST(SdkRestjson, PaginationFromTheQuery) {
  struct Case {
    std::map<std::string, std::string, std::less<>> q;
    Pagination want;
  } cases[] = {
      {{}, {1, 10}},
      {{{"page", "-3"}}, {1, 10}},
      {{{"page", "0"}, {"pageSize", "100000"}}, {1, 100000}},
      {{{"page", "4"}, {"pageSize", "25"}}, {4, 25}},
      {{{"page", "x"}, {"pageSize", "y"}}, {1, 10}},
      {{{"pageSize", "0"}}, {1, 0}},
      {{{"pageSize", "-5"}}, {1, -5}},
  };
  for (const auto& c : cases) {
    auto got = NewPaginationFromContext(FakeQuery{c.q});
    EXPECT_EQ(got, c.want) << json(c.q).dump();
  }
}

}  // namespace
}  // namespace tvl::sdk::restjson
