// The network handler's packet filter: the appliance's input chain, the built-in
// service ports, and the port rules that users and the system open and close.
#include <algorithm>

#include <fmt/format.h>

#include "common/db/crud.h"
#include "common/log/log.h"
#include "os/internal/osservice/network/network_handler.h"

namespace tvl::osservice {

using osentity::PortsReqEntity;
using sqlitemodel::IptablesRule;

namespace {

constexpr const char* kFilter = "filter";

// openPort and closePort must build the same arguments, because the -C check and -D find a rule by
// its content. Port 50000 with "tcp" gives -p tcp --dport 50000 -j ACCEPT.
std::vector<std::string> PortRule(const char* proto, int64_t port) {
  return {"-p", proto, "--dport", std::to_string(port), "-j", "ACCEPT"};
}

bool ValidType(int64_t t) { return t == kPortSingle || t == kPortForward || t == kPortForward2; }

// The "端口不能为空" rule of a type: the port, and for forwards also the forward port.
bool MissingPort(int64_t type, int64_t port, int64_t forward) {
  if (port == 0) return true;
  // A forward entry with port 50000 and forward port 0 lacks a port; a kPortSingle entry with the
  // same values does not.
  return type != kPortSingle && forward == 0;
}

bool UserRange(int64_t port) { return port >= kUserPortMin && port <= kUserPortMax; }

PortsReqEntity EntityOf(const IptablesRule& r) {
  PortsReqEntity e;
  e.Type = r.PortType;
  e.Description = r.Description;
  e.Port = r.Port;
  e.ForwardPort = r.ForwardPort;
  e.Time = r.UpdatedAt;
  return e;
}

}  // namespace

// InitIptables opens these and isBuiltinPort keeps DisablePorts from closing them, so a port added
// here can no longer be closed through DisablePorts.
const std::vector<int>& BuiltinPorts() {
  static const std::vector<int> ports = {40110, 40100, 40443, 445,  548,  40888, 40800, 3702, 21,  2022, 2049,
                                         111,   2050,  2051,  875,  8554, 40200, 1900,  5353, 3260, 22};
  return ports;
}

bool NetworkHandler::isBuiltinPort(int64_t port) {
  const auto& b = BuiltinPorts();
  if (std::find(b.begin(), b.end(), port) != b.end()) return true;
  // The OS API port counts as built in under the same condition under which InitIptables opens it;
  // the mode is read anew on each call.
  return port == kOSAPIPort && factoryMode();
}

bool NetworkHandler::factoryMode() {
  osconst::Mode m = system_mode_();
  return m == osconst::kModeFactory || m == osconst::kModeAssembly;
}

// The caller must hold IptMu and have a non-null Ipt; neither is checked here. Errors are dropped
// per protocol, so a refused tcp rule does not stop the udp one.
void NetworkHandler::openPort(int64_t port) {
  for (const char* proto : {"tcp", "udp"}) (void)Ipt->AppendUnique(kFilter, std::string(kChainInput), PortRule(proto, port));
}

// Needs IptMu and a non-null Ipt, as openPort does. A rule that is not there is skipped, so
// closing a port twice has no further effect.
void NetworkHandler::closePort(int64_t port) {
  for (const char* proto : {"tcp", "udp"}) (void)Ipt->DeleteIfExists(kFilter, std::string(kChainInput), PortRule(proto, port));
}

Status NetworkHandler::InitIptables() {
  const std::string input(kChainInput), forward(kChainForward);
  // 1. the wrapper; the program must be there
  auto ipt = std::make_shared<network::IPTables>(runner_, iptables_program_);
  // Listing proves that the program runs before Ipt is published. If it fails on a first start,
  // Ipt stays null and AllowPorts and DisablePorts refuse with kErrNoFirewall.
  if (auto l = ipt->List(kFilter); !l) return Err(l.error());
  {
    std::lock_guard lock(IptMu);
    Ipt = ipt;
  }
  // 2.-3. own chains from an earlier start; the deletion of the input chain fails while
  // INPUT still jumps to it, which leaves it flushed
  for (const auto& chain : {input, forward}) {
    auto has = ipt->ChainExists(kFilter, chain);
    if (has && *has) {
      (void)ipt->ClearChain(kFilter, chain);
      (void)ipt->DeleteChain(kFilter, chain);
    }
  }
  // 4.
  (void)ipt->DeleteIfExists(kFilter, "FORWARD", {"-j", "REJECT"});
  // 5.
  auto has = ipt->ChainExists(kFilter, input);
  if (!has) return Err(has.error());
  // The chain is still there when its deletion failed above, and creating it a second time would
  // be an error.
  if (!*has) {
    if (auto st = ipt->NewChain(kFilter, input); !st) return st;
  }
  // 6.-11.
  std::vector<std::string> jump = {"-m", "comment", "--comment", std::string(kInputComment), "-j", input};
  // Position 1 puts the jump ahead of the REJECT appended below. A packet that matches nothing in
  // the own chain returns to INPUT, where it is accepted as icmp or reaches that REJECT.
  if (auto st = ipt->InsertUnique(kFilter, "INPUT", 1, jump); !st) return st;
  if (auto st = ipt->AppendUnique(kFilter, "OUTPUT", {"-j", "ACCEPT"}); !st) return st;
  if (auto st = ipt->AppendUnique(kFilter, "INPUT", {"-p", "icmp", "-j", "ACCEPT"}); !st) return st;
  if (auto st = ipt->AppendUnique(kFilter, "INPUT", {"-j", "REJECT"}); !st) return st;
  if (auto st = ipt->AppendUnique(kFilter, input, {"-s", "127.0.0.1", "-d", "127.0.0.1", "-j", "ACCEPT"}); !st) {
    return st;
  }
  // Replies to connections the appliance opened itself arrive on ports that have no rule; without
  // this line they would fall through to the REJECT.
  if (auto st = ipt->AppendUnique(kFilter, input, {"-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
      !st) {
    return st;
  }
  // 12. stored ports first, then the built-in ones (the OS API last, factory modes only)
  std::lock_guard lock(IptMu);
  // The forward port gets no rule here. A stored port that is also built in ends up with one rule
  // per protocol, since openPort appends only what is absent.
  for (const auto& r : GetAllIptablesRule()) openPort(r.Port);
  for (int p : BuiltinPorts()) openPort(p);
  if (factoryMode()) openPort(kOSAPIPort);
  return Ok();
}

std::vector<PortsReqEntity> NetworkHandler::GetAllowPorts() {
  std::vector<PortsReqEntity> out;
  for (const auto& r : GetAllIptablesRule()) out.push_back(EntityOf(r));
  return out;
}

// The whole list is checked before anything changes, so one bad entry refuses the batch.
// byTarvelle lifts the range limit alone. persist stores the row from which InitIptables reopens
// the port after it has flushed the chain.
Status NetworkHandler::AllowPorts(const std::vector<PortsReqEntity>& entries, bool byTarvelle, bool persist) {
  for (const auto& e : entries) {
    // port 0 is "empty" for every caller, before the range of the users' ports
    if (e.Port == 0 && ValidType(e.Type)) return Err(std::string(kErrPortEmpty));
    if (!byTarvelle && !UserRange(e.Port)) return Err(std::string(kErrPortRange));
    if (!ValidType(e.Type)) return Err(std::string(kErrPortType));
    if (MissingPort(e.Type, e.Port, e.ForwardPort)) return Err(std::string(kErrPortEmpty));
  }
  std::lock_guard lock(IptMu);
  if (!Ipt) return Err(std::string(kErrNoFirewall));
  for (const auto& e : entries) {
    if (persist) {
      IptablesRule row;
      row.PortType = e.Type;
      row.Description = e.Description;
      row.Port = e.Port;
      row.ForwardPort = e.ForwardPort;
      // A failed save, for instance because the port already has a row, is only logged: the old
      // row stays and the port is opened all the same.
      if (auto st = SaveIptablesRules(row); !st) TVL_LOGD("port rule {} not stored: {}", e.Port, st.error().Text());
    }
    openPort(e.Port);
  }
  return Ok();
}

// As in AllowPorts, all checks come before the first change. A port without a row passes them and
// still loses its rules; a built-in port loses its row but stays open.
Status NetworkHandler::DisablePorts(const std::vector<int64_t>& ports, bool byTarvelle, bool persist) {
  for (int64_t p : ports) {
    if (!byTarvelle && !UserRange(p)) return Err(std::string(kErrPortRange));
    auto row = GetIptablesRuleByPort(p);
    if (row.Port == 0 && row.Type == 0) continue;  // no row: nothing to check
    if (!ValidType(row.Type)) return Err(std::string(kErrPortState));
    if (MissingPort(row.Type, row.Port, row.ForwardPort)) return Err(std::string(kErrPortEmpty));
  }
  std::lock_guard lock(IptMu);
  if (!Ipt) return Err(std::string(kErrNoFirewall));
  for (int64_t p : ports) {
    if (persist && p != 0) (void)DeleteIptablesByPort(p);
    // the rules go whether or not the port had a row (ports opened without persist);
    // the built-in service ports stay open
    if (!isBuiltinPort(p)) closePort(p);
  }
  return Ok();
}

// The row is taken by value, so the callback can reset its ID and times without touching the
// caller's record. A port that already has a row is refused, whatever the type of either.
Status NetworkHandler::SaveIptablesRules(IptablesRule row) {
  if (!ValidType(row.PortType)) return Err(std::string(kErrPortType));
  if (MissingPort(row.PortType, row.Port, row.ForwardPort)) return Err(std::string(kErrPortEmpty));
  if (!SqliteService) return Err("sqlite db is unavailable");
  return SqliteService->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto n = db::Count(h, IptablesRule::Def(), "WHERE port = ?", {row.Port});
    if (!n) return Err(n.error());
    if (*n > 0) return Err(std::string(kErrPortInUse));
    row.ID = 0;
    row.CreatedAt = row.UpdatedAt = 0;
    return db::Insert(h, IptablesRule::Def(), row);
  });
}

// Port 0 is the one input reported as an error. A missing database or a failed delete still gives
// Ok, so the result does not tell whether the row is gone.
Status NetworkHandler::DeleteIptablesByPort(int64_t port) {
  if (port == 0) return Err(std::string(kErrPortEmpty));
  if (!SqliteService) return Ok();
  (void)SqliteService->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto n = db::Delete(h, IptablesRule::Def(), "WHERE port = ?", {port});
    if (!n) return Err(n.error());
    return Ok();
  });
  return Ok();
}

