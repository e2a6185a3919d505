/*
 * Runs sample records through their field tables in both directions, with Dump and ToJson for
 * encoding and Parse and Decode for decoding. Item combines all four kinds of table entry; Owner
 * serves it both as embedded base and as nested member, and Extra as the optional embedded record.
 * Error texts are compared in full, so a change of wording or key path in the decoder shows up
 * here.
 */
#include "common/jsonrec/jsonrec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvl::jsonrec {
namespace {

struct Owner {
  std::string User;
  std::string Group;
  static auto JsonFields() { return std::make_tuple(F("username", &Owner::User), O("groupName", &Owner::Group)); }
};
using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// Both keys land at the top level of Item's object, so they must differ from Item's own keys and
// from Owner's.
struct Extra {
  std::string Note;
  int64_t Rank = 0;
  static auto JsonFields() { return std::make_tuple(F("note", &Extra::Note), O("rank", &Extra::Rank)); }
};

struct Item : Owner {
  std::string Name;
  uint8_t Small = 0;
  uint64_t Size = 0;
  bool Hidden = false;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  std::optional<int> Maybe;
  nlohmann::json Raw;
  Owner Inner;
  std::optional<Extra> More;
  // Has no table entry, so encoding skips it and decoding leaves this initial value alone.
  std::string NotInTable = "kept";
  static auto JsonFields() {
    using T = Item;
    // The order here does not decide the order of the output: nlohmann::json sorts object keys,
    // hence "inner" before "maybe" in the expected text.
    return std::make_tuple(E<Owner>(), F("name", &T::Name), O("small", &T::Small), O("size", &T::Size),
                           O("hidden", &T::Hidden), O("tags", &T::Tags), O("counts", &T::Counts),
                           F("maybe", &T::Maybe), O("raw", &T::Raw), F("inner", &T::Inner), EO(&T::More));
  }
};

TEST(JsonRec, EncodingWritesTheTableAndOmitsEmptyOptionalFields) {
  Item empty;
  EXPECT_EQ(Dump(empty), R"({"inner":{"username":""},"maybe":null,"name":"","username":""})")
      << "F fields are always written, O fields only when not empty, EO only when present, "
         "fields outside the table never";

  Item full;
  full.User = "ann";
  full.Group = "home";
  full.Name = "a.jpg";
  full.Small = 7;
  // Needs more than 32 bits, so a narrowed size would be noticed.
  full.Size = 1ull << 40;
  full.Hidden = true;
  full.Tags = {"x"};
  full.Counts = {{"k", 2}};
  full.Maybe = 0;
  full.Raw = {{"a", 1}};
  full.Inner.User = "bob";
  // Rank is 0 and an O field, so it is dropped even though the record around it is present.
  full.More = Extra{"n", 0};
  auto j = ToJson(full);
  EXPECT_EQ(j["username"], "ann") << "an embedded base sits at the top level";
  EXPECT_EQ(j["groupName"], "home");
  EXPECT_EQ(j["size"], 1ull << 40);
  EXPECT_EQ(j["maybe"], 0) << "a present optional is written even when its value is zero";
  EXPECT_EQ(j["inner"], nlohmann::json({{"username", "bob"}}));
  EXPECT_EQ(j["note"], "n") << "an optional embedded record sits at the top level when present";
  EXPECT_FALSE(j.contains("rank"));
}

TEST(JsonRec, DecodingIsLenientAboutMissingKeysAndNull) {
  // A null "name" is skipped before any type check, and "unknown" matches no table entry. "rank"
  // alone is enough to create More, whose Note then stays empty.
  auto v = Parse<Item>(R"({"username":"ann","name":null,"tags":["a","b"],"maybe":3,"rank":2,"unknown":1})");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->User, "ann");
  EXPECT_EQ(v->Name, "");
  EXPECT_EQ(v->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v->Maybe, 3);
  ASSERT_TRUE(v->More.has_value()) << "one key of an optional embedded record creates it";
  EXPECT_EQ(v->More->Rank, 2);
  EXPECT_EQ(v->NotInTable, "kept");

  auto none = Parse<Item>(R"({"name":"x"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->More.has_value());
  EXPECT_FALSE(none->Maybe.has_value());

  auto null = Parse<Item>("null");
  ASSERT_TRUE(null) << "null decodes to the default record";
  EXPECT_EQ(null->Name, "");
}

TEST(JsonRec, BadValuesAreErrorsNamingTheKeyPath) {
  // Each level of Get puts its own key in front of the path: the nested record fails with
  // "username", and the outer field makes it "inner.username". An array at the top has no key, so
  // its message has no path. "rank" appears without a prefix because More's keys sit at the top
  // level.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid JSON: empty input"},
      {"{", "invalid JSON: malformed text"},
      {"[]", "invalid JSON: type must be object, but is array"},
      {R"({"name":5})", "invalid JSON: name: type must be string, but is number"},
      {R"({"inner":{"username":true}})", "invalid JSON: inner.username: type must be string, but is boolean"},
      {R"({"size":-1})", "invalid JSON: size: negative value for an unsigned field"},
      {R"({"size":1.5})", "invalid JSON: size: number is not an integer"},
      {R"({"small":256})", "invalid JSON: small: number out of range"},
      {R"({"small":"1"})", "invalid JSON: small: type must be number, but is string"},
      {R"({"rank":"x"})", "invalid JSON: rank: type must be number, but is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse<Item>(c.text);
    // Stops here on an unexpected success, before error() is read from a result that holds a
    // value.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().msg, c.error);
  }
  // 255 is the maximum of uint8_t, one below the refused 256. 2.0 equals its own whole part, so it
  // passes the check that refuses 1.5.
  auto ok = Parse<Item>(R"({"small":255,"size":2.0})");
  ASSERT_TRUE(ok) << "the largest value and a whole number written with a fraction are accepted";
  EXPECT_EQ(ok->Small, 255);
  EXPECT_EQ(ok->Size, 2u);
}

TEST(JsonRec, RecordsNestInStandardContainers) {
  std::vector<Owner> owners{{"a", ""}, {"b", "g"}};
  nlohmann::json j = owners;
  EXPECT_EQ(j.dump(), R"([{"username":"a"},{"groupName":"g","username":"b"}])");
  auto back = Decode<std::vector<Owner>>(j);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[1].Group, "g");
  // The path names only record keys: the list adds no index, so the message does not tell which
  // element failed.
  auto bad = Decode<std::vector<Owner>>(nlohmann::json::parse(R"([{"username":1}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "invalid JSON: username: type must be string, but is number");
}

}  // namespace
}  // namespace tvl::jsonrec
