// The response models: absent, zero, empty and present values kept apart through
// decoding and writing; partial decodes that report their error and keep the rest.
#include "openxpanapi/models.h"

#include <gtest/gtest.h>

#include "openxpanapi/client.h"

namespace tvl::openapi {
namespace {

// Zero and absent read the same through the plain getter, so each check of a 0 is paired with a
// presence check. Here errno was sent as 0 and total was not sent, and both getters return 0. Only
// the Has and Ok forms tell them apart.
TEST(OpenapiModels, AbsentZeroAndPresentStayApart) {
  Quotaresponse q;
  ASSERT_TRUE(q.UnmarshalJSON(R"({"errno":0})"));
  EXPECT_TRUE(q.HasErrno());
  EXPECT_EQ(q.GetErrno(), 0);
  EXPECT_FALSE(q.HasTotal());
  EXPECT_EQ(q.GetTotal(), 0);
  // The Ok form returns a pointer and a flag. The pointer is dereferenced only after the fatal
  // assertion on the flag, since for an absent field it is null.
  auto [v, ok] = q.GetErrnoOk();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*v, 0);
  auto [none, has] = q.GetTotalOk();
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(has);

  // Without a record every accessor answers as for an absent field.
  const Quotaresponse* missing = nullptr;
  EXPECT_EQ(Quotaresponse::GetErrno(missing), 0);
  EXPECT_FALSE(Quotaresponse::HasErrno(missing));
  EXPECT_EQ(Quotaresponse::GetErrnoOk(missing).first, nullptr);
  EXPECT_FALSE(Quotaresponse::GetErrnoOk(missing).second);
  // The static overloads take a pointer to the record. With a real record the value is 0 again, as
  // it was for the null one, so the presence check on the next line is what shows the record was
  // consulted.
  EXPECT_EQ(Quotaresponse::GetErrno(&q), 0);
  EXPECT_TRUE(Quotaresponse::HasErrno(&q));
}

TEST(OpenapiModels, RoundTripsKeepEveryKindOfValue) {
  Fileprecreateresponse p;
  // Setting an empty string, a zero or an empty list still marks the field present, so all three
  // must appear in the written text.
  p.SetUploadid("");
  p.SetReturnType(0);
  p.SetBlockList({});
  // This is 2^53 + 1, the first positive integer a double cannot hold. Passing it through a double
  // on the way in or out would change the last digit and break the text comparison.
  p.SetRequestId(9007199254740993);
  const std::string text = p.MarshalJSON();
  EXPECT_EQ(text, R"({"block_list":[],"request_id":9007199254740993,"return_type":0,"uploadid":""})");
  Fileprecreateresponse back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_TRUE(back.HasUploadid());
  EXPECT_TRUE(back.HasBlockList());
  EXPECT_TRUE(back.GetBlockList().empty());
  EXPECT_FALSE(back.HasErrno());
  EXPECT_EQ(back.MarshalJSON(), text);

  Quotaresponse q;
  q.SetExpire(false);
  q.SetTotal(1LL << 40);
  EXPECT_EQ(q.MarshalJSON(), R"({"expire":false,"total":1099511627776})");
  EXPECT_EQ(Uinforesponse().MarshalJSON(), "{}");
}

TEST(OpenapiModels, MarshalWritesKeysInByteOrder) {
  OauthTokenDeviceCodeResponse d;
  // The setters run in the opposite order to the expected keys, so the output order cannot come
  // from the order of the calls.
  d.SetExpiresIn(300);
  d.SetDeviceCode("dc");
  EXPECT_EQ(d.MarshalJSON(), R"({"device_code":"dc","expires_in":300})");
  d.SetUserCode("uc");
  EXPECT_EQ(d.MarshalJSON(), R"({"device_code":"dc","expires_in":300,"user_code":"uc"})");
}

TEST(OpenapiModels, NullLeavesAFieldAbsentAndUnknownKeysAreIgnored) {
  Fileprecreateresponse p;
  ASSERT_TRUE(p.UnmarshalJSON(R"({"uploadid":null,"errno":0,"path":"/a","extra":{"x":1}})"));
  EXPECT_FALSE(p.HasUploadid());
  EXPECT_TRUE(p.HasErrno());
}

// A value of the wrong type fails the decoding, while the rest of the object fills
// its fields.
TEST(OpenapiModels, PartialDecodesReportTheirErrorAndKeepTheRest) {
  struct Case {
    const char* name;
    const char* body;
    const char* wrong_key;
  };
  const Case cases[] = {
      {"uinfo request_id as a number", R"({"errno":0,"request_id":674030589892837716,"uk":123,"baidu_name":"b",
          "netdisk_name":"n"})", "request_id"},
      {"create size beyond 32 bits", R"({"errno":0,"size":2147483648,"path":"/a","fs_id":5})", "size"},
      {"precreate block_list of numbers", R"({"errno":0,"uploadid":"u","return_type":1,"block_list":[0,1],
          "request_id":42})", "block_list"},
      {"a fraction for an integer", R"({"errno":0.5,"total":7})", "errno"},
      {"text for a number", R"({"errno":"0","total":7})", "errno"},
      {"a number for a bool", R"({"expire":1,"total":7})", "expire"},
  };
  // The start of a case's name selects the model that decodes it, so renaming a case can move it
  // to another branch. Any name without one of the three prefixes goes to Quotaresponse and needs
  // a total of 7 in its body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).starts_with("uinfo")) {
      Uinforesponse u;
      auto st = u.UnmarshalJSON(c.body);
      // A fatal assertion is needed here because the error is read on the next line, which is
      // valid only when the decoding failed.
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().msg.find(c.wrong_key), std::string::npos) << st.error().msg;
      EXPECT_EQ(u.GetErrno(), 0);
      EXPECT_TRUE(u.HasErrno());
      EXPECT_EQ(u.GetUk(), 123);
      EXPECT_EQ(u.GetBaiduName(), "b");
      EXPECT_EQ(u.GetNetdiskName(), "n");
      // The mistyped field reads as its default, while uk and the names, which follow it in the
      // body, are still filled. Decoding therefore continues past the first error.
      EXPECT_EQ(u.GetRequestId(), "");
    } else if (std::string_view(c.name).starts_with("create")) {
      Filecreateresponse f;
      // 2147483648 is one more than INT32_MAX. It is reported as an error and size stays 0, rather
      // than wrapping to a negative number.
      ASSERT_FALSE(f.UnmarshalJSON(c.body));
      EXPECT_EQ(f.GetPath(), "/a");
      EXPECT_EQ(f.GetFsId(), 5);
      EXPECT_EQ(f.GetSize(), 0);
      EXPECT_TRUE(f.HasErrno());
    } else if (std::string_view(c.name).starts_with("precreate")) {
      Fileprecreateresponse p;
      ASSERT_FALSE(p.UnmarshalJSON(c.body));
      EXPECT_EQ(p.GetUploadid(), "u");
      EXPECT_EQ(p.GetReturnType(), 1);
      EXPECT_EQ(p.GetErrno(), 0);
      EXPECT_EQ(p.GetRequestId(), 42);
      // Each element of the wrong type keeps its place as an empty string, so [0,1] gives a list
      // of two, not an empty one.
      EXPECT_EQ(p.GetBlockList(), (std::vector<std::string>{"", ""}));
    } else {
      Quotaresponse q;
      auto st = q.UnmarshalJSON(c.body);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().msg.find(c.wrong_key), std::string::npos) << st.error().msg;
      EXPECT_EQ(q.GetTotal(), 7);
    }
  }
}

