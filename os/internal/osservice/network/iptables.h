// The iptables wrapper of the network handler: each operation is one or two runs of
// the `iptables` program through the handler's Runner (an argument vector, never a
// shell line). Rules are given as argument lists after the chain name, exactly as on
// the command line:
//
//   network::IPTables ipt(runner);
//   if (auto st = ipt.AppendUnique("filter", "TVL-INPUT", {"-p", "tcp", "--dport", "50000", "-j", "ACCEPT"}); !st) ...
//
// Thread-safe as far as the runner is; the kernel serialises concurrent changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"
#include "os/internal/osservice/network/runner.h"

namespace tvl::osservice::network {

class IPTables {
 public:
  explicit IPTables(std::shared_ptr<Runner> runner, std::string program = "iptables");

  // Whether the chain exists in the table (from the table's "-S" listing). An error
  // when the table cannot be listed.
  Result<bool> ChainExists(const std::string& table, const std::string& chain);
  // "-N": creates the chain.
  Status NewChain(const std::string& table, const std::string& chain);
  // "-F": flushes the chain.
  Status ClearChain(const std::string& table, const std::string& chain);
  // "-X": deletes the (empty, unreferenced) chain.
  Status DeleteChain(const std::string& table, const std::string& chain);
  // "-C": whether the chain holds the rule. A failing check (no such rule, no such
  // chain) counts as absent.
  bool Exists(const std::string& table, const std::string& chain, const std::vector<std::string>& rule);
  // "-A" / "-I <pos>" / "-D" of one rule.
  Status Append(const std::string& table, const std::string& chain, const std::vector<std::string>& rule);
  Status Insert(const std::string& table, const std::string& chain, int pos, const std::vector<std::string>& rule);
  Status Delete(const std::string& table, const std::string& chain, const std::vector<std::string>& rule);
  // The rule is appended / inserted only when the chain does not hold it yet.
  Status AppendUnique(const std::string& table, const std::string& chain, const std::vector<std::string>& rule);
  Status InsertUnique(const std::string& table, const std::string& chain, int pos,
                      const std::vector<std::string>& rule);
  // The rule is deleted only when the chain holds it.
  Status DeleteIfExists(const std::string& table, const std::string& chain, const std::vector<std::string>& rule);
  // The table's rules as "-S" prints them (for logs and tests).
  Result<std::string> List(const std::string& table);

 private:
  Status run(std::vector<std::string> args);
  std::shared_ptr<Runner> runner_;
  std::string program_;
};

}  // namespace tvl::osservice::network
