// The network routes that the core answers itself: interfaces, DNS servers, host and
// device names, discovery of the other appliances, the relay nodes, strategy, switch
// and status, the ports the firewall opens, and the VPN state. Each calls the OS
// service and answers with its own envelope.
//
// Replies: "A00200" "ok" with the data named below; "A00500" with the OS service's
// msg when it refuses; "A00400" with the translated parameter error for a bad body
// or name, before any OS call.
#pragma once

#include <functional>
#include <string>

#include "common/web/context.h"

namespace tvl::core::net {

// What the routes reach outside the OS service; each unset member takes the
// program's own.
struct Env {
  // One HEAD to a relay node's readiness URL, true on status 200 (one try).
  std::function<bool(const std::string& url)> probe;
};
// Set before serving (tests replace it).
void SetEnv(Env env);

// Reads: the interfaces (null without data), the DNS servers (a list), the
// appliances that answer the mDNS search for "tarvelle" (a list; "no searched
// device" when none answers), the relay node strategy.
void GetNetworkInfo(web::Context& ctx);
void NetDNSCat(web::Context& ctx);
void NetGetAllTarveDevice(web::Context& ctx);
void GetFrpNodeStrategy(web::Context& ctx);
// Never fail: the relay nodes and the open ports, empty when the OS call failed.
void GetFrpNodeList(web::Context& ctx);
void GetAllowPorts(web::Context& ctx);

// Changes. The DNS body is a JSON list of texts; a host name of 256 bytes or more is
// refused, an empty one sets the default host name (as ResetHostname does); the
// device name passes unchecked; the strategy body is a node strategy record.
void NetDNSChange(web::Context& ctx);
void UpdateHostname(web::Context& ctx);
void UpdateDeviceName(web::Context& ctx);
void ResetHostname(web::Context& ctx);
void NetBroadcastTarveDevice(web::Context& ctx);
void SetFrpNodeStrategy(web::Context& ctx);
void NetEnableFrp(web::Context& ctx);
void NetDisableFrp(web::Context& ctx);

// The user's ports, never the system's and always kept over a restart. Opening: a
// bad body is the parameter error, a refusal its text alone. Closing: a bad body is
// "A00500" "设置失败", a refusal "设置失败:" followed by its text.
void AllowPorts(web::Context& ctx);
void DisablePorts(web::Context& ctx);

// {"isOn", "frpURLStatuses", "metaNodeList"}: off (or unknown) without any probe and
// both lists null; on with every relay URL probed once, data nodes and meta nodes
// apart.
void NetStatusFrp(web::Context& ctx);
// {"vpn", "frpProxy", "DDNSProxy": false} from the two OS switches; "A00500" with the
// reply's msg when either reply carries no boolean.
void VpnStatus(web::Context& ctx);

}  // namespace tvl::core::net
