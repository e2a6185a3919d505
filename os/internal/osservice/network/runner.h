// How the network handler runs outside programs (nmcli, ip): one argument a vector
// element, never a shell line. ExecRunner runs them through the common command
// runner; tests hand in their own Runner to record the exact command sequences.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::osservice::network {

struct Call {
  std::string program;
  std::vector<std::string> args;
  // When set, the program is killed once it has run this long.
  std::optional<std::chrono::milliseconds> limit;

  // Program and arguments joined by blanks (for logs and tests).
  std::string String() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs and discards the output. Error: the program's standard error text, whole,
  // when it wrote any; else the run error ("exit status N", "signal: killed").
  virtual Status Run(const Call& c) = 0;
  // Runs and returns standard output; a failing run is an error as for Run.
  virtual Result<std::string> Output(const Call& c) = 0;
};

// Runs through sutils (RunCmd, RunCmdWithRes). Thread-safe.
class ExecRunner : public Runner {
 public:
  Status Run(const Call& c) override;
  Result<std::string> Output(const Call& c) override;
};

// The monotonic clock of the handler's time budgets; tests hand in their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace tvl::osservice::network
