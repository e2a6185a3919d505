// Running an outside program on a pseudo-terminal of its own.
//
// Some programs (image pulls, log followers, compose deployments) only draw their
// progress display on a terminal. StartOnPty starts the program of a Command (the
// same argument vector, working folder and environment as RunCmd, never a shell
// line) as the leader of a new session whose controlling terminal is the slave side
// of a new pseudo-terminal of the given size; its standard input, output and error
// all go to that terminal; no other descriptor of the caller reaches it. The caller
// reads the combined output from the master side.
//
// Cancelling: when the Command's stop token is requested, or its deadline passes while
// Wait() runs, the program's whole process group is killed (SIGKILL); Kill() does the
// same at once.
//
//   auto p = sutils::StartOnPty(cmd, 0, 100);
//   if (!p) return p.error();
//   char buf[4096];
//   for (ssize_t n; (n = (*p)->Read(buf, sizeof buf)) > 0;) Forward(buf, n);
//   Status st = (*p)->Wait();
//
// Read and Wait may run on different threads; Kill and Close may be called from any
// thread. The object must outlive the threads that use it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/sutils/cmd.h"
#include "common/tvlerrors/error.h"

namespace tvl::sutils {

class PtyProcess {
 public:
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads up to n bytes of the program's terminal output, blocking until some arrive.
  // Returns the count, or 0 once the output has ended (the program and every process
  // that held the terminal have gone, or Close was called). Never fails otherwise.
  ssize_t Read(char* buf, size_t n);
  // Blocks until the program has exited (kills its group when the stop token is
  // requested or the deadline passes). Ok on exit status 0; otherwise "exit status N"
  // or "signal: killed" (as RunCmd words them). A second call returns the same result.
  Status Wait();
  // Writes all of `bytes` to the program's terminal, as if typed (answers to its
  // prompts). Error once the terminal is closed or the write fails.
  Status Write(std::string_view bytes);
  // Waits, at most `limit`, until the program has turned its terminal's echo off, as
  // a password prompt does; true once it is off. A program that prints its prompt
  // first and then turns echo off with a flush of pending input (7-Zip does) throws
  // away whatever was typed in between: an answer to such a prompt is written only
  // after this.
  bool WaitEchoOff(std::chrono::milliseconds limit);
  // Kills the program (through its pidfd) and its process group now; a no-op once
  // Wait has collected it, so a late call never reaches a process that reused the id.
  void Kill();
  // Closes the master side; a blocked Read returns 0. Idempotent.
  void Close();
  pid_t pid() const { return pid_; }

 private:
  friend Result<std::unique_ptr<PtyProcess>> StartOnPty(Command c, unsigned short rows, unsigned short cols);
  PtyProcess() = default;

  std::mutex mu_;  // guards reaped_ and result_ (Kill never signals a reaped id)
  pid_t pid_ = -1;
  int pidfd_ = -1;  // the program itself, whatever its number becomes after it is gone
  int master_ = -1;
  int wake_r_ = -1, wake_w_ = -1;  // Close wakes a blocked Read through this pipe
  std::atomic<bool> closed_{false};
  bool reaped_ = false;
  std::optional<Status> result_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::stop_token stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Starts c.program on a new pseudo-terminal of rows x cols (0 rows is allowed: the
// program then sees no height). stdin_fd/stdout_fd/stderr_fd of the Command are not
// used. Error: the terminal could not be made, or "fork/exec <program>: <reason>".
Result<std::unique_ptr<PtyProcess>> StartOnPty(Command c, unsigned short rows, unsigned short cols);

}  // namespace tvl::sutils
