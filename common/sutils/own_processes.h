// The processes a program may signal: its own sandbox root's.
//
//   // Every process named "frpc" of this appliance, never another root's:
//   auto pids = tvl::sutils::OwnProcesses([](const tvl::sutils::ProcessInfo& p) { return p.comm == "frpc"; });
//   for (pid_t pid : pids) (void)tvl::sutils::SignalOwnProcess(pid, SIGKILL);
//
// On the appliance (no sandbox root, RootPrefix() empty) every process of the machine
// is the caller's own. Under a sandbox root (make run, tests) a process is the caller's
// own when its environment names the same root in TARVELLE_ROOT (the system's programs,
// the stand-ins and every daemon the scripts start for the root inherit it) or its
// working folder lies under the root: the rule by which the stand-ins' `killall`,
// `pkill` and `pgrep` confine themselves. Several roots side by side on one machine
// (developers, CI, benchmarks) so never reach each other's processes, whatever names
// or ports they share.
//
// Every kill by name or by port in the programs goes through here. The functions read
// /proc only, take no locks and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

// What a selector sees of a process.
struct ProcessInfo {
  pid_t pid = 0;
  std::string comm;  // the command name as the kernel keeps it (at most 15 bytes)
};

// True when `pid` runs and belongs to the caller's sandbox root (see above).
bool IsOwnProcess(pid_t pid);

// The running processes of the caller's sandbox root that `select` accepts, in
// ascending pid order; never this process nor any of its ancestors (a name that
// matches the caller, or the shell that started it, must not take it down).
std::vector<pid_t> OwnProcesses(const std::function<bool(const ProcessInfo&)>& select);

// The same for the sandbox root named `root` (for a test's clean-up of a root it made;
// trailing slashes do not count): its running processes that `select` accepts (all
// without one), never the caller nor its ancestors. An empty `root` names no sandbox and
// gives nothing.
std::vector<pid_t> ProcessesOfSandbox(std::string_view root, const std::function<bool(const ProcessInfo&)>& select = {});

// Sends `sig` to `pid` when it is one of the caller's own processes. Errors: "process
// <pid> is not of this sandbox" (nothing is sent), or the kernel's refusal as
// "kill <pid>: <reason>".
Status SignalOwnProcess(pid_t pid, int sig);

}  // namespace tvl::sutils
