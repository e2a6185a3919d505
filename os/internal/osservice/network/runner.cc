/*
 * Turns a Call into a command of the common runner, attaching a timeout only when the call has a
 * limit, and hands back success, output or an error.
 */
#include "os/internal/osservice/network/runner.h"

#include "common/sutils/cmd.h"

namespace tvl::osservice::network {

std::string Call::String() const {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

namespace {
sutils::Command ToCommand(const Call& c) {
  sutils::Command cmd = sutils::Cmd(c.program, c.args);
  if (c.limit) cmd = sutils::WithTimeout(std::move(cmd), *c.limit);
  return cmd;
}
}  // namespace

Status ExecRunner::Run(const Call& c) { return sutils::RunCmd(ToCommand(c)); }

Result<std::string> ExecRunner::Output(const Call& c) {
  sutils::CmdOutput o = sutils::RunCmdWithRes(ToCommand(c));
  if (!o.ok()) {
    // Standard error text takes precedence; the run status is the fallback for a program that
    // failed silently.
    if (!o.err.empty()) return Err(o.err);
    return Err(o.status.error());
  }
  return std::move(o.out);
}

}  // namespace tvl::osservice::network
