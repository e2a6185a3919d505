// The real tarvelleai program on 127.0.0.1 (a free port), called through a real gRPC
// client with the small test models: all four methods, their failure statuses,
// concurrent calls and the bounds on image paths and sizes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "ai/proto/ai_service.grpc.pb.h"
#include "ai/testdata/testdata.h"

extern char** environ;

namespace tvl::ai {
namespace {

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "pool");
    std::filesystem::create_directories(dir_ / "outside");
    testing::MakeModels(dir_ / "model");
    Start({"--listen", "127.0.0.1:0", "--model-dir", dir_ / "model", "--pool-root", dir_ / "pool",
           "--max-pixels", "1000000"});
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Starts the program and reads its start-up line (at most 20 s).
  void Start(std::vector<std::string> args) {
    std::string program = TARVELLEAI_PROGRAM;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, n);
    }
    const std::string prefix = "Server listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << "start-up line: " << line;
    std::string address = line.substr(std::string("Server listening on ").size());
    address = address.substr(0, address.find('\n'));
    stub_ = ::ai::AIService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }

  static void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  grpc::Status Classify(const std::string& path, ::ai::ClassificationResponse& resp) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    ::ai::ClassificationRequest req;
    req.set_path(path);
    return stub_->ClassifyImage(&ctx, req, &resp);
  }
  grpc::Status Faces(const std::string& path, ::ai::FaceRecognitionResponse& resp) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    ::ai::FaceRecognitionRequest req;
    req.set_path(path);
    return stub_->RecognizeFaces(&ctx, req, &resp);
  }
  grpc::Status Image(const std::string& path, ::ai::VectorResponse& resp) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    ::ai::ImageClipRequest req;
    req.set_path(path);
    return stub_->ImageClip(&ctx, req, &resp);
  }
  grpc::Status Text(const std::string& text, ::ai::VectorResponse& resp) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    ::ai::TextClipRequest req;
    req.set_text(text);
    return stub_->TextClip(&ctx, req, &resp);
  }

  testing::TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::unique_ptr<::ai::AIService::Stub> stub_;
};

double SumOfSquares(const ::ai::VectorResponse& v) {
  double s = 0;
  for (float f : v.feature()) s += static_cast<double>(f) * f;
  return s;
}

TEST_F(Server, AllFourMethodsAnswer) {
  testing::WriteSolid(dir_ / "pool/red.png", 64, 64, {0, 0, 255});
  testing::WriteSolid(dir_ / "pool/faces.png", 320, 320, {128, 0, 0});

  ::ai::ClassificationResponse cls;
  auto st = Classify(dir_ / "pool/red.png", cls);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(cls.classid(), 1);
  EXPECT_EQ(cls.classname(), "person");
  EXPECT_FLOAT_EQ(cls.prop(), 0.65f);

  ::ai::FaceRecognitionResponse faces;
  st = Faces(dir_ / "pool/faces.png", faces);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(faces.faces_size(), 3);
  EXPECT_EQ(faces.faces(0).left(), 40);  // highest score first: input centre (72, 72)
  EXPECT_EQ(faces.faces(0).top(), 40);
  EXPECT_EQ(faces.faces(0).feature_size(), 512);

  ::ai::VectorResponse text;
  st = Text("a cat", text);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(text.feature_size(), 1024);
  EXPECT_NEAR(SumOfSquares(text), 1.0, 1e-5);

  ::ai::VectorResponse image;
  st = Image(dir_ / "pool/red.png", image);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(image.feature_size(), 1024);
  EXPECT_NEAR(SumOfSquares(image), 1.0, 1e-5);
}

TEST_F(Server, FailureStatuses) {
  testing::WriteSolid(dir_ / "pool/black.png", 16, 16, {0, 0, 0});
  testing::WriteSolid(dir_ / "pool/huge.png", 1001, 1000, {0, 0, 255});
  testing::WriteSolid(dir_ / "outside/red.png", 16, 16, {0, 0, 255});
  std::filesystem::create_symlink(dir_ / "outside/red.png", dir_ / "pool/link.png");
  std::ofstream(dir_ / "pool/note.txt") << "text";

  struct Case {
    const char* name;
    std::string path;
    grpc::StatusCode code;
    const char* msg;
  } cases[] = {
      {"missing file", dir_ / "pool/missing.png", grpc::StatusCode::INVALID_ARGUMENT, "图片读取错误"},
      {"not an image", dir_ / "pool/note.txt", grpc::StatusCode::INVALID_ARGUMENT, "图片读取错误"},
      {"too many pixels", dir_ / "pool/huge.png", grpc::StatusCode::INVALID_ARGUMENT, "图片读取错误"},
      {"outside the pools", dir_ / "outside/red.png", grpc::StatusCode::PERMISSION_DENIED, "图片路径不在存储池内"},
      {"link out of the pool", dir_ / "pool/link.png", grpc::StatusCode::PERMISSION_DENIED, "图片路径不在存储池内"},
      {"dot-dot out of the pool", dir_ / "pool/../outside/red.png", grpc::StatusCode::PERMISSION_DENIED,
       "图片路径不在存储池内"},
  };
  for (const auto& c : cases) {
    ::ai::ClassificationResponse cls;
    ::ai::FaceRecognitionResponse faces;
    ::ai::VectorResponse vec;
    for (grpc::Status st : {Classify(c.path, cls), Faces(c.path, faces), Image(c.path, vec)}) {
      EXPECT_EQ(st.error_code(), c.code) << c.name;
      EXPECT_EQ(st.error_message(), c.msg) << c.name;
    }
  }

  ::ai::ClassificationResponse cls;
  auto st = Classify(dir_ / "pool/black.png", cls);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "没有高于置信度的分类");

  ::ai::FaceRecognitionResponse none;
  st = Faces(dir_ / "pool/black.png", none);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(none.faces_size(), 0);

  // A model that cannot be read: status 13 with the error, and the next call tries again.
  std::filesystem::rename(dir_ / "model/webface_r50.onnx", dir_ / "model/webface_r50.off");
  testing::WriteSolid(dir_ / "pool/faces.png", 320, 320, {128, 0, 0});
  ::ai::FaceRecognitionResponse failed;
  st = Faces(dir_ / "pool/faces.png", failed);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("webface_r50"), std::string::npos) << st.error_message();
  std::filesystem::rename(dir_ / "model/webface_r50.off", dir_ / "model/webface_r50.onnx");
  ::ai::FaceRecognitionResponse again;
  EXPECT_TRUE(Faces(dir_ / "pool/faces.png", again).ok());
  EXPECT_EQ(again.faces_size(), 3);
}

TEST_F(Server, ConcurrentCallsShareTheModels) {
  testing::WriteSolid(dir_ / "pool/p.png", 100, 80, {0, 128, 255});
  std::vector<std::thread> callers;
  std::vector<::ai::VectorResponse> results(8);
  std::vector<grpc::Status> statuses(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] { statuses[i] = Image(dir_ / "pool/p.png", results[i]); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    EXPECT_EQ(results[i].SerializeAsString(), results[0].SerializeAsString());
  }
}

}  // namespace
}  // namespace tvl::ai
