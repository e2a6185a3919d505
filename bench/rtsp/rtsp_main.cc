// One RTSP viewer of a 1080p publication beside ffmpeg transcoding the same clip to the
// same size and bit rate, in the same run.
//
//   build/bin/bench_rtsp       (BENCH_SECONDS, default 20)
//
// The clip is 1080p H.264 with AAC at 30 frames a second, made by ffmpeg from its lavfi
// sources. The publication runs on the RTSP server of this process (127.0.0.1, a free
// port), at the level of 720p and of 1080p; one viewer (`ffmpeg -rtsp_transport tcp`,
// writing to the null muxer) plays it whole. Figures: the server's CPU seconds per
// second of media (this process's CPU while the viewer plays: one decode and one
// encode per viewer), the frames the viewer received a second, and the same CPU figure
// of `ffmpeg -c:v libx264 -preset ultrafast` at the publication's size and bit rate
// with AAC. Goal: the viewer's CPU within 1.3 times ffmpeg's.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/application/gstreamer-rtsp/rtsp_holder.h"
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

double CPU(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

bool Run(std::vector<std::string> args) {
  auto st = sutils::RunCmd(sutils::Cmd("ffmpeg", std::move(args)));
  if (!st) std::fprintf(stderr, "ffmpeg: %s\n", st.error().Text().c_str());
  return st.has_value();
}

// The last "frame=N" of ffmpeg's progress output.
long Frames(const std::string& progress) {
  static const std::regex re(R"(frame=(\d+))");
  long n = -1;
  for (std::sregex_iterator it(progress.begin(), progress.end(), re), end; it != end; ++it) n = std::stol((*it)[1]);
  return n;
}

}  // namespace

int main() {
  const int seconds = EnvInt("BENCH_SECONDS", 20);
  char tmpl[] = "/tmp/tvl-bench-rtsp-XXXXXX";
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
  auto cdeps = osservice::codec::DefaultDeps(tvlfs, nullptr);
  cdeps.deinit_on_destroy = false;
  auto codec = std::make_shared<osservice::codec::CodecHandler>(std::move(cdeps));
  (void)codec->Init();

  application::rtsp::ServerLayer layer;
  application::rtsp::RTSPDeps d;
  d.tvlfs = [&] { return std::static_pointer_cast<osservice::TvlFSService>(tvlfs); };
  d.codec = [&] { return std::static_pointer_cast<osservice::CodecService>(codec); };
  d.network_info = [] { return Result<std::vector<osentity::EthernetDeviceInfo>>{}; };
  d.frp_enabled = [] { return false; };
  d.layer = &layer;
  d.port = "0";
  d.address = "127.0.0.1";
  auto holder = std::make_shared<application::rtsp::RTSPHolder>(d);
  std::thread server([&] { (void)holder->SetupGstreamerServer(); });
  auto port = layer.WaitReady(std::chrono::seconds(10));
  if (!port) {
    std::fprintf(stderr, "the RTSP server did not start\n");
    return 1;
  }

  auto session = tvlfs->GetSession(osentity::UserGroupNamespace{"ann", "", "main"}, "syspool");
  auto info = codec->GetStreamList(**session, "/films/clip.mp4");
  if (!info || info->VideoStreams.empty()) {
    std::fprintf(stderr, "the clip cannot be probed\n");
    return 1;
  }
  const auto& v = info->VideoStreams[0];
  std::printf("%-8s %-12s %14s %12s %16s %8s\n", "level", "size", "viewer cpu/s", "viewer fps", "ffmpeg cpu/s",
              "ratio");
  for (int64_t index : {int64_t{0}, static_cast<int64_t>(v.ScaleList.size()) - 1}) {
    auto [w, h, bps] = v.GetWidthAndHeight(index);
    osentity::PlayParam p;
    p.UGN = osentity::UserGroupNamespace{"ann", "", "main"};
    p.UFI = "/ufi/pool/syspool/films/clip.mp4";
    p.VideoStreamIndex = 0;
    p.VideoLevel = index;
    p.AudioStreamIndex = 0;
    auto e = holder->VideoOut("bench", p);
    if (!e) {
      std::fprintf(stderr, "publication failed: %s\n", e.error().Text().c_str());
      return 1;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(*port) + e->MountPoint;
    const double cpu0 = CPU(RUSAGE_SELF);
    const auto t0 = Clock::now();
    auto viewer = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("ffmpeg", {"-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-map", "0", "-c",
                               "copy", "-f", "null", "-progress", "pipe:1", "-"}),
        std::chrono::seconds(seconds * 4 + 60)));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double server_cpu = CPU(RUSAGE_SELF) - cpu0;
    if (!viewer.ok()) {
      std::fprintf(stderr, "viewer failed: %s\n", viewer.err.c_str());
      return 1;
    }
    const long frames = Frames(viewer.out);

    const double peer0 = CPU(RUSAGE_CHILDREN);
    if (!Run({"-v", "error", "-y", "-nostdin", "-i", clip, "-map", "0:v", "-map", "0:a", "-vf",
              "scale=" + std::to_string(w) + ":" + std::to_string(h), "-c:v", "libx264", "-preset", "ultrafast",
              "-b:v", std::to_string(bps / 1024) + "k", "-c:a", "aac", "-f", "null", "-"})) {
      return 1;
    }
    const double peer_cpu = CPU(RUSAGE_CHILDREN) - peer0;
    const double viewer_per_s = server_cpu / seconds;
    const double peer_per_s = peer_cpu / seconds;
    std::printf("%-8lld %-12s %14.3f %12.1f %16.3f %8.2f\n", static_cast<long long>(index),
                (std::to_string(w) + "x" + std::to_string(h)).c_str(), viewer_per_s,
                wall > 0 ? static_cast<double>(frames) / wall : 0.0, peer_per_s,
                peer_per_s > 0 ? viewer_per_s / peer_per_s : 0.0);
  }
  std::printf("goal: viewer cpu within 1.3x ffmpeg's\n");
  layer.DestroyServer();
  server.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
