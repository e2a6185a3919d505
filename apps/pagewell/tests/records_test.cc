// The contact records' JSON forms, their conversions to the stored row and back, and
// the merge of a contact sent again, as tables of cases.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "apps/pagewell/records.h"

namespace tvl::pagewell {
namespace {

using json = nlohmann::json;

// A contact with every sub-record (and one absent list, one empty list).
const char* kFull = R"({
  "id": 7, "createdAt": 1700000000000, "updatedAt": 1700000000001, "contactId": "c-1",
  "isStarred": true, "photo": "cGhvdG8=", "displayName": "张三",
  "structureName": {"first": "三", "last": "张", "middle": "m", "prefix": "p", "suffix": "s", "nickname": "n",
                    "firstPhonetic": "san", "lastPhonetic": "zhang", "middlePhonetic": "mp"},
  "accounts": [{"rawId": "r1", "type": "com.google", "name": "z@example.com", "mimeTypes": ["a/b", "c/d"]}],
  "phones": [{"number": "+86 138", "normalizedNumber": "+86138", "label": "mobile", "customLabel": "", "isPrimary": true}],
  "emails": [{"address": "z@example.com", "label": "home", "customLabel": "x", "isPrimary": "1"}],
  "addresses": [{"address": "a", "label": "l", "customLabel": "c", "street": "s", "pobox": "p", "neighborhood": "n",
                 "city": "c", "state": "st", "postalCode": "100000", "country": "CN", "isoCountry": "cn",
                 "subAdminArea": "sa", "subLocality": "sl"}],
  "organizations": [{"company": "co", "title": "t", "department": "d", "jobDescription": "j", "symbol": "s",
                     "phoneticName": "p", "officeLocation": "o"}],
  "websites": [{"url": "https://example.com", "label": "l", "customLabel": "c"}],
  "socialMedias": [{"userName": "u", "label": "l", "customLabel": "c"}],
  "events": [{"year": "1990", "month": "1", "day": "2", "label": "birthday", "customLabel": ""}],
  "notes": [],
  "groups": null
})";

// The sample goes through DTO, stored row and back, and each stage is compared with the same text
// parsed directly. Whole-object equality catches both a dropped or renamed key and an extra one,
// so a new DTO field that is encoded must also be added to kFull.
TEST(PagewellRecords, EveryFieldRoundTripsThroughTheDtoAndTheStoredRow) {
  const json want = json::parse(kFull);
  auto dto = jsonrec::Parse<PageWellDTO>(kFull);
  ASSERT_TRUE(dto) << dto.error().msg;
  EXPECT_EQ(jsonrec::ToJson(*dto), want) << "absent lists encode as null, empty ones as []";

  PagewellStruct row = ParseToStruct(*dto);
  EXPECT_EQ(row.Type, "") << "the type and the device are the sync's to set";
  // Compared after parsing, so key order and spacing in the column text do not matter.
  EXPECT_EQ(json::parse(row.Phones), want["phones"]);
  // An absent list is stored as the text null and an empty one as []. The raw text is checked
  // because the return conversion needs this difference to give back null for groups and [] for
  // notes.
  EXPECT_EQ(row.Groups, "null");
  EXPECT_EQ(row.Notes, "[]");
  EXPECT_EQ(jsonrec::ToJson(ConvertToDTO(row)), want);

  // The row's own JSON form carries the structured columns as JSON strings.
  json stored = RowJson(row);
  // Fatal because get<std::string>() below throws on a value that is not a string.
  ASSERT_TRUE(stored["phones"].is_string());
  EXPECT_EQ(json::parse(stored["phones"].get<std::string>()), want["phones"]);
  EXPECT_EQ(stored["type"], "");
  EXPECT_EQ(stored["deviceId"], "");

  // A column that does not decode leaves its field empty and fails nothing.
  row.Phones = "not json";
  // Valid JSON of the wrong shape, an array where an object is expected; the phones text above
  // does not parse at all. Both kinds of bad column are tolerated.
  row.StructureName = "[1]";
  PageWellDTO back = ConvertToDTO(row);
  EXPECT_FALSE(back.Phones.has_value());
  // The structure name is not optional, so it falls back to a default-constructed value, where the
  // phones become nullopt.
  EXPECT_EQ(back.StructureName, StructName{});
  EXPECT_EQ(back.DisplayName, "张三");
}

