// The rows of the network, container, download, key-value, app, camera, task,
// tunnel-signalling and monitoring routes. Firewall and container changes, and app
// installs and updates, are the administrator's.
#include "core/modules/tvlcore/cmd/app/app.h"
#include "core/modules/tvlcore/cmd/downloader/downloader.h"
#include "core/modules/tvlcore/cmd/kv/kvapi.h"
#include "core/modules/tvlcore/cmd/net/net.h"
#include "core/modules/tvlcore/cmd/nvr/nvrapi.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/onvif_handlers.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/webrtc.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {
namespace {

using C = Check;

// Builds a row whose answer comes from an OS service path instead of a handler here. The type of
// the fifth argument picks the overload: a string such as "/os/task/list" lands here, a handler
// function in the overload below, and a call with four arguments can only mean this one. The sixth
// argument is a method name for the OS side. The location is a default argument, so it is
// evaluated where R is called and names the row's line in the table; calling R from inside another
// helper without passing the location on would record that helper's line instead.
Row R(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group,
      std::string_view os_path = "", std::string_view os_method = "", std::source_location where = std::source_location::current()) {
  // The braces fill the row by position, so the order must stay that of Row: method, path, own
  // checks, group checks, OS path, handler, OS method, location. The null handler is what sets
  // these rows apart from the ones the core answers. For "/tvl/net/vpn/user/session/list" the
  // result is method "POST", own checks kLogin, no group checks, OS path
  // "/os/ethernet/vpn/user/sessions" and OS method "GET"; it is the one row in this table that
  // names an OS method, the other forwarded rows leave it empty.
  return Row{m, p, std::move(own), std::move(group), os_path, nullptr, os_method, where};
}
// A row the core answers itself.
Row R(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group, web::Handler h,
      std::source_location where = std::source_location::current()) {
  // The mirror of the forwarded row: the OS path and OS method stay empty and the handler is set.
  // "/tvl/net/ports" becomes "GET" with own checks kLogin, an empty group list and
  // net::GetAllowPorts as its handler. The two check lists have the same type, so swapping them
  // compiles without a warning and moves the check to the other list. They and the handler arrive
  // by value and are moved on, which spares a second copy at this step.
  return Row{m, p, std::move(own), std::move(group), "", std::move(h), "", where};
}

namespace rtc = rtctunnel;

// A tunnel-signalling row: its handler behind the login check.
Row H(std::string_view m, std::string_view p, web::Handler h, std::source_location where = std::source_location::current()) {
  // The check is fixed here to kLogin in the own list, with an empty group list, so a signalling
  // route that needs another check has to be written with R. The row is built directly, not
  // through R, and passes on the location taken at the call, so the recorded line is the one in
  // the table. The path is one of the rtctunnel route constants and is kept as a view, so its text
  // has to outlive the table.
  return Row{m, p, {Check::kLogin}, {}, "", std::move(h), "", where};
}

}  // namespace

