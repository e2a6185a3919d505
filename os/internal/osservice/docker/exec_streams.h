// The byte streams of shells and log streams (ExecReader and ExecWriter of the
// service interface): FIFOs of exec processes and the terminal of a log follower.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "os/internal/osservice/docker_service.h"

namespace tvl::sutils {
class PtyProcess;
}

namespace tvl::osservice::docker {

// The output side of a shell: reads the FIFO the process's terminal writes to.
// EndOfWrite marks that the process has ended: what is left in the FIFO is still
// read, then Read returns 0.
class FifoReader final : public ExecReader {
 public:
  // Takes ownership of fd (opened read-write, so the FIFO never reports a false end
  // before the runtime opened its side).
  static Result<std::shared_ptr<FifoReader>> Open(const std::string& path);
  ~FifoReader() override;
  ssize_t Read(char* buf, size_t n) override;
  void Close() override;
  void EndOfWrite();

 private:
  FifoReader() = default;
  int fd_ = -1;
  int wake_r_ = -1, wake_w_ = -1;
  std::atomic<bool> ended_{false}, closed_{false};
};

// The input side of a shell: writes into the FIFO the process's terminal reads.
class FifoWriter final : public ExecWriter {
 public:
  static Result<std::shared_ptr<FifoWriter>> Open(const std::string& path);
  ~FifoWriter() override;
  Status Write(std::string_view data) override;
  void Close() override;

 private:
  FifoWriter() = default;
  std::mutex mu_;
  int fd_ = -1;
};

// A log stream: the terminal output of the log follower.
class PtyReader final : public ExecReader {
 public:
  explicit PtyReader(std::shared_ptr<sutils::PtyProcess> p) : p_(std::move(p)) {}
  ssize_t Read(char* buf, size_t n) override;
  void Close() override;

 private:
  std::shared_ptr<sutils::PtyProcess> p_;
};

}  // namespace tvl::osservice::docker
