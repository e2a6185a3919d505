// The load probe behind GetTarvelleBusyStatus: CPU use over a sample and the memory
// figures, read through LoadFigures so that tests hand in their own numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tvl::osservice {

struct MemFigures {
  uint64_t total = 0;       // bytes
  uint64_t available = 0;   // bytes
  uint64_t used = 0;        // bytes (total - available)
  uint64_t swap_total = 0;  // bytes
  uint64_t swap_free = 0;   // bytes
};

class LoadFigures {
 public:
  virtual ~LoadFigures() = default;
  // Total CPU use in percent over the sample; nullopt when it cannot be read.
  virtual std::optional<double> CpuPercent(std::chrono::milliseconds sample) = 0;
  // The memory and swap figures; nullopt when they cannot be read.
  virtual std::optional<MemFigures> Memory() = 0;
};

// /proc/stat and /proc/meminfo of this machine.
class ProcLoadFigures : public LoadFigures {
 public:
  std::optional<double> CpuPercent(std::chrono::milliseconds sample) override;
  std::optional<MemFigures> Memory() override;
};

// 0 idle, 1 busy, 2 overloaded, from a 100 ms CPU sample and the memory figures.
int BusyStatusFrom(LoadFigures& figures);

// Replaces the figures that GetTarvelleBusyStatus reads (null: this machine's).
void SetLoadFigures(std::shared_ptr<LoadFigures> figures);
std::shared_ptr<LoadFigures> CurrentLoadFigures();

}  // namespace tvl::osservice