TEST(OpenapiModels, BodiesThatAreNoObjectFillNothing) {
  // The last body opens an object but is cut off before the value. It must leave the record as
  // empty as the bodies that never were objects.
  for (const char* body : {"not json", "[1,2]", "\"text\"", "{\"errno\":"}) {
    SCOPED_TRACE(body);
    Quotaresponse q;
    EXPECT_FALSE(q.UnmarshalJSON(body));
    // Writing the record back checks every field at once, since a present field would add its key.
    EXPECT_EQ(q.MarshalJSON(), "{}");
  }
}

TEST(OpenapiModels, WidthsFollowEachField) {
  Quotaresponse q;
  // The limits come in pairs: INT64_MAX fits total, and the same number plus one fails below. The
  // 32-bit fields are then taken to both of their ends.
  ASSERT_TRUE(q.UnmarshalJSON(R"({"total":9223372036854775807,"used":-1})"));
  EXPECT_EQ(q.GetTotal(), INT64_MAX);
  EXPECT_EQ(q.GetUsed(), -1);
  Quotaresponse over;
  EXPECT_FALSE(over.UnmarshalJSON(R"({"total":9223372036854775808})"));
  Filecreateresponse f;
  EXPECT_TRUE(f.UnmarshalJSON(R"({"size":2147483647,"ctime":-2147483648})"));
  EXPECT_EQ(f.GetSize(), INT32_MAX);
  EXPECT_EQ(f.GetCtime(), INT32_MIN);
}