// No row, no database and a failed read all give the default entity, which DisablePorts recognises
// by Port 0 and Type 0.
PortsReqEntity NetworkHandler::GetIptablesRuleByPort(int64_t port) {
  PortsReqEntity out;
  if (!SqliteService) return out;
  (void)SqliteService->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::First(h, IptablesRule::Def(), "WHERE port = ? ORDER BY id", {port});
    if (!r) return Err(r.error());
    if (*r) out = EntityOf(**r);
    return Ok();
  });
  return out;
}

// False also covers a missing database and a failed count, so it means that no use was found.
bool NetworkHandler::IfIptablesRuleForwardPortInUse(int64_t port) {
  bool used = false;
  if (!SqliteService) return false;
  (void)SqliteService->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto n = db::Count(h, IptablesRule::Def(), "WHERE forward_port = ?", {port});
    if (!n) return Err(n.error());
    used = *n > 0;
    return Ok();
  });
  return used;
}

// When the database cannot be read the list is empty, and InitIptables then opens just the
// built-in ports.
std::vector<IptablesRule> NetworkHandler::GetAllIptablesRule() {
  std::vector<IptablesRule> out;
  if (!SqliteService) return out;
  auto st = SqliteService->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, IptablesRule::Def(), "ORDER BY id");
    if (!rows) return Err(rows.error());
    out = std::move(*rows);
    return Ok();
  });
  if (!st) TVL_LOGD("port rules unreadable: {}", st.error().Text());
  return out;
}

}  // namespace tvl::osservice
