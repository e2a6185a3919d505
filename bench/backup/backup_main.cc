// The system-data backup beside GNU `tar czf`, on the same generated folder in the
// same run.
//
//   build/bin/bench_backup            (BENCH_BYTES, default 300 MiB; BENCH_RUNS, default 3)
//
// The folder looks like the OS service's data folder: a few large database files of
// half-compressible pages, a message-bus store of JSON records, and many small
// configuration files. Each figure is the median of the runs; the archive is written
// by CompressFolder (temporary file, fsync, rename), tar's plainly. Goal: within 1.2
// times tar's time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/sutils/cmd.h"
#include "os/internal/application/backup/backup.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"alice", "photo", "2025", "backup", "album", "share", "device", "token", "space", "folder",
                        "{\"id\":", "\"name\":", "null", "true", "0x7f3a", "syspool", "/home/alice", "jpg", "mp4"};

// Text of words with a share of random bytes, so that gzip has real work to do.
void Fill(std::mt19937_64& rng, std::string& out, size_t n, int random_percent) {
  out.clear();
  out.reserve(n);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kWords)) - 1), pct(0, 99), byte(0, 255);
  while (out.size() < n) {
    if (pct(rng) < random_percent) {
      for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(byte(rng)));
    } else {
      out += kWords[pick(rng)];
      out.push_back(' ');
    }
  }
  out.resize(n);
}

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void Generate(const fs::path& dir, size_t bytes) {
  std::mt19937_64 rng(42);
  std::string buf;
  size_t db = bytes * 6 / 10, bus = bytes * 3 / 10, small = bytes - db - bus;
  for (int i = 0; i < 4; ++i) {
    Fill(rng, buf, db / 4, 40);
    WriteFile(dir / "db" / ("tarvelle" + std::to_string(i) + ".db"), buf);
  }
  size_t blk = 8 << 20;
  for (size_t done = 0, i = 0; done < bus; done += blk, ++i) {
    Fill(rng, buf, std::min(blk, bus - done), 25);
    WriteFile(dir / "nats" / "jetstream" / "TASKS" / "msgs" / (std::to_string(i) + ".blk"), buf);
  }
  std::uniform_int_distribution<size_t> sz(200, 8000);
  size_t i = 0;
  for (size_t done = 0; done < small; ++i) {
    size_t n = std::min(sz(rng), small - done);
    Fill(rng, buf, n, 5);
    WriteFile(dir / "conf" / std::to_string(i % 40) / ("item" + std::to_string(i) + ".json"), buf);
    done += n;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  size_t bytes = 300ull << 20;
  if (const char* b = std::getenv("BENCH_BYTES")) bytes = std::strtoull(b, nullptr, 10);
  int runs = 3;
  if (const char* r = std::getenv("BENCH_RUNS")) runs = std::max(1, std::atoi(r));
  char tmpl[] = "/tmp/tvl-bench-backup-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path folder = root / "userdata" / "tarvelle";
  Generate(folder, bytes);
  std::vector<double> ours, tar;
  uintmax_t ours_size = 0, tar_size = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto st = tvl::application::backup::CompressFolder(folder.string(), "userdata/tarvelle", (root / "ours.backup").string());
    auto t1 = Clock::now();
    if (!st) {
      std::fprintf(stderr, "CompressFolder: %s\n", st.error().Text().c_str());
      return 1;
    }
    auto tr = tvl::sutils::RunCmd(tvl::sutils::Cmd(
        "tar", {"czf", (root / "tar.backup").string(), "-C", root.string(), "userdata/tarvelle"}));
    auto t2 = Clock::now();
    if (!tr) {
      std::fprintf(stderr, "tar: %s\n", tr.error().Text().c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    tar.push_back(std::chrono::duration<double>(t2 - t1).count());
    ours_size = fs::file_size(root / "ours.backup");
    tar_size = fs::file_size(root / "tar.backup");
  }
  double o = Median(ours), t = Median(tar);
  std::printf("system-data backup of %.0f MiB (median of %d runs)\n", bytes / 1048576.0, runs);
  std::printf("  BackupToDest archive step  %7.2f s  %7.1f MiB/s  archive %.1f MiB\n", o, bytes / 1048576.0 / o,
              ours_size / 1048576.0);
  std::printf("  GNU tar czf                %7.2f s  %7.1f MiB/s  archive %.1f MiB\n", t, bytes / 1048576.0 / t,
              tar_size / 1048576.0);
  std::printf("  ratio ours/tar             %7.2f  (goal: at most 1.2)\n", o / t);
  fs::remove_all(root);
  return 0;
}
