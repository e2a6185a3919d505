// The SDK's copy of the AI messages and the AI server's own read each other's bytes.
// The server's side runs in a program of its own (sdk_ai_wire_peer): the two copies
// share their names and cannot live in one program.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <string>

#include "common/sutils/cmd.h"
#include "sdk/protos/ai_service.grpc.pb.h"
#include "sdk/protos/ai_service.pb.h"

namespace {

namespace pb = google::protobuf;

std::string Peer() { return std::string(std::getenv("TARVELLE_BUILD_DIR")) + "/bin/sdk_ai_wire_peer"; }

// Runs the peer with `input` on its standard input; its standard output, or the failure.
std::string RunPeer(const std::vector<std::string>& args, const std::string& input, bool* ok) {
  char path[] = "/tmp/sdk-wire-XXXXXX";
  int fd = mkstemp(path);
  (void)!write(fd, input.data(), input.size());
  lseek(fd, 0, SEEK_SET);
  auto c = tvl::sutils::WithTimeout(tvl::sutils::Cmd(Peer(), args), std::chrono::seconds(30));
  c.stdin_fd = fd;
  auto r = tvl::sutils::RumCmdWithRawRes(std::move(c));
  close(fd);
  unlink(path);
  *ok = r.ok();
  return r.ok() ? r.out : r.err;
}

std::string Json(const pb::Message& m) {
  std::string out;
  pb::util::JsonPrintOptions o;
  o.always_print_primitive_fields = true;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out, o).ok());
  return out;
}

struct Messages {
  ai::FaceRecognitionRequest face_req;
  ai::FaceRecognitionResponse faces;
  ai::TextClipRequest text;
  ai::VectorResponse vector;
  ai::VectorResponse empty_vector;
  ai::ImageClipRequest image;
  Messages() {
    face_req.set_path("/home/alice/main/syspool/a.jpg");
    auto* f = faces.add_faces();
    f->set_left(-1);
    f->set_top(2);
    f->set_right(300);
    f->set_bottom(400);
    for (float x : {0.25f, -1.5f, 3.0e-8f}) f->add_feature(x);
    faces.add_faces()->set_left(9);
    text.set_text("一只猫 on a sofa");
    for (float x : {1.0f, 0.0f, 42.5f, -7.25f}) vector.add_feature(x);
    image.set_path("/home/bob/main/syspool/p.png");
  }
  std::vector<const pb::Message*> All() const { return {&face_req, &faces, &text, &vector, &empty_vector, &image}; }
};

TEST(AiWire, TheServerReadsTheSdksBytes) {
  Messages m;
  for (const pb::Message* msg : m.All()) {
    SCOPED_TRACE(msg->GetTypeName());
    bool ok = false;
    std::string json = RunPeer({"decode", msg->GetTypeName()}, msg->SerializeAsString(), &ok);
    ASSERT_TRUE(ok) << json;
    EXPECT_EQ(json, Json(*msg));
  }
}

TEST(AiWire, TheSdkReadsTheServersBytes) {
  Messages m;
  for (const pb::Message* msg : m.All()) {
    SCOPED_TRACE(msg->GetTypeName());
    bool ok = false;
    std::string bytes = RunPeer({"encode", msg->GetTypeName()}, Json(*msg), &ok);
    ASSERT_TRUE(ok) << bytes;
    EXPECT_EQ(bytes, msg->SerializeAsString()) << "the same bytes";
    std::unique_ptr<pb::Message> back(msg->New());
    ASSERT_TRUE(back->ParseFromString(bytes));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *msg));
  }
}

// The SDK's three calls are the server's, under the same service name and types (the
// server has one more, the classification).
TEST(AiWire, TheSdksCallsAreTheServers) {
  bool ok = false;
  std::string server = RunPeer({"methods"}, "", &ok);
  ASSERT_TRUE(ok) << server;
  const auto* svc = ai::FaceRecognitionRequest::descriptor()->file()->FindServiceByName("AIService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(std::string(ai::AIService::service_full_name()), "ai.AIService");
  ASSERT_EQ(svc->method_count(), 3);
  const char* names[] = {"RecognizeFaces", "TextClip", "ImageClip"};
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* meth = svc->method(i);
    EXPECT_EQ(meth->name(), names[i]);
    std::string line = svc->full_name() + "." + meth->name() + " " + meth->input_type()->full_name() + " " +
                       meth->output_type()->full_name() + "\n";
    EXPECT_NE(server.find(line), std::string::npos) << line << "not in\n" << server;
  }
  EXPECT_NE(server.find("ai.AIService.ClassifyImage "), std::string::npos);
}

}  // namespace
