// Copy of a tree of small files from one space to another through the copy task's
// executor (kernel copies within one file system, a block at a time, with progress),
// beside `cp -a` of the same tree in the same run.
//
//   build/bin/bench_sfscopy [files]      (default 10,000 files of 4 KiB in 100 folders)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sutils/root.h"
#include "common/task-center/task.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

int64_t MakeTree(const stdfs::path& dir, int files) {
  std::string block(4096, 'x');
  int64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    stdfs::path d = dir / ("d" + std::to_string(i % 100));
    if (i < 100) stdfs::create_directories(d);
    block[0] = static_cast<char>('a' + i % 26);
    std::ofstream(d / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << block;
    bytes += static_cast<int64_t>(block.size());
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  char tmpl[] = "/tmp/bench-sfscopy-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const stdfs::path root = tmpl;
  tvl::sutils::ScopedRoot scoped(root.string());
  const stdfs::path main = root / "home/alice/main/syspool";
  const stdfs::path priv = root / "home/alice/private/syspool";
  stdfs::create_directories(main);
  stdfs::create_directories(priv);
  int64_t bytes = MakeTree(main / "tree", files);
  // Nothing answers as the OS service: its calls (labels, notices) fail at once.
  tvl::core::tarvehttp::SetOSSettings({.base_url = "http://127.0.0.1:1", .deadline = std::chrono::seconds(1)});

  namespace task = tvl::stratafs::task;
  task::SFSCopyTask t;
  t.SrcUGN = {"alice", "alice", "main"};
  t.DestUGN = {"alice", "alice", "private"};
  auto src = tvl::ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/tree");
  auto dest = tvl::ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/");
  if (!src || !dest) return 1;
  t.SrcUFIs = {*src};
  t.DestUFI = *dest;
  t.TotalFile = files;
  t.TotalSize = bytes;
  task::SFSCopyTaskProcessor proc(t);
  tvl::taskcenter::TaskDO td;
  td.UUID = "bench";
  auto start = Clock::now();
  auto st = proc.Run(td);
  double ours = Seconds(start);
  if (!st) {
    std::fprintf(stderr, "copy task: %s\n", st.error().msg.c_str());
    return 1;
  }

  const std::string cmd = "cp -a '" + (main / "tree").string() + "' '" + (priv / "tree-cp").string() + "'";
  start = Clock::now();
  int rc = std::system(cmd.c_str());
  double cp = Seconds(start);
  if (rc != 0) return 1;

  std::printf("copy of %d files (%lld bytes) across two spaces: copy task %.3f s, cp -a %.3f s (%.2f of cp -a's speed, goal 0.8)\n",
              files, static_cast<long long>(bytes), ours, cp, cp / ours);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
