/*
 * Turns kernel counters into a three-step load verdict. Two readings of /proc/stat, a sample
 * apart, give the CPU percentage, one pass over /proc/meminfo gives the memory figures, and
 * BusyStatusFrom weighs both. The source of the figures is shared by the whole process behind a
 * mutex, made on first use and replaceable at run time; UsedMemoryBytes goes past it and reads
 * this machine directly.
 */
#include "os/internal/osservice/system/busy.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "os/internal/osservice/system_service.h"

namespace tvl::osservice {
namespace {

constexpr uint64_t kGiB = 1073741824ULL;
constexpr uint64_t k500MiB = 524288000ULL;

struct CpuTimes {
  uint64_t idle = 0, total = 0;
};

// The counters grow from boot, so one reading says nothing about the present load; CpuPercent
// subtracts two.
std::optional<CpuTimes> ReadCpuTimes() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
  CpuTimes t;
  uint64_t v = 0;
  for (int i = 0; i < 10 && (in >> v); ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;  // idle, iowait
  }
  if (t.total == 0) return std::nullopt;
  return t;
}

std::mutex g_mu;
std::shared_ptr<LoadFigures> g_figures;

}  // namespace

std::optional<double> ProcLoadFigures::CpuPercent(std::chrono::milliseconds sample) {
  auto a = ReadCpuTimes();
  if (!a) return std::nullopt;
  std::this_thread::sleep_for(sample);
  auto b = ReadCpuTimes();
  // A total that has not advanced would mean dividing by zero below.
  if (!b || b->total <= a->total) return std::nullopt;
  const double total = static_cast<double>(b->total - a->total);
  const double idle = static_cast<double>(b->idle >= a->idle ? b->idle - a->idle : 0);
  // With total up by 40 and idle up by 10 this is (40 - 10) / 40, so 75 percent.
  return (total - idle) / total * 100.0;
}

std::optional<MemFigures> ProcLoadFigures::Memory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  MemFigures m;
  bool have_total = false, have_avail = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    uint64_t kb = 0;
    if (!(ls >> key >> kb)) continue;
    const uint64_t bytes = kb * 1024;
    if (key == "MemTotal:") m.total = bytes, have_total = true;
    else if (key == "MemAvailable:") m.available = bytes, have_avail = true;
    else if (key == "SwapTotal:") m.swap_total = bytes;
    else if (key == "SwapFree:") m.swap_free = bytes;
  }
  // The swap lines may be absent: their zeros make BusyStatusFrom judge by available memory.
  if (!have_total || !have_avail) return std::nullopt;
  m.used = m.total >= m.available ? m.total - m.available : 0;
  return m;
}

int BusyStatusFrom(LoadFigures& figures) {
  const auto cpu = figures.CpuPercent(std::chrono::milliseconds(100));
  const auto mem = figures.Memory();
  if (!cpu || !mem) return 1;
  if (*cpu < 80 && mem->available > kGiB) return 0;
  // Up to 2 GiB of memory, free swap is the gauge: with 1000 MiB of swap, less than 200 MiB free
  // is overload.
  if (mem->total <= 2 * kGiB && mem->swap_total > 0) {
    return (*cpu > 95 || mem->swap_free < (mem->swap_total / 10) * 2) ? 2 : 1;
  }
  // A 4 GiB machine is overloaded below about 410 MiB available; from 5000 MiB of memory on, the
  // limit stays at 500 MiB.
  return (*cpu > 95 || mem->available < std::min(mem->total / 10, k500MiB)) ? 2 : 1;
}

void SetLoadFigures(std::shared_ptr<LoadFigures> figures) {
  std::lock_guard l(g_mu);
  g_figures = std::move(figures);
}

std::shared_ptr<LoadFigures> CurrentLoadFigures() {
  std::lock_guard l(g_mu);
  if (!g_figures) g_figures = std::make_shared<ProcLoadFigures>();
  return g_figures;
}

int GetTarvelleBusyStatus() {
  auto f = CurrentLoadFigures();
  return BusyStatusFrom(*f);
}

std::optional<uint64_t> UsedMemoryBytes() {
  auto m = ProcLoadFigures().Memory();
  if (!m) return std::nullopt;
  return m->used;
}

}  // namespace tvl::osservice
