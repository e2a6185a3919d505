// bench_ai [calls-per-method]: starts tarvelleai on 127.0.0.1 with the small test
// models and measures, in the same run:
//   - calls per second of each RPC through gRPC (one client, sequential calls);
//   - the peer: the same ONNX models run directly through OpenCV dnn with the same
//     image reading and pre-processing, in this process;
//   - the server's resident memory after start, after warm-up and after 10,000 calls.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ai/proto/ai_service.grpc.pb.h"
#include "ai/testdata/testdata.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double PerSecond(int n, const std::function<void()>& fn) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return n / s;
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void Check(const grpc::Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s failed: %d %s\n", what, st.error_code(), st.error_message().c_str());
    std::exit(1);
  }
}

cv::Mat Nhwc(const cv::Mat& rgb, double scale) {
  cv::Mat f;
  rgb.convertTo(f, CV_32F, scale);
  int dims[4] = {1, rgb.rows, rgb.cols, 3};
  return cv::Mat(4, dims, CV_32F, f.data).clone();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 300;
  ::setenv("TARVELLE_SOURCE_DIR", TARVELLE_SOURCE, 0);
  tvl::ai::testing::TempDir dir;
  std::filesystem::create_directories(dir / "pool");
  tvl::ai::testing::MakeModels(dir / "model");
  tvl::ai::testing::WriteSolid(dir / "pool/photo.jpg", 640, 480, {255, 0, 0});  // three faces
  tvl::ai::testing::WriteSolid(dir / "pool/red.jpg", 640, 480, {0, 0, 255});
  const std::string photo = dir / "pool/photo.jpg";
  const std::string red = dir / "pool/red.jpg";

  // Start the server and read its start-up line.
  std::string program = TARVELLEAI_PROGRAM;
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--model-dir", dir / "model",
                                   "--pool-root", dir / "pool"};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, cargs.data(), environ) != 0) return 1;
  ::close(fds[1]);
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    line.append(buf, got);
  }
  // Keep draining the server's log so it never blocks on a full pipe.
  std::thread([fd = fds[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }).detach();
  auto at = line.find("127.0.0.1:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "server did not start: %s\n", line.c_str());
    ::kill(pid, SIGTERM);
    return 1;
  }
  std::string address = line.substr(at, line.find('\n', at) - at);
  auto stub = ai::AIService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  long rss_start = RssKiB(pid);

  auto classify = [&] {
    grpc::ClientContext ctx;
    ai::ClassificationRequest req;
    req.set_path(red);
    ai::ClassificationResponse resp;
    Check(stub->ClassifyImage(&ctx, req, &resp), "ClassifyImage");
  };
  auto faces = [&] {
    grpc::ClientContext ctx;
    ai::FaceRecognitionRequest req;
    req.set_path(photo);
    ai::FaceRecognitionResponse resp;
    Check(stub->RecognizeFaces(&ctx, req, &resp), "RecognizeFaces");
    if (resp.faces_size() != 3) std::exit(1);
  };
  auto text = [&] {
    grpc::ClientContext ctx;
    ai::TextClipRequest req;
    req.set_text("a photo of a cat on a sofa");
    ai::VectorResponse resp;
    Check(stub->TextClip(&ctx, req, &resp), "TextClip");
  };
  auto image = [&] {
    grpc::ClientContext ctx;
    ai::ImageClipRequest req;
    req.set_path(red);
    ai::VectorResponse resp;
    Check(stub->ImageClip(&ctx, req, &resp), "ImageClip");
  };
  classify(), faces(), text(), image();  // compile every model once
  long rss_warm = RssKiB(pid);

  // The peer: the same models straight through OpenCV dnn.
  auto net = [&](const char* name) { return cv::dnn::readNetFromONNX(dir / (std::string("model/") + name)); };
  cv::dnn::Net cls_net = net("image_classification.onnx"), det_net = net("retina_face_320.onnx"),
               emb_net = net("webface_r50.onnx"), txt_net = net("text_clip_rn50.onnx"),
               img_net = net("img_clip_rn50.onnx");
  auto d_classify = [&] {
    cv::Mat img = cv::imread(red), r;
    cv::resize(img, r, {260, 260});
    cv::cvtColor(r, r, cv::COLOR_BGR2RGB);
    cls_net.setInput(Nhwc(r, 1 / 255.0));
    cls_net.forward();
  };
  auto d_faces = [&] {
    cv::Mat img = cv::imread(photo), sq, r;
    int top = (img.cols - img.rows) / 2;
    cv::copyMakeBorder(img, sq, top, img.cols - img.rows - top, 0, 0, cv::BORDER_CONSTANT, 0);
    cv::resize(sq, r, {320, 320});
    det_net.setInput(cv::dnn::blobFromImage(r, 1.0, {}, {}, true));
    std::vector<cv::Mat> outs;
    det_net.forward(outs, det_net.getUnconnectedOutLayersNames());
    for (int f = 0; f < 3; ++f) {
      cv::Mat face = r(cv::Rect(40 + 80 * f, 40, 112, 112));
      emb_net.setInput(cv::dnn::blobFromImage(face, 1 / 128.0, {}, cv::Scalar::all(127.5), true));
      emb_net.forward();
    }
  };
  cv::Mat ids(std::vector<int>{1, 77}, CV_32F, cv::Scalar(0));
  ids.at<float>(0, 0) = 49406;
  ids.at<float>(0, 1) = 320;
  ids.at<float>(0, 2) = 49407;
  auto d_text = [&] {
    txt_net.setInput(ids);
    txt_net.forward();
  };
  auto d_image = [&] {
    cv::Mat img = cv::imread(red), r;
    cv::resize(img, r, {224, 224}, 0, 0, cv::INTER_CUBIC);
    cv::Mat blob = cv::dnn::blobFromImage(r, 1 / 255.0, {}, cv::Scalar(0.48145466 * 255, 0.4578275 * 255, 0.40821073 * 255) / 255.0, true);
    img_net.setInput(blob);
    img_net.forward();
  };
  d_classify(), d_faces(), d_text(), d_image();

  struct Row {
    const char* method;
    std::function<void()> rpc, direct;
  } rows[] = {{"ClassifyImage", classify, d_classify},
              {"RecognizeFaces (3 faces)", faces, d_faces},
              {"TextClip", text, d_text},
              {"ImageClip", image, d_image}};
  std::printf("%-26s %14s %20s %8s\n", "method", "gRPC calls/s", "OpenCV dnn direct/s", "ratio");
  for (auto& r : rows) {
    double a = PerSecond(n, r.rpc);
    double b = PerSecond(n, r.direct);
    std::printf("%-26s %14.1f %20.1f %8.2f\n", r.method, a, b, a / b);
  }

  long rss_half = 0;
  for (int i = 0; i < 10000; ++i) {
    if (i == 5000) rss_half = RssKiB(pid);
    switch (i % 4) {
      case 0: classify(); break;
      case 1: faces(); break;
      case 2: text(); break;
      default: image(); break;
    }
  }
  long rss_end = RssKiB(pid);
  std::printf(
      "server memory (VmRSS): %ld KiB at start, %ld KiB after warm-up, %ld KiB after 5,000 and %ld KiB after "
      "10,000 more calls\n",
      rss_start, rss_warm, rss_half, rss_end);
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  return 0;
}
