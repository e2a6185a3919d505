/*
 * Builds a WS-Discovery probe as XML, sends it once by UDP multicast and collects the raw replies
 * until a time window closes. SendProbe joins the two steps: the envelope is built with a new
 * message id and then handed to the sender, which knows nothing of its content. Callers in this
 * process share one mutex, held from before the socket opens until after it closes, because they
 * all bind the same port by default. Replies are returned as they came, neither parsed nor matched
 * to the probe's id.
 */
#include "core/modules/tvlcore/internal/application/nvr/onvif-discovery/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <pugixml.hpp>

#include "common/concurrent/blocking.h"
#include "common/random/random.h"
#include "common/sutils/netaddr.h"
#include "common/sutils/owned_fd.h"

namespace tvl::core::onvifdiscovery {
namespace {

// Puts one blank between the parts: {"a:T", "b:U"} gives "a:T b:U". SOAP discovery carries types
// and scopes as such blank-separated lists.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Reads errno, so it has to be called straight after the failed system call, before another call
// can change the value.
Error SysErr(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// pugixml may hand over its output in several chunks, so each one is appended.
struct CompactWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string buildProbeMessage(const std::string& uuid, const std::vector<std::string>& scopes,
                              const std::vector<std::string>& types, const NamespaceTable& namespaces) {
  pugi::xml_document doc;
  // Without a declaration node of its own, pugixml would write a default one that lacks the
  // encoding.
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto env = doc.append_child("soap-env:Envelope");
  // The constants are string views, while pugixml wants a terminated string. The temporary may go
  // at the end of the statement because pugixml copies the value.
  env.append_attribute("xmlns:soap-env") = std::string(kNsSoapEnvelope).c_str();
  env.append_attribute("xmlns:soap-enc") = std::string(kNsSoapEncoding).c_str();
  env.append_attribute("xmlns:a") = std::string(kNsAddressing).c_str();
  auto header = env.append_child("soap-env:Header");
  auto action = header.append_child("a:Action");
  action.append_attribute("mustUnderstand") = "1";
  action.text() = std::string(kActionProbe).c_str();
  header.append_child("a:MessageID").text() = ("uuid:" + uuid).c_str();
  header.append_child("a:ReplyTo").append_child("a:Address").text() = std::string(kAddressAnonymous).c_str();
  auto to = header.append_child("a:To");
  to.append_attribute("mustUnderstand") = "1";
  to.text() = std::string(kToDiscovery).c_str();
  auto probe = env.append_child("soap-env:Body").append_child("Probe");
  probe.append_attribute("xmlns") = std::string(kNsDiscovery).c_str();
  if (!types.empty()) {
    auto t = probe.append_child("d:Types");
    // The text of this element uses the prefixes, as in "dn:NetworkVideoTransmitter", so they are
    // declared on it, in table order and with "d" last.
    for (const auto& [prefix, uri] : namespaces) t.append_attribute(("xmlns:" + prefix).c_str()) = uri.c_str();
    t.append_attribute("xmlns:d") = std::string(kNsDiscovery).c_str();
    t.text() = Join(types).c_str();
  }
  if (!scopes.empty()) probe.append_child("d:Scopes").text() = Join(scopes).c_str();
  CompactWriter w;
  // The raw format leaves out indentation and line breaks. Special characters in the texts are
  // escaped here, so "a&b" is sent as "a&amp;b".
  doc.save(w, "", pugi::format_raw, pugi::encoding_utf8);
  return w.out;
}

Result<std::vector<std::string>> sendUDPMulticast(const std::string& probe, const std::string& interface_name,
                                                  std::chrono::milliseconds window, int port) {
  // Checked before any socket exists, so a run outside the appliance's network leaves nothing on
  // the wire.
  if (!sutils::OnApplianceNetwork()) return Err("not on the appliance's network: no probe is sent");
  concurrent::ScopedBlocking blocking;
  // One probe of this process at a time holds the port; the next waits for its window.
  static std::mutex port_in_use;
  // The lock is declared before the socket and so released after it. The port is therefore free
  // again before the next caller tries to bind it; the other order could make that bind fail.
  std::lock_guard hold(port_in_use);
  sutils::OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return std::unexpected(SysErr("socket"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(SysErr("bind"));
  // Only the replies sent to this socket count, not other hosts' probes to the group.
  const int off = 0;
  // The socket joins no group itself. With this Linux option left on, it would also receive
  // datagrams for groups that other programs on the host have joined.
  if (::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
    return std::unexpected(SysErr("multicast all"));
  const unsigned index = ::if_nametoindex(interface_name.c_str());
  if (index == 0) return Err("no such network interface: " + interface_name);
  ip_mreqn via{};
  via.imr_ifindex = static_cast<int>(index);
  // Without this the routing table would choose the interface, which on a host with several
  // networks may not be the one asked for.
  if (::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
    return std::unexpected(SysErr("multicast interface " + interface_name));
  const unsigned char ttl = 2;
  if (::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return std::unexpected(SysErr("multicast ttl"));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kDiscoveryPort);
  ::inet_pton(AF_INET, std::string(kMulticastGroup).c_str(), &group.sin_addr);
  if (::sendto(sock.fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0)
    return std::unexpected(SysErr("send probe"));

  std::vector<std::string> replies;
  // The window starts after the send, so time spent waiting for the lock does not shorten it. The
  // steady clock keeps it unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + window;
  std::string buf(kMaxDatagram, '\0');
  while (replies.size() < kMaxReplies) {
    // Worked out anew in each round, so replies and interrupted waits do not extend the window.
    // Less than a millisecond is cut to 0 and ends the loop.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{sock.fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // The end of the window is the normal way out. With no reply so far the result is an empty
    // list, not an error.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysErr("read replies"));
    }
    const ssize_t got = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(SysErr("read replies"));
    }
    // The length comes from recv, since the buffer is reused and may still hold the tail of a
    // longer reply.
    replies.emplace_back(buf.data(), static_cast<size_t>(got));
  }
  return replies;
}

Result<std::vector<std::string>> SendProbe(const std::string& interface_name, const std::vector<std::string>& scopes,
                                           const std::vector<std::string>& types, const NamespaceTable& namespaces) {
  return sendUDPMulticast(buildProbeMessage(random::NewUUID(), scopes, types, namespaces), interface_name);
}

}  // namespace tvl::core::onvifdiscovery