// Adds this file's rows behind those already in the vector; it clears nothing and looks for no
// duplicates, so a second call on the same vector would add them all again. Method and path
// together tell rows apart: "/tvl/net/frp/strategy" appears as GET for a login and as POST for the
// administrator. Two rows can also share a handler: net::SetFrpNodeStrategy serves that POST
// behind kLoginAdmin and "/tvl/net/frp/strategy/by/remote" behind kRemoteCaller, so a change to it
// reaches both callers. The /tvl/net and tunnel rows keep their checks in the own list, the other
// groups in the group list.
void AppendNetRows(std::vector<Row>& rows) {
  // The braced list is built completely, in the order written, and then copied to the end of the
  // vector. Elements of such a list are constant, so they cannot be moved out, and whatever a
  // handler captures must be copyable. The insert may reallocate, which ends the validity of
  // references and iterators the caller holds into rows. The download and key-value rows spell out
  // Row with six fields and leave the OS method and location to Row's own defaults. The tunnel
  // lambdas capture nothing and call rtc::Default() when a request arrives, not while the table is
  // built.
  rows.insert(rows.end(), {
    // /tvl/net
    R("GET", "/tvl/net/tarve/devices", {}, {}, net::NetGetAllTarveDevice),
    R("GET", "/tvl/net/ports", {C::kLogin}, {}, net::GetAllowPorts),
    R("POST", "/tvl/net/port/allow", {C::kLoginAdmin}, {}, net::AllowPorts),  // administrator: firewall
    R("POST", "/tvl/net/port/disable", {C::kLoginAdmin}, {}, net::DisablePorts),  // administrator: firewall
    R("POST", "/tvl/net/set/hostname", {C::kLoginAdmin}, {}, net::UpdateHostname),
    R("POST", "/tvl/net/set/device/name", {C::kLoginAdmin}, {}, net::UpdateDeviceName),
    R("POST", "/tvl/net/reset/hostname", {C::kLoginAdmin}, {}, net::ResetHostname),
    R("GET", "/tvl/net/broadcast/devices", {C::kLogin}, {}, net::NetBroadcastTarveDevice),
    R("GET", "/tvl/net/info", {C::kLogin}, {}, net::GetNetworkInfo),
    R("POST", "/tvl/net/bond/enable", {C::kLoginAdmin}, {}, "/os/ethernet/bond/enable"),
    R("POST", "/tvl/net/bond/disable", {C::kLoginAdmin}, {}, "/os/ethernet/bond/disable"),
    R("POST", "/tvl/net/bridge/enable", {C::kLoginAdmin}, {}, "/os/ethernet/bridge/enable"),
    R("POST", "/tvl/net/bridge/disable", {C::kLoginAdmin}, {}, "/os/ethernet/bridge/disable"),
    R("POST", "/tvl/net/ip/configs", {C::kLoginAdmin}, {}, "/os/ethernet/ip/configs"),
    R("GET", "/tvl/net/dns/cat", {C::kLoginAdmin}, {}, net::NetDNSCat),
    R("PUT", "/tvl/net/dns/change", {C::kLoginAdmin}, {}, net::NetDNSChange),
    R("GET", "/tvl/net/frp/list", {C::kLogin}, {}, net::GetFrpNodeList),
    R("GET", "/tvl/net/frp/strategy", {C::kLogin}, {}, net::GetFrpNodeStrategy),
    R("POST", "/tvl/net/frp/strategy", {C::kLoginAdmin}, {}, net::SetFrpNodeStrategy),
    R("GET", "/tvl/net/frp/enable", {C::kLoginAdmin}, {}, net::NetEnableFrp),
    R("GET", "/tvl/net/frp/disable", {C::kLoginAdmin}, {}, net::NetDisableFrp),
    R("GET", "/tvl/net/frp/status", {C::kLogin}, {}, net::NetStatusFrp),
    R("POST", "/tvl/net/frp/strategy/by/remote", {C::kRemoteCaller}, {}, net::SetFrpNodeStrategy),
    R("GET", "/tvl/net/vpn/status", {C::kLogin}, {}, net::VpnStatus),
    R("POST", "/tvl/net/vpn/enable", {C::kLoginAdmin}, {}, "/os/ethernet/vpn/enable"),
    R("POST", "/tvl/net/vpn/disable", {C::kLoginAdmin}, {}, "/os/ethernet/vpn/disable"),
    R("POST", "/tvl/net/vpn/enable/frp/proxy", {C::kLoginAdmin}, {}, "/os/ethernet/vpn/enable/frp/proxy"),
    R("POST", "/tvl/net/vpn/disable/frp/proxy", {C::kLoginAdmin}, {}, "/os/ethernet/vpn/disable/frp/proxy"),
    R("POST", "/tvl/net/vpn/enable/ddns/proxy", {C::kLoginAdmin}, {}, "/os/ethernet/vpn/enable/ddns/proxy"),
    R("POST", "/tvl/net/vpn/disable/ddns/proxy", {C::kLoginAdmin}, {}, "/os/ethernet/vpn/disable/ddns/proxy"),
    R("POST", "/tvl/net/vpn/user/session/add", {C::kLogin}, {}, "/os/ethernet/vpn/add/user"),
    R("POST", "/tvl/net/vpn/user/session/del", {C::kLogin}, {}, "/os/ethernet/vpn/del/user"),
    R("POST", "/tvl/net/vpn/user/session/update", {C::kLogin}, {}, "/os/ethernet/vpn/update/user"),
    R("POST", "/tvl/net/vpn/user/session/list", {C::kLogin}, {}, "/os/ethernet/vpn/user/sessions", "GET"),
    R("GET", "/tvl/net/vpn/user/config", {C::kLogin}, {}, "/os/ethernet/vpn/user/config"),
    R("POST", "/tvl/net/tcp/congestion/control", {C::kLoginAdmin}, {}, "/os/ethernet/tcp/congestion/control"),
    // /tvl/docker: reads for every user, changes for the administrator
    R("GET", "/tvl/docker/container/list", {}, {C::kLogin}, "/os/docker/container/list"),
    R("POST", "/tvl/docker/container/create", {}, {C::kLoginAdmin}, "/os/docker/container/create"),
    R("POST", "/tvl/docker/container/operate", {}, {C::kLoginAdmin}, "/os/docker/container/operate"),
    R("GET", "/tvl/docker/image/list", {}, {C::kLogin}, "/os/docker/image/list"),
    R("GET", "/tvl/docker/image/featured/list", {}, {C::kLogin}, "/os/docker/image/featured/list"),
    R("GET", "/tvl/docker/image/search", {}, {C::kLogin}, app::SearchImages),
    R("GET", "/tvl/docker/image/tag/search", {}, {C::kLogin}, app::SearchImageTags),
    R("POST", "/tvl/docker/image/pull", {}, {C::kLoginAdmin}, "/os/docker/image/pull"),
    R("POST", "/tvl/docker/image/pull/cancel", {}, {C::kLoginAdmin}, "/os/docker/image/pull/cancel"),
    R("POST", "/tvl/docker/image/remove", {}, {C::kLoginAdmin}, "/os/docker/image/remove"),
    R("POST", "/tvl/docker/image/load", {}, {C::kLoginAdmin}, "/os/docker/image/load"),
    R("GET", "/tvl/docker/network/list", {}, {C::kLogin}, "/os/docker/network/list"),
    R("POST", "/tvl/docker/network/create", {}, {C::kLoginAdmin}, "/os/docker/network/create"),
    R("POST", "/tvl/docker/network/remove", {}, {C::kLoginAdmin}, "/os/docker/network/remove"),
    R("POST", "/tvl/docker/registry/set", {}, {C::kLoginAdmin}, "/os/docker/registry/set"),
    R("POST", "/tvl/docker/registry/delete", {}, {C::kLoginAdmin}, "/os/docker/registry/delete"),
    R("GET", "/tvl/docker/registry/list", {}, {C::kLogin}, "/os/docker/registry/list"),
    R("GET", "/tvl/docker/compose/list", {}, {C::kLogin}, "/os/docker/compose/list"),
    R("GET", "/tvl/docker/compose/container/list", {}, {C::kLogin}, "/os/docker/compose/container/list"),
    R("POST", "/tvl/docker/compose/create", {}, {C::kLoginAdmin}, "/os/docker/compose/create"),
    R("POST", "/tvl/docker/compose/recreate", {}, {C::kLoginAdmin}, "/os/docker/compose/recreate"),
    R("POST", "/tvl/docker/compose/start", {}, {C::kLoginAdmin}, "/os/docker/compose/start"),
    R("POST", "/tvl/docker/compose/cancel", {}, {C::kLoginAdmin}, "/os/docker/compose/cancel"),
    R("POST", "/tvl/docker/compose/stop", {}, {C::kLoginAdmin}, "/os/docker/compose/stop"),
    R("POST", "/tvl/docker/compose/restart", {}, {C::kLoginAdmin}, "/os/docker/compose/restart"),
    R("POST", "/tvl/docker/compose/delete", {}, {C::kLoginAdmin}, "/os/docker/compose/delete"),
    // /tvl/download: starting, pausing and resuming change the caller's space (its
    // write right in a group space), removing may delete its files (delete right),
    // the lists and the parse of a stored torrent read it (read right)
    Row{"POST", "/tvl/download/uri", {}, {C::kLoginGroupWrite}, "", downloader::DownloadByUri},
    Row{"POST", "/tvl/download/bt", {}, {C::kLoginGroupWrite}, "", downloader::DownloadByBT},
    Row{"POST", "/tvl/download/bt/file", {}, {C::kLoginGroupWrite}, "", downloader::DownloadByBTFile},
    Row{"GET", "/tvl/download/bt/parse", {}, {C::kLoginGroupRead}, "", downloader::ParseBTPath},
    Row{"POST", "/tvl/download/bt/parse/file", {}, {C::kLogin}, "", downloader::ParseBTFile},
    Row{"GET", "/tvl/download/global/stat", {}, {C::kLogin}, "", downloader::GetGlobalStat},
    Row{"GET", "/tvl/download/active", {}, {C::kLoginGroupRead}, "", downloader::TellActive},
    Row{"GET", "/tvl/download/waiting", {}, {C::kLoginGroupRead}, "", downloader::TellWaiting},
    Row{"GET", "/tvl/download/stopped", {}, {C::kLoginGroupRead}, "", downloader::TellStopped},
    Row{"GET", "/tvl/download/status", {}, {C::kLoginGroupRead}, "", downloader::TellStatus},
    Row{"POST", "/tvl/download/pause", {}, {C::kLoginGroupWrite}, "", downloader::Pause},
    Row{"POST", "/tvl/download/unpause", {}, {C::kLoginGroupWrite}, "", downloader::Unpause},
    Row{"POST", "/tvl/download/remove", {}, {C::kLoginGroupDelete}, "", downloader::Remove},
    // /tvl/kv: a group space's values need its read right, changes its write right
    Row{"POST", "/tvl/kv/put", {}, {C::kLoginGroupWrite}, "", kvapi::PutKV},
    Row{"POST", "/tvl/kv/delete", {}, {C::kLoginGroupWrite}, "", kvapi::DeleteKV},
    Row{"GET", "/tvl/kv/value", {}, {C::kLoginGroupRead}, "", kvapi::GetKV},
    Row{"GET", "/tvl/kv/values", {}, {C::kLoginGroupRead}, "", kvapi::GetKVList},
    // /tvl/app
    R("POST", "/tvl/app/install", {}, {C::kLoginAdmin}, app::InstallApp),  // administrator: deploys what runs
    R("GET", "/tvl/app/info", {}, {C::kLogin}, "/os/app/info/by/user"),
    R("POST", "/tvl/app/update", {}, {C::kLoginAdmin}, app::UpdateApp),  // administrator: deploys what runs
    R("POST", "/tvl/app/config", {}, {C::kLoginGroupWrite}, "/os/app/event/config"),
    R("GET", "/tvl/app/config", {}, {C::kLogin}, "/os/app/event/config"),
    R("GET", "/tvl/app/installed/list", {}, {C::kLogin}, app::GetInstalledAppList),
    R("POST", "/tvl/app/cleanup", {}, {C::kLoginGroupWrite}, app::CleanupAppData),
    // /tvl/nvr: adding, changing, starting and stopping cameras change the caller's
    // space (its write right in a group space), deleting may remove recordings (delete
    // right), the records carry the stream addresses with their logins (read right)
    R("POST", "/tvl/nvr/camera/add", {}, {C::kLoginGroupWrite}, nvrapi::AddCameraConf),
    R("POST", "/tvl/nvr/camera/del", {}, {C::kLoginGroupDelete}, nvrapi::DelCameraConf),
    R("POST", "/tvl/nvr/camera/update", {}, {C::kLoginGroupWrite}, nvrapi::UpdateCamera),
    R("POST", "/tvl/nvr/camera/stream/start", {}, {C::kLoginGroupWrite}, nvrapi::StartCameraStream),
    R("POST", "/tvl/nvr/camera/stream/stop", {}, {C::kLoginGroupWrite}, nvrapi::StopCameraStream),
    R("GET", "/tvl/nvr/camera/info", {}, {C::kLoginGroupRead}, nvrapi::GetCameraConf),
    R("GET", "/tvl/nvr/camera/list", {}, {C::kLoginGroupRead}, nvrapi::GetAllCameraConf),
    R("GET", "/tvl/nvr/onvif/discovery", {}, {C::kLogin}, nvrplugins::DiscoverOnvifDevice),
    R("GET", "/tvl/nvr/onvif/streaming", {}, {C::kLogin}, nvrplugins::DetectOnvifDeviceStreaming),
    // /tvl/task
    R("GET", "/tvl/task/list", {}, {C::kLogin}, "/os/task/list"),
    R("GET", "/tvl/task/type/list", {}, {C::kLogin}, "/os/task/type/list"),
    R("POST", "/tvl/task/pause", {}, {C::kLoginGroupWrite}, "/os/task/pause"),
    R("POST", "/tvl/task/resume", {}, {C::kLoginGroupWrite}, "/os/task/resume"),
    R("POST", "/tvl/task/cancel", {}, {C::kLoginGroupWrite}, "/os/task/cancel"),
    R("POST", "/tvl/task/retry", {}, {C::kLoginGroupWrite}, "/os/task/retry"),
    R("POST", "/tvl/task/remove", {}, {C::kLoginGroupWrite}, "/os/task/remove"),
    R("POST", "/tvl/task/clear", {}, {C::kLoginGroupWrite}, "/os/task/clear"),
    R("GET", "/tvl/task/exist", {}, {C::kLogin}, "/os/task/exist"),
    // /tvl/webrtc
    // The tunnel's signalling needs a login: a peer connection reaches the core's routes.
    H("POST", rtc::kRouteOffer, [](web::Context& c) { rtc::Default().ClientOfferRequest(c); }),
    H("POST", rtc::kRouteAnswer, [](web::Context& c) { rtc::Default().ClientAnswerResponse(c); }),
    H("POST", rtc::kRouteClientOffer, [](web::Context& c) { rtc::Default().ClientOfferRequestV2(c); }),
    H("GET", rtc::kRouteServerOffer, [](web::Context& c) { rtc::Default().RequestServerOffer(c); }),
    H("POST", rtc::kRouteServerOfferReply, [](web::Context& c) { rtc::Default().ClientAnswerResponseV2(c); }),
    H("POST", rtc::kRouteCandidate, [](web::Context& c) { rtc::Default().AddCandidate(c); }),
    // /tvl/prometheus
    R("GET", "/tvl/prometheus/range/query", {}, {C::kLogin}, "/os/prometheus/range/query"),
    R("GET", "/tvl/prometheus/query", {}, {C::kLogin}, "/os/prometheus/query"),
    R("GET", "/tvl/prometheus/rules", {}, {C::kLogin}, "/os/prometheus/rules"),
  });
}

}  // namespace tvl::core::tvlcore