TEST(PagewellRecords, BodiesThatDoNotDecode) {
  // One bad field in one contact rejects the whole body. The two isPrimary cases are mirror
  // images: an email's flag must be text and a phone's a boolean, with no conversion between them.
  // An id of -1 is refused, not wrapped into a huge unsigned number.
  const char* bad[] = {
      R"([{"emails": [{"address": "a", "isPrimary": true}]}])",  // the email's flag is text
      R"({"displayName": "a"})",                                // an object, not a list
      R"([{"phones": [{"isPrimary": "yes"}]}])",                // the phone's flag is a boolean
      R"([{"id": -1}])",
      R"([{"structureName": []}])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(jsonrec::Parse<PageWell>(text));
  }
  // Unknown keys are ignored, and an empty object decodes to a contact with default values, so
  // both elements count. Dropping contacts without a name is left to the sync.
  auto ok = jsonrec::Parse<PageWell>(R"([{"displayName": "a", "unknown": 1}, {}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
}

// The merged values as JSON, the structured columns decoded.
json MergedJson(const PagewellStruct& m) {
  // With exceptions off, a column that does not parse becomes a discarded value, which shows up as
  // a failed comparison instead of ending the test with a throw.
  auto col = [](const std::string& text) { return json::parse(text, nullptr, false); };
  return {{"isStarred", m.IsStarred},
          {"photo", m.Photo},
          {"displayName", m.DisplayName},
          {"structureName", col(m.StructureName)},
          {"accounts", col(m.Accounts_)},
          {"phones", col(m.Phones)},
          {"emails", col(m.Emails)},
          {"notes", col(m.Notes)},
          {"groups", col(m.Groups)}};
}

// The std::string(n, ch) constructor repeats one byte only, and 张 takes three in UTF-8.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed decode is recorded
// and an empty contact stands in, which avoids dereferencing an error.
PagewellStruct Row(const json& contact) {
  auto d = jsonrec::Decode<PageWellDTO>(contact);
  EXPECT_TRUE(d) << contact.dump();
  return ParseToStruct(d ? *d : PageWellDTO{});
}

// Each case merges an incoming contact into a stored one; no result means unchanged. A different
// star or display name alone does not count as a change, but both are written once something else
// differs, which is why the long-name cases also add a photo. List entries are matched against the
// stored ones, not each other: stored "old" with incoming "n", "n" gives all three. Accounts are
// keyed by rawId: stored r2, r1 with incoming r2, r0 gives r0, r1 and the new r2.
TEST(PagewellRecords, MergeOfAContactSentAgain) {
  const json a = {{"number", "1"}}, b = {{"number", "2"}}, c = {{"number", "3"}};
  // The merged column spells out every key of a phone, so the expected values need the defaults
  // that the short inputs leave out.
  const json a_full = {{"number", "1"}, {"normalizedNumber", ""}, {"label", ""}, {"customLabel", ""}, {"isPrimary", false}};
  const json b_full = {{"number", "2"}, {"normalizedNumber", ""}, {"label", ""}, {"customLabel", ""}, {"isPrimary", false}};
  const json c_full = {{"number", "3"}, {"normalizedNumber", ""}, {"label", ""}, {"customLabel", ""}, {"isPrimary", false}};
  auto acct = [](const char* raw, const char* name) {
    // An absent list is encoded as null, so this one literal serves as input and as expected
    // output.
    return json{{"rawId", raw}, {"type", "t"}, {"name", name}, {"mimeTypes", nullptr}};
  };
  auto note = [](const char* n) { return json{{"note", n}}; };
  struct Case {
    const char* name;
    json stored, incoming;
    bool changed;
    // Not read when changed is false, hence the nullptr there. For the long Chinese name, 100
    // characters take 300 bytes and the 255-byte limit holds 255 / 3 = 85 of them.
    json want;  // the merged values the case checks
  } cases[] = {
      {"a new phone is appended after the stored ones",
       {{"displayName", "x"}, {"phones", {a, b}}}, {{"displayName", "x"}, {"phones", {c}}}, true,
       {{"phones", {a_full, b_full, c_full}}}},
      {"a phone removed on the phone stays stored",
       {{"displayName", "x"}, {"phones", {a, b}}}, {{"displayName", "x"}, {"phones", {b}}}, true,
       {{"phones", {a_full, b_full}}}},
      {"the same phones in another order are a change that adds nothing",
       {{"displayName", "x"}, {"phones", {a, b}}}, {{"displayName", "x"}, {"phones", {b, a}}}, true,
       {{"phones", {a_full, b_full}}}},
      {"two equal new notes are both appended",
       {{"displayName", "x"}, {"notes", {note("old")}}}, {{"displayName", "x"}, {"notes", {note("n"), note("n")}}},
       true, {{"notes", {note("old"), note("n"), note("n")}}}},
      {"a list new on both sides stays absent",
       {{"displayName", "x"}, {"phones", {a}}}, {{"displayName", "x"}, {"phones", {b}}}, true,
       {{"groups", nullptr}}},
      {"accounts are replaced by rawId and sorted by it",
       {{"displayName", "x"}, {"accounts", {acct("r2", "old"), acct("r1", "one")}}},
       {{"displayName", "x"}, {"accounts", {acct("r2", "new"), acct("r0", "zero")}}}, true,
       {{"accounts", {acct("r0", "zero"), acct("r1", "one"), acct("r2", "new")}}}},
      {"only the starred flag differs",
       {{"displayName", "x"}, {"isStarred", true}, {"phones", {a}}},
       {{"displayName", "x"}, {"isStarred", false}, {"phones", {a}}}, false, nullptr},
      {"only the display name differs",
       {{"displayName", "x"}, {"phones", {a}}}, {{"displayName", "y"}, {"phones", {a}}}, false, nullptr},
      {"an absent list equals an empty one",
       {{"displayName", "x"}, {"phones", json::array()}}, {{"displayName", "x"}}, false, nullptr},
      {"unstarred and photo cleared with another change: both written",
       {{"displayName", "x"}, {"isStarred", true}, {"photo", "p"}, {"phones", {a}}},
       {{"displayName", "x"}, {"isStarred", false}, {"photo", ""}, {"phones", {b}}}, true,
       {{"isStarred", false}, {"photo", ""}}},
      {"a new structure name replaces the stored one",
       {{"displayName", "x"}, {"structureName", {{"first", "a"}}}},
       {{"displayName", "x"}, {"structureName", {{"first", "b"}}}}, true,
       {{"structureName",
         {{"first", "b"}, {"last", ""}, {"middle", ""}, {"prefix", ""}, {"suffix", ""}, {"nickname", ""},
          {"firstPhonetic", ""}, {"lastPhonetic", ""}, {"middlePhonetic", ""}}}}},
      {"a long ASCII name is cut to 255 bytes",
       {{"displayName", "x"}}, {{"displayName", std::string(300, 'n')}, {"photo", "p"}}, true,
       {{"displayName", std::string(255, 'n')}}},
      {"a long Chinese name is cut at a character boundary",
       {{"displayName", "x"}}, {{"displayName", Repeat("张", 100)}, {"photo", "p"}}, true,
       {{"displayName", Repeat("张", 85)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Incoming first, stored second. Both have the same type, so swapped arguments would still
    // compile and merge the wrong way round.
    auto m = Combine(Row(c.incoming), Row(c.stored));
    ASSERT_EQ(m.has_value(), c.changed);
    if (!m) continue;
    json got = MergedJson(*m);
    // Only the keys named in want are compared. A key that MergedJson does not produce is read as
    // null, so a new column must be added there before a case can check it.
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(got[key], value) << key;
  }
}

// The limit counts bytes, not characters. "a张" is 1 + 3 = 4 bytes: a limit of 4 keeps it whole,
// while 3 would split 张 and so leaves "a". An emoji of 4 bytes does not fit in 3, and the result
// is empty because the text is cut there; the x after it is not pulled forward.
TEST(PagewellRecords, CutKeepsWholeCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"a张", 3, "a"}, {"a张", 4, "a张"}, {"😀x", 3, ""}, {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace tvl::pagewell
