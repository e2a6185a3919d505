/*
 * Turns chain and rule operations into argument lists for the iptables program and hands them to
 * the shared runner. Changes go through run, which passes back the runner's status, while
 * ChainExists parses the text that List fetches. The conditional operations ask Exists first and
 * then call the plain one, so repeating them leaves the chain as it was. No rule is remembered
 * here: the kernel's table is asked each time, and the check and the change are two separate runs.
 */
#include "os/internal/osservice/network/iptables.h"

#include <sstream>

namespace tvl::osservice::network {

namespace {
// Each run carries its own limit, so a check followed by a change has two of them.
constexpr auto kLimit = std::chrono::seconds(30);

// head is a by-value copy, so the rule's words are added after the table and chain without
// altering the caller's list.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& rule) {
  head.insert(head.end(), rule.begin(), rule.end());
  return head;
}
}  // namespace

IPTables::IPTables(std::shared_ptr<Runner> runner, std::string program)
    : runner_(std::move(runner)), program_(std::move(program)) {}

Status IPTables::run(std::vector<std::string> args) {
  return runner_->Run(Call{program_, std::move(args), kLimit});
}

Result<std::string> IPTables::List(const std::string& table) {
  return runner_->Output(Call{program_, {"-t", table, "-S"}, kLimit});
}

Result<bool> IPTables::ChainExists(const std::string& table, const std::string& chain) {
  auto out = List(table);
  if (!out) return Err(out.error());
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    // "-N NAME" for own chains, "-P NAME POLICY" for the built-in ones
    std::istringstream words(line);
    std::string flag, name;
    words >> flag >> name;
    // The name is compared as a whole word: "-N FOO-BAR" does not match FOO. Rule lines start with
    // -A and are passed over, even when they mention the chain.
    if ((flag == "-N" || flag == "-P") && name == chain) return true;
  }
  return false;
}

Status IPTables::NewChain(const std::string& table, const std::string& chain) {
  return run({"-t", table, "-N", chain});
}
Status IPTables::ClearChain(const std::string& table, const std::string& chain) {
  return run({"-t", table, "-F", chain});
}
Status IPTables::DeleteChain(const std::string& table, const std::string& chain) {
  return run({"-t", table, "-X", chain});
}

bool IPTables::Exists(const std::string& table, const std::string& chain, const std::vector<std::string>& rule) {
  return run(With({"-t", table, "-C", chain}, rule)).has_value();
}

Status IPTables::Append(const std::string& table, const std::string& chain, const std::vector<std::string>& rule) {
  return run(With({"-t", table, "-A", chain}, rule));
}
Status IPTables::Insert(const std::string& table, const std::string& chain, int pos,
                        const std::vector<std::string>& rule) {
  return run(With({"-t", table, "-I", chain, std::to_string(pos)}, rule));
}
Status IPTables::Delete(const std::string& table, const std::string& chain, const std::vector<std::string>& rule) {
  return run(With({"-t", table, "-D", chain}, rule));
}

Status IPTables::AppendUnique(const std::string& table, const std::string& chain,
                              const std::vector<std::string>& rule) {
  if (Exists(table, chain, rule)) return Ok();
  return Append(table, chain, rule);
}
// A rule that is already present keeps its place; pos counts only when the rule is new.
Status IPTables::InsertUnique(const std::string& table, const std::string& chain, int pos,
                              const std::vector<std::string>& rule) {
  if (Exists(table, chain, rule)) return Ok();
  return Insert(table, chain, pos, rule);
}
Status IPTables::DeleteIfExists(const std::string& table, const std::string& chain,
                                const std::vector<std::string>& rule) {
  if (!Exists(table, chain, rule)) return Ok();
  return Delete(table, chain, rule);
}

}  // namespace tvl::osservice::network
