// Figures for the hot paths of the base packages, each beside a peer measured in the
// same run:
//  - the cached mode read of the listener (called on most requests) beside the locked
//    read of the mode file it replaces;
//  - RunCmd with its pooled capture buffers beside libc system() running the same
//    program (/bin/true) through a shell;
//  - the XXH3-128 streaming hasher beside std::hash over the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "common/osentity/system_mode.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/hashing/hashing.h"
#include "common/sutils/root.h"

namespace {

struct Root {
  Root() {
    char tmpl[] = "/tmp/benchbaseXXXXXX";
    dir = mkdtemp(tmpl);
    // For the whole run: a scope in static storage that is never destroyed.
    static union Forever {
      Forever() {}
      ~Forever() {}
      tvl::sutils::ScopedRoot scope;
    } forever;
    new (&forever.scope) tvl::sutils::ScopedRoot(dir);
    (void)tvl::sutils::WriteFile(tvl::sutils::RootPath(tvl::osentity::kModeFile), "3", 0600);
  }
  ~Root() { std::filesystem::remove_all(dir); }
  std::string dir;
};

Root& TheRoot() {
  static Root r;
  return r;
}

void BM_ModeListenerCached(benchmark::State& state) {
  TheRoot();
  static auto listener = tvl::osentity::SystemModeListener::NewSystemModeListener();
  for (auto _ : state) benchmark::DoNotOptimize(listener->GetSystemMode());
}
BENCHMARK(BM_ModeListenerCached)->ThreadRange(1, 8);

void BM_Peer_ModeFileLockedRead(benchmark::State& state) {
  TheRoot();
  for (auto _ : state) benchmark::DoNotOptimize(tvl::osentity::GetSystemMode());
}
BENCHMARK(BM_Peer_ModeFileLockedRead)->ThreadRange(1, 8);

void BM_RunCmdTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tvl::sutils::RunCmd(tvl::sutils::Cmd("/bin/true")));
}
BENCHMARK(BM_RunCmdTrue)->Unit(benchmark::kMicrosecond);

void BM_Peer_LibcSystemTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(system("/bin/true"));
}
BENCHMARK(BM_Peer_LibcSystemTrue)->Unit(benchmark::kMicrosecond);

void BM_Xxh128(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    tvl::hashing::Xxh128Hash h;
    h.Write(data);
    benchmark::DoNotOptimize(h.Sum128());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Xxh128)->Arg(4096)->Arg(1 << 20);

void BM_Peer_StdHash(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string>{}(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Peer_StdHash)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
