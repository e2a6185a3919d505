// Running outside programs.
//
// A Command is prepared by the caller: the program (looked up on PATH, or a path), one
// argument a vector element (never a shell line built from data), and optionally a
// working folder, an environment, stream destinations and a deadline. The runners add
// no time limit, logging or retry of their own.
//
// The child runs in a process group of its own; at the deadline (or when `stop` is
// requested) the whole group is killed, so a shell's children cannot keep the call
// waiting. After the program itself has exited, its captured streams are read for at
// most one more second (a background process it started may hold them open). Standard
// output that nobody captures or redirects is discarded. The child gets its three
// streams and no other descriptor of the caller (sockets, pipes, files).
//
// Every runner blocks the calling thread until the program has exited and its streams
// are drained, and may be called from any number of threads at once. Returned texts
// are the caller's own copies.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> dir;               // working folder; unset: the caller's
  std::optional<std::vector<std::string>> env;  // "KEY=value" items; unset: inherit
  int stdin_fd = -1;                            // read from this fd; -1: /dev/null
  int stdout_fd = -1;                           // write to this fd (when not captured)
  int stderr_fd = -1;                           // write to this fd (when not captured)
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;                         // also kills the program

  // The command line for logs: program and arguments joined by blanks.
  std::string String() const;
};

// Command{program, args}.
Command Cmd(std::string program, std::vector<std::string> args = {});
// The same command with a deadline `d` from now.
Command WithTimeout(Command c, std::chrono::milliseconds d);

// What a capturing runner returns: both streams (also when the run failed) and the run
// error unchanged ("exit status N", "signal: killed", or the start failure).
struct CmdOutput {
  std::string out;
  std::string err;
  Status status;

  bool ok() const { return status.has_value(); }
};

// Runs and captures standard error. Error: the captured standard error, whole and
// untrimmed, when there is any; else the run error itself.
Status RunCmd(Command c);
// As RunCmd, feeding `input` as standard input.
Status RunCmdWithStdin(Command c, std::string_view input);
// Captures both streams; the run error is never replaced by the error text.
CmdOutput RunCmdWithRes(Command c);
// As RunCmdWithRes (the streams are byte sequences in std::string).
CmdOutput RumCmdWithRawRes(Command c);
// "/bin/sh" "-c" script through RunCmd. For fixed pipelines only: never put request
// data into a script.
Status RunScript(std::string_view script);

// `text` as a double-quoted value of a GStreamer launch description: the quotes
// around it, and a backslash before every double quote and backslash inside it, so
// the text cannot end the value and add elements or properties.
std::string QuoteLaunchValue(std::string_view text);
// "/bin/sh" "-c" script capturing both streams; one final "\n" of the output removed.
// With a limit the shell's group is killed when it passes.
CmdOutput RunScriptWithRes(std::string_view script, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// "bash" with `args` (the script path first) through RunCmd. Empty list: error
// "脚本运行参数错误", nothing runs.
Status RunTarveScript(std::vector<std::string> args);

}  // namespace tvl::sutils
