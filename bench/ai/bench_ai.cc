// bench_ai [seconds-per-measurement]: starts tarvelleai on 127.0.0.1 twice, once with
// the small test models and once with models of real weight (make_models.py
// --weight real: convolution and fully-connected stacks sized like the real face,
// classification and CLIP models), and measures in the same run, for each method:
//   - calls per second and the 99th percentile of the call time through gRPC, with
//     one client and with eight concurrent clients;
//   - the peer: the same ONNX model with the same image reading, pre-processing and
//     post-processing run directly through OpenCV dnn in this process, with one
//     thread and with eight threads (a network of its own per thread);
//   - each figure is the best of three rounds, the two sides taking turns;
//   - the server's resident memory idle (started, no model loaded), at its peak, and
//     after its eviction thread has dropped every model.
// With the small models the inference is next to nothing: those rows show the
// per-call fixed cost of the server (gRPC, reading, pre-processing) and nothing else.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ai/embed/clip.h"
#include "ai/face/face_detection.h"
#include "ai/face/face_recognition.h"
#include "ai/proto/ai_service.grpc.pb.h"
#include "ai/runtime/clip_tokenizer.h"
#include "ai/runtime/image_source.h"
#include "ai/testdata/testdata.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kManyClients = 8;
constexpr int kModelIdleSeconds = 3;
constexpr int kRounds = 3;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_ai: %s\n", what.c_str());
  std::exit(1);
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

struct Measure {
  double per_second = 0;
  double p99_ms = 0;
};

// Runs fn on `threads` threads for `seconds`; each thread makes its own state with
// make_state (a network, a stub) and calls fn(state) in a loop.
template <class State>
Measure Run(int threads, double seconds, const std::function<State()>& make_state,
            const std::function<void(State&)>& fn) {
  std::vector<std::vector<double>> times(threads);
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      State state = make_state();
      fn(state);  // warm: the first call of each thread is not counted
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      while (!stop.load()) {
        auto t0 = Clock::now();
        fn(state);
        times[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  Measure m;
  if (all.empty()) return m;
  std::sort(all.begin(), all.end());
  m.per_second = all.size() / elapsed;
  m.p99_ms = all[std::min(all.size() - 1, static_cast<std::size_t>(std::ceil(all.size() * 0.99)) - 1)];
  return m;
}

void Check(const grpc::Status& st, const char* what) {
  if (!st.ok()) Die(std::string(what) + " failed: " + std::to_string(st.error_code()) + " " + st.error_message());
}

// The server, started with a model folder and one pool.
class Server {
 public:
  Server(const std::string& model_dir, const std::string& pool) {
    std::string program = TARVELLEAI_PROGRAM;
    std::vector<std::string> args = {program,         "--listen",    "127.0.0.1:0",  "--model-dir",
                                     model_dir,       "--pool-root", pool,           "--model-idle-seconds",
                                     std::to_string(kModelIdleSeconds)};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) Die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, cargs.data(), environ) != 0) Die("cannot start " + program);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      line.append(buf, got);
    }
    // Keep draining the server's output so that it never blocks on a full pipe.
    std::thread([fd = fds[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }).detach();
    auto at = line.find("127.0.0.1:");
    if (at == std::string::npos) {
      Stop();
      Die("server did not start: " + line);
    }
    address_ = line.substr(at, line.find('\n', at) - at);
  }
  ~Server() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::unique_ptr<ai::AIService::Stub> Stub() const {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own per client
    return ai::AIService::NewStub(
        grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args));
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The direct peer of one method: its own networks, and one call's work.
struct Direct {
  std::function<void()> call;
};

cv::dnn::Net ReadNet(const std::string& dir, const char* name) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(dir + "/" + name);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

cv::Mat ReadFor(const std::string& path, tvl::ai::ReadSize need) {
  auto img = tvl::ai::ReadImage(path, need);
  if (!img) Die("direct read of " + path + ": " + img.error().detail);
  return img->image;
}

// NHWC float blob of an 8-bit RGB image, times scale (the classifier's layout).
cv::Mat Nhwc(const cv::Mat& rgb, double scale) {
  int dims[4] = {1, rgb.rows, rgb.cols, 3};
  cv::Mat blob(4, dims, CV_32F);
  cv::Mat view(rgb.rows, rgb.cols, CV_32FC3, blob.ptr<float>());
  rgb.convertTo(view, CV_32FC3, scale);
  return blob;
}

std::vector<float> Normalised(const cv::Mat& out) {
  std::vector<float> v(out.ptr<float>(), out.ptr<float>() + out.total());
  tvl::ai::AMD64Clip::normalize(v.data(), v.size());
  return v;
}

