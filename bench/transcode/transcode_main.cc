// Transcoding through the media handler's task beside the ffmpeg command line, and the
// stream-list route beside running ffprobe, on the same clip in the same run.
//
//   build/bin/bench_transcode       (BENCH_SECONDS, default 60; BENCH_PROBES, default 20)
//
// The clip is 1080p H.264 with AAC, made by ffmpeg from its lavfi sources. The task
// transcodes it to level 0 (1280x720, 2 Mbit/s) with the chain this machine has (the
// software one without a VA driver); the peer is `ffmpeg -c:v libx264 -preset
// ultrafast` at the same size and bit rate with AAC. The figure is the real-time
// factor (media seconds per wall second). The route is GET "/os/codec/stream/list" on a
// server on 127.0.0.1; its peer runs ffprobe with the handler's arguments. Each latency
// is the median. Goals: at least 0.8 of ffmpeg's speed; the route within 1.3 times
// ffprobe's time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "os/cmd/codec/routes_codec.h"
#include "os/internal/osservice/codec/codec_handler.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tvl;

namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool Run(std::vector<std::string> args) {
  auto st = sutils::RunCmd(sutils::Cmd("ffmpeg", std::move(args)));
  if (!st) std::fprintf(stderr, "ffmpeg: %s\n", st.error().Text().c_str());
  return st.has_value();
}

}  // namespace

int main() {
  const int seconds = EnvInt("BENCH_SECONDS", 60);
  const int probes = EnvInt("BENCH_PROBES", 20);
  char tmpl[] = "/tmp/tvl-bench-transcode-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  sutils::ScopedRoot scoped(root);
  const std::string space = root + "/home/ann/main/syspool/films";
  fs::create_directories(space);
  const std::string clip = space + "/clip.mp4";
  const std::string dur = std::to_string(seconds);
  std::printf("making a %d s 1080p clip...\n", seconds);
  if (!Run({"-v", "error", "-y", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + dur,
            "-f", "lavfi", "-i", "sine=frequency=440:duration=" + dur, "-c:v", "libx264", "-preset", "veryfast",
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip})) {
    return 1;
  }

  auto tvlfs = std::make_shared<vfs::TvlFSHandler>(nullptr);
  auto deps = osservice::codec::DefaultDeps(tvlfs, nullptr);
  deps.deinit_on_destroy = false;
  auto handler = std::make_shared<osservice::codec::CodecHandler>(std::move(deps));
  (void)handler->Init();

  // The task's run, as the task center calls it.
  osentity::PlayParam p;
  p.UGN = osentity::UserGroupNamespace{"ann", "", "main"};
  p.UFI = "/ufi/pool/syspool/films/clip.mp4";
  taskcenter::TaskDO task;
  task.Payload = jsonrec::ToJson(p);
  auto t0 = Clock::now();
  auto st = handler->Run(task);
  auto t1 = Clock::now();
  if (!st) {
    std::fprintf(stderr, "transcoding task: %s\n", st.error().Text().c_str());
    return 1;
  }
  const double task_rtf = seconds / Seconds(t0, t1);

  const std::string peer_out = root + "/ffmpeg.mkv";
  t0 = Clock::now();
  if (!Run({"-v", "error", "-y", "-nostdin", "-i", clip, "-map", "0:v:0", "-map", "0:a", "-vf", "scale=1280:720",
            "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2048k", "-c:a", "aac", peer_out})) {
    return 1;
  }
  t1 = Clock::now();
  const double ffmpeg_rtf = seconds / Seconds(t0, t1);

  // The stream list through the route, and ffprobe alone.
  auto app = std::make_shared<web::App>();
  codecroutes::Services s;
  s.codec = [handler] { return std::static_pointer_cast<osservice::CodecService>(handler); };
  s.tvlfs = [tvlfs] { return std::static_pointer_cast<osservice::TvlFSService>(tvlfs); };
  codecroutes::RegisterCodecRoutesWith(app->Group("/os/codec"), s);
  web::Server server(app);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) return 1;
  server.Start();
  web::Client http;
  std::vector<double> route, probe;
  for (int i = 0; i < probes; ++i) {
    web::ClientRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(*port) + "/os/codec/stream/list?ufi=" + p.UFI;
    req.headers.Set("x-username", "ann");
    req.headers.Set("x-namespace", "main");
    auto a = Clock::now();
    auto r = http.Do(req);
    if (!r || (*r)->ReadAll().value_or("").find("\"A00200\"") == std::string::npos) {
      std::fprintf(stderr, "stream list failed\n");
      return 1;
    }
    route.push_back(Seconds(a, Clock::now()) * 1000);
    a = Clock::now();
    auto out = sutils::RunCmdWithRes(
        sutils::Cmd("ffprobe", {"-v", "quiet", "-show_format", "-show_streams", "-print_format", "json", clip}));
    if (!out.ok()) return 1;
    probe.push_back(Seconds(a, Clock::now()) * 1000);
  }
  server.Shutdown(std::chrono::seconds(2));

  std::printf("transcode %d s 1080p -> 1280x720 2 Mbit/s\n", seconds);
  std::printf("  task (GStreamer)            %6.2fx real time\n", task_rtf);
  std::printf("  ffmpeg libx264 ultrafast    %6.2fx real time\n", ffmpeg_rtf);
  std::printf("  ratio task/ffmpeg           %6.2f   (goal >= 0.80)\n", task_rtf / ffmpeg_rtf);
  std::printf("stream list, median of %d\n", probes);
  std::printf("  GET /os/codec/stream/list   %7.1f ms\n", Median(route));
  std::printf("  ffprobe                     %7.1f ms\n", Median(probe));
  std::printf("  ratio route/ffprobe         %6.2f   (goal <= 1.30)\n", Median(route) / Median(probe));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
