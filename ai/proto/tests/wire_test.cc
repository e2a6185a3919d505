// The wire form of the AI messages is a contract with apps that carry their own copy
// of the file: field numbers, packing of the float lists and the zero-value rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ai/proto/ai_service.pb.h"

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string FloatBytes(float f) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &f, 4);
  return s;
}

TEST(AiWire, MessagesSerialiseToTheAgreedBytes) {
  ai::VectorResponse empty;
  ai::VectorResponse three;
  for (float f : {1.0f, 2.0f, 3.0f}) three.add_feature(f);
  ai::ClassificationResponse zero;
  ai::ClassificationResponse negzero;
  negzero.set_prop(-0.0f);
  ai::ClassificationResponse cls;
  cls.set_classid(1);
  cls.set_classname("cat");
  ai::FaceRecognitionResponse faces;
  auto* f = faces.add_faces();
  f->set_right(3);
  f->set_bottom(4);
  f->add_feature(0.5f);

  struct Case {
    const char* name;
    const google::protobuf::Message& msg;
    std::string want;
  } cases[] = {
      {"empty vector", empty, ""},
      {"three floats packed", three,
       Bytes({0x0A, 12}) + FloatBytes(1) + FloatBytes(2) + FloatBytes(3)},
      {"all-zero classification", zero, ""},
      {"negative zero prop is written", negzero, Bytes({0x1D}) + FloatBytes(-0.0f)},
      {"class id and name", cls, Bytes({0x08, 1, 0x12, 3, 'c', 'a', 't'})},
      {"face at origin omits left and top", faces,
       Bytes({0x0A, 10, 0x18, 3, 0x20, 4, 0x2A, 4}) + FloatBytes(0.5f)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.SerializeAsString(), c.want) << c.name;
  }
}

TEST(AiWire, UnpackedFeaturesAndUnknownFieldsParse) {
  // feature 1.0 and 2.0 sent one per record (tag 0x0D), then an unknown field 9.
  std::string wire = Bytes({0x0D}) + FloatBytes(1) + Bytes({0x0D}) + FloatBytes(2) + Bytes({0x48, 7});
  ai::VectorResponse v;
  ASSERT_TRUE(v.ParseFromString(wire));
  ASSERT_EQ(v.feature_size(), 2);
  EXPECT_EQ(v.feature(0), 1.0f);
  EXPECT_EQ(v.feature(1), 2.0f);
  // The unknown field is carried along when the message is written again.
  EXPECT_NE(v.SerializeAsString().find(Bytes({0x48, 7})), std::string::npos);
}

TEST(AiWire, InvalidUtf8PathDoesNotParse) {
  std::string wire = Bytes({0x0A, 2, 0xC3, 0x28});
  ai::ImageClipRequest req;
  EXPECT_FALSE(req.ParseFromString(wire));
}

}  // namespace
