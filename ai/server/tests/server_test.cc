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
#include <opencv2/imgcodecs.hpp>

#include "ai/proto/ai_service.grpc.pb.h"
#include "common/sutils/testing/descriptors.h"
#include "common/sutils/testing/sanitizers.h"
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

  void TearDown() override { Stop(); }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The server's peak resident size so far (VmHWM), in bytes.
  std::int64_t PeakBytes() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
    }
    ADD_FAILURE() << "no VmHWM for the server";
    return 0;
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
    // The server's log goes to standard error; only its start-up line is read here.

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

// To apply its pixel limit the server starts itself again; that exec hands on its three
// streams only, so a descriptor its starter let through (a listening socket that is not
// close-on-exec, here) is gone once the server serves.
TEST_F(Server, ItsRestartForThePixelLimitKeepsNoInheritedDescriptor) {
  Stop();
  sutils::testing::InheritableListener leaked;
  ASSERT_TRUE(leaked.ok());
  ASSERT_NO_FATAL_FAILURE(Start({"--listen", "127.0.0.1:0", "--model-dir", dir_ / "model", "--pool-root", dir_ / "pool",
                                 "--max-pixels", "1000000"}));
  for (const auto& s : sutils::testing::SocketsOf(pid_)) EXPECT_EQ(s.find(leaked.link()), std::string::npos) << s;
}

// The restarted server keeps its own name for `ps` and `pgrep`.
TEST_F(Server, ItsRestartKeepsTheProgramsName) {
  std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "tarvelleai");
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

// Pictures of hostile proportions, a few at a time up to the call bound, in every
// method: the server's peak memory must stay within the bound it states per call
// in flight, above its size once every model is compiled and warm. Padding a
// 16384 x 61 picture to a square of its long side before scaling would take
// 800 MB a call; a 1,000,000 x 1 one could not be served at all.
TEST_F(Server, HostileShapesStayWithinTheMemoryBound) {
  constexpr int kCalls = 3;
  constexpr std::int64_t kPixels = 1000000;
  Stop();
  Start({"--listen", "127.0.0.1:0", "--model-dir", dir_ / "model", "--pool-root", dir_ / "pool", "--max-pixels",
         std::to_string(kPixels), "--max-calls", std::to_string(kCalls)});

  // Blue drives the test detector's faces, red the classifier's class 1.
  const cv::Scalar magenta(255, 0, 255);
  auto all_methods = [&](const std::string& path, const char* what) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        ::ai::ClassificationResponse cls;
        ::ai::FaceRecognitionResponse faces;
        ::ai::VectorResponse vec;
        const std::pair<const char*, grpc::Status> results[] = {{"ClassifyImage", Classify(path, cls)},
                                                                {"RecognizeFaces", Faces(path, faces)},
                                                                {"ImageClip", Image(path, vec)}};
        for (const auto& [method, st] : results) {
          EXPECT_TRUE(st.ok()) << what << ", " << method << ", caller " << i << ": " << st.error_message();
        }
      });
    }
    for (auto& t : callers) t.join();
  };
  testing::WriteSolid(dir_ / "pool/warm.png", 320, 320, magenta);
  all_methods(dir_ / "pool/warm.png", "warm-up");
  all_methods(dir_ / "pool/warm.png", "warm-up");
  {
    ::ai::VectorResponse v;
    ASSERT_TRUE(Text("a warm cat", v).ok());
  }
  const std::int64_t warm = PeakBytes();

  struct Shape {
    const char* name;
    int width, height;
    const char* file;
  } shapes[] = {
      {"very wide", 1000000, 1, "wide.png"},
      {"very tall", 1, 1000000, "tall.png"},
      {"wide strip", 16384, 61, "strip.png"},
      {"tall strip", 61, 16384, "tall-strip.png"},
      {"one pixel", 1, 1, "dot.png"},
      {"largest accepted", 1000, 1000, "largest.png"},
      {"largest accepted, progressive JPEG", 1000, 1000, "largest.jpg"},
  };
  for (const auto& shape : shapes) {
    const std::string path = dir_ / (std::string("pool/") + shape.file);
    cv::Mat img(shape.height, shape.width, CV_8UC3, magenta);
    ASSERT_TRUE(cv::imwrite(path, img, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})) << shape.name;
    all_methods(path, shape.name);
  }
  // Texts as long as a message may be: one word, and words without end.
  std::vector<std::thread> texts;
  for (int i = 0; i < kCalls; ++i) {
    texts.emplace_back([&, i] {
      std::string text = i % 2 ? std::string(3 << 20, 'a') : std::string();
      while (text.size() < (3u << 20)) text += "cat and dog ";
      ::ai::VectorResponse v;
      auto st = Text(text, v);
      EXPECT_TRUE(st.ok()) << "long text " << i << ": " << st.error_message();
    });
  }
  for (auto& t : texts) t.join();

  const std::int64_t peak = PeakBytes();
  if (sutils::testing::kMemoryFiguresHold) {
    EXPECT_LE(peak - warm, kCalls * CallMemoryBound(kPixels))
        << "warm " << (warm >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace tvl::ai