Direct DirectClassify(const std::string& dir, const std::string& path) {
  auto net = std::make_shared<cv::dnn::Net>(ReadNet(dir, "image_classification.onnx"));
  return {[net, path] {
    cv::Mat img = ReadFor(path, {260, 260}), r;
    cv::resize(img, r, {260, 260}, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(r, r, cv::COLOR_BGR2RGB);
    net->setInput(Nhwc(r, 1 / 255.0));
    cv::Mat out = net->forward();
    const float* v = out.ptr<float>();
    std::size_t i = 0;
    while (i < out.total() && !(v[i] > 0.6f)) ++i;
    if (i == 0 || i == out.total()) Die("direct classification found no class");
  }};
}

Direct DirectFaces(const std::string& dir, const std::string& path) {
  auto det = std::make_shared<cv::dnn::Net>(ReadNet(dir, "retina_face_320.onnx"));
  auto emb = std::make_shared<cv::dnn::Net>(ReadNet(dir, "webface_r50.onnx"));
  return {[det, emb, path] {
    cv::Mat img = ReadFor(path, {0, tvl::ai::AMD64RecognizeFaces::kMinDecodedLongSide});
    tvl::ai::FaceDetection detection;
    cv::Mat input = detection.preProcess(img);
    det->setInput(cv::dnn::blobFromImage(input, 1.0, {}, {}, /*swapRB=*/true));
    std::vector<cv::Mat> outs;
    det->forward(outs, std::vector<std::string>{"loc", "conf", "landms"});
    std::vector<tvl::ai::FaceDetectInfo> faces;
    detection.postProcess(outs[0].ptr<float>(), outs[1].ptr<float>(), outs[2].ptr<float>(), faces);
    int embedded = 0;
    for (const auto& f : faces) {
      cv::Mat aligned = tvl::ai::AMD64RecognizeFaces::alignFace(img, f.landmarks);
      if (aligned.empty()) continue;
      emb->setInput(cv::dnn::blobFromImage(aligned, 1 / 128.0, {}, cv::Scalar::all(127.5), true));
      cv::Mat feature = emb->forward();
      embedded += feature.total() > 0;
    }
    if (embedded != 3) Die("direct face run found " + std::to_string(embedded) + " faces, not 3");
  }};
}

Direct DirectImageClip(const std::string& dir, const std::string& path) {
  auto net = std::make_shared<cv::dnn::Net>(ReadNet(dir, "img_clip_rn50.onnx"));
  return {[net, path] {
    cv::Mat img = ReadFor(path, {224, 224}), r;
    cv::resize(img, r, {224, 224}, 0, 0, cv::INTER_CUBIC);
    cv::cvtColor(r, r, cv::COLOR_BGR2RGB);
    cv::Mat blob = cv::dnn::blobFromImage(r, 1.0, {}, {}, false);
    const float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    const float scale[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    for (int c = 0; c < 3; ++c) {
      cv::Mat plane(224, 224, CV_32F, blob.ptr<float>(0, c));
      plane.convertTo(plane, CV_32F, 1.0 / (255.0 * scale[c]), -mean[c] / scale[c]);
    }
    net->setInput(blob);
    if (Normalised(net->forward()).empty()) Die("direct image embedding is empty");
  }};
}

Direct DirectTextClip(const std::string& dir, const std::string& text) {
  auto net = std::make_shared<cv::dnn::Net>(ReadNet(dir, "text_clip_rn50.onnx"));
  auto tok = tvl::ai::ClipTokenizer::Load(dir + "/clip_tokenizer");
  if (!tok) Die("tokenizer: " + tok.error().msg);
  std::shared_ptr<tvl::ai::ClipTokenizer> tokenizer = std::move(*tok);
  return {[net, tokenizer, text] {
    std::vector<std::int64_t> ids = tokenizer->Encode(text);
    cv::Mat in(1, static_cast<int>(ids.size()), CV_32F);
    for (std::size_t i = 0; i < ids.size(); ++i) in.at<float>(0, static_cast<int>(i)) = static_cast<float>(ids[i]);
    net->setInput(in);
    if (Normalised(net->forward()).empty()) Die("direct text embedding is empty");
  }};
}

struct Method {
  const char* name;
  std::function<void(ai::AIService::Stub&)> rpc;
  std::function<Direct()> direct;
};

void BenchSet(const char* title, const std::string& dir, const std::string& pool, double seconds) {
  const std::string photo = pool + "/photo.jpg", faces = pool + "/faces.jpg";
  const std::string text = "a photo of a cat and a dog on a sofa";
  Server server(dir, pool);
  ::usleep(300 * 1000);
  const long idle = StatusKiB(server.pid(), "VmRSS:");

  Method methods[] = {
      {"ClassifyImage",
       [&](ai::AIService::Stub& stub) {
         grpc::ClientContext ctx;
         ai::ClassificationRequest req;
         req.set_path(photo);
         ai::ClassificationResponse resp;
         Check(stub.ClassifyImage(&ctx, req, &resp), "ClassifyImage");
       },
       [&] { return DirectClassify(dir, photo); }},
      {"RecognizeFaces (3 faces)",
       [&](ai::AIService::Stub& stub) {
         grpc::ClientContext ctx;
         ai::FaceRecognitionRequest req;
         req.set_path(faces);
         ai::FaceRecognitionResponse resp;
         Check(stub.RecognizeFaces(&ctx, req, &resp), "RecognizeFaces");
         if (resp.faces_size() != 3) Die("RecognizeFaces found " + std::to_string(resp.faces_size()) + " faces");
       },
       [&] { return DirectFaces(dir, faces); }},
      {"ImageClip",
       [&](ai::AIService::Stub& stub) {
         grpc::ClientContext ctx;
         ai::ImageClipRequest req;
         req.set_path(photo);
         ai::VectorResponse resp;
         Check(stub.ImageClip(&ctx, req, &resp), "ImageClip");
       },
       [&] { return DirectImageClip(dir, photo); }},
      {"TextClip (tokenizer + model)",
       [&](ai::AIService::Stub& stub) {
         grpc::ClientContext ctx;
         ai::TextClipRequest req;
         req.set_text(text);
         ai::VectorResponse resp;
         Check(stub.TextClip(&ctx, req, &resp), "TextClip");
       },
       [&] { return DirectTextClip(dir, text); }},
  };

  std::printf("\n%s\n", title);
  std::printf("%-30s %7s %12s %9s %12s %9s %7s\n", "method", "clients", "gRPC call/s", "p99 ms", "direct /s",
              "p99 ms", "ratio");
  using StubPtr = std::unique_ptr<ai::AIService::Stub>;
  for (auto& m : methods) {
    for (int clients : {1, kManyClients}) {
      // The machine is shared: the two sides take turns, and each keeps its best round.
      Measure rpc, direct;
      for (int round = 0; round < kRounds; ++round) {
        Measure r = Run<StubPtr>(clients, seconds, [&] { return server.Stub(); }, [&](StubPtr& s) { m.rpc(*s); });
        Measure d = Run<Direct>(clients, seconds, m.direct, [](Direct& x) { x.call(); });
        if (r.per_second > rpc.per_second) rpc = r;
        if (d.per_second > direct.per_second) direct = d;
      }
      std::printf("%-30s %7d %12.1f %9.1f %12.1f %9.1f %7.2f\n", m.name, clients, rpc.per_second, rpc.p99_ms,
                  direct.per_second, direct.p99_ms, rpc.per_second / direct.per_second);
      std::fflush(stdout);
    }
  }
  const long peak = StatusKiB(server.pid(), "VmHWM:");
  // Two passes of the eviction thread after the last call drop every model.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kModelIdleSeconds + 2));
  const long evicted = StatusKiB(server.pid(), "VmRSS:");
  std::printf("server memory: %.1f MiB idle, %.1f MiB at peak, %.1f MiB after eviction (%+.1f MiB above idle)\n",
              idle / 1024.0, peak / 1024.0, evicted / 1024.0, (evicted - idle) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ::setenv("TARVELLE_SOURCE_DIR", TARVELLE_SOURCE, 0);
  tvl::ai::testing::TempDir dir;
  const std::string pool = dir / "pool";
  std::filesystem::create_directories(pool);
  // 640 x 480 JPEG photos: red for the classifier and the image embedding, blue for
  // the detector's three faces.
  cv::imwrite(pool + "/photo.jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 255)));
  cv::imwrite(pool + "/faces.jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar(255, 0, 0)));
  tvl::ai::testing::UseFolders(dir / "unused", pool);  // the direct runs read through the same checks

  tvl::ai::testing::MakeModels(dir / "tiny");
  const std::string make_real = "/usr/bin/python3 '" + tvl::ai::testing::ModelScript() + "' '" + (dir / "real") +
                                "' --weight real";
  if (std::system(make_real.c_str()) != 0) Die("model generator failed: " + make_real);

  std::printf("bench_ai: %.1f s a measurement, %u cores; ratio = gRPC calls/s over direct calls/s\n", seconds,
              std::thread::hardware_concurrency());
  BenchSet("small models: the per-call fixed cost of the server (inference is next to nothing)", dir / "tiny", pool,
           seconds);
  BenchSet("models of real weight (one inference takes tens to hundreds of ms)", dir / "real", pool, seconds);
  return 0;
}