TEST(OpenapiModels, DecodeChoosesByContentType) {
  struct Case {
    const char* content_type;
    const char* body;
    bool ok;
    int32_t errno_value;
  };
  // The accepted types show that letter case and parameters after the semicolon do not matter, and
  // that a vendor type counts as JSON by its +json suffix. In the last row the suffix stands after
  // the semicolon, so it does not count. Rejected rows expect 0, the getter's answer for an absent
  // field.
  const Case cases[] = {
      {"application/json; charset=UTF-8", R"({"errno":3})", true, 3},
      {"TEXT/JSON", R"({"errno":4})", true, 4},
      {"application/vnd.baidu.v1+json", R"({"errno":5})", true, 5},
      {"application/xml", "<r><errno>6</errno><total>10</total></r>", true, 6},
      {"Text/XML; charset=utf-8", "<r><errno>7</errno></r>", true, 7},
      {"text/plain", R"({"errno":8})", false, 0},
      {"", R"({"errno":8})", false, 0},
      {"application/vnd.;+json", R"({"errno":9})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    Quotaresponse q;
    auto st = APIClient::decode(q, c.body, c.content_type);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().msg);
    EXPECT_EQ(q.GetErrno(), c.errno_value);
    if (!c.ok) {
      EXPECT_EQ(st.error().msg, "undefined response type");
    }
  }
  // An empty body decodes nothing, whatever its type.
  Quotaresponse q;
  // The same type with a body is an error in the table above, so an empty body has to be accepted
  // before the type is judged.
  EXPECT_TRUE(APIClient::decode(q, "", "text/plain"));
  EXPECT_FALSE(q.HasErrno());
  // Text takes the body whatever the type.
  std::string text;
  EXPECT_TRUE(APIClient::decode(text, "<html>", "text/html"));
  EXPECT_EQ(text, "<html>");
}

TEST(OpenapiModels, XmlAnswersFillListsAndReportBadNumbers) {
  Fileprecreateresponse p;
  auto st = APIClient::decode(
      p, "<response><uploadid>u</uploadid><block_list>a</block_list><block_list>b</block_list>"
         "<errno>x</errno></response>",
      "application/xml");
  // The non-numeric errno fails the call, but the other elements are kept. Repeated block_list
  // elements are appended in document order, giving a then b.
  EXPECT_FALSE(st);
  EXPECT_EQ(p.GetUploadid(), "u");
  EXPECT_EQ(p.GetBlockList(), (std::vector<std::string>{"a", "b"}));
  // Unlike an element that was never sent, one whose text is no number still leaves its field
  // present.
  EXPECT_TRUE(p.HasErrno());
  Fileprecreateresponse bad;
  EXPECT_FALSE(APIClient::decode(bad, "<response><uploadid>", "text/xml"));
}

}  // namespace
}  // namespace tvl::openapi
