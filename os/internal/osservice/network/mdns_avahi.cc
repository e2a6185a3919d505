// The mDNS platform on avahi-daemon: a responder is one client with one entry group
// per record; a browse is a service browser with a resolver per entry.
#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "os/internal/pkg/utils/system_bus.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/network/mdns_platform.h"

namespace tvl::osservice::network {

// The first check that fails gives the error: an empty instance together with port 0 reports the
// name alone.
Result<MDNSService> MakeMDNSService(const std::string& instance, const std::string& type,
                                    const std::string& domain, const std::string& host,
                                    const std::map<std::string, std::string>& text, int port) {
  if (instance.empty()) return Err(fmt::format("invalid name \"{}\"", instance));
  if (type.empty()) return Err(fmt::format("invalid type \"{}\"", type));
  if (port == 0) return Err(fmt::format("invalid port \"{}\"", port));
  MDNSService s;
  s.instance = instance;
  s.type = type;
  s.domain = domain;
  s.host = host;
  s.text = text;
  s.port = port;
  return s;
}

namespace {

std::string AvahiText(int err) { return avahi_strerror(err); }

// A threaded poll with one client on it; freed in this order: poll stopped, client,
// poll.
struct Loop {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;

  static void OnClient(AvahiClient* c, AvahiClientState state, void*) {
    if (state == AVAHI_CLIENT_FAILURE) TVL_LOGW("mDNS client: {}", AvahiText(avahi_client_errno(c)));
  }

  // A failure leaves what was made so far in the members for Close to free. The client is made
  // before the poll starts and so needs no poll lock; after Open has succeeded, calls from other
  // threads do.
  Status Open() {
    poll = avahi_threaded_poll_new();
    if (!poll) return Err("avahi: cannot make a poll");
    int err = 0;
    // With no flags set this fails when the daemon is not running, instead of waiting for it.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), &Loop::OnClient, nullptr, &err);
    if (!client) return Err(fmt::format("avahi: {}", AvahiText(err)));
    if (avahi_threaded_poll_start(poll) < 0) return Err("avahi: cannot start the poll");
    return Ok();
  }
  // Once the poll is stopped, no callback can run while the client is freed. The members are
  // nulled so that a second call, as from the destructor after AvahiResponder::Stop, does nothing.
  void Close() {
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
    client = nullptr;
    poll = nullptr;
  }
  ~Loop() { Close(); }
};

class AvahiHandle : public MDNSHandle {
 public:
  explicit AvahiHandle(MDNSService s) : svc_(std::move(s)) {}
  const MDNSService& Service() const override { return svc_; }

  MDNSService svc_;
  // Add sets it to svc_.instance and OnGroup may change it, while Service() goes on giving the
  // name that was asked for.
  std::string published_name;  // after a collision: the alternative name
  // Belongs to the responder's client; null once the record is removed or the responder has
  // stopped.
  AvahiEntryGroup* group = nullptr;
};

// The caller frees the list. Each pair is added at the head, so the entries stand in reverse key
// order.
AvahiStringList* TextList(const std::map<std::string, std::string>& text) {
  AvahiStringList* l = nullptr;
  for (const auto& [k, v] : text) l = avahi_string_list_add_pair(l, k.c_str(), v.c_str());
  return l;
}

// Fills the group and commits it; nothing is announced before the commit. Runs with the poll lock
// held, from Add, or on the poll thread itself, from OnGroup.
int Publish(AvahiHandle& h) {
  AvahiStringList* l = TextList(h.svc_.text);
  // Null lets avahi choose its default domain and host; an empty string would be passed on as a
  // name.
  const char* domain = h.svc_.domain.empty() ? nullptr : h.svc_.domain.c_str();
  const char* host = h.svc_.host.empty() ? nullptr : h.svc_.host.c_str();
  int rc = avahi_entry_group_add_service_strlst(h.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                h.published_name.c_str(), h.svc_.type.c_str(), domain, host,
                                                uint16_t(h.svc_.port), l);
  avahi_string_list_free(l);
  if (rc < 0) return rc;
  return avahi_entry_group_commit(h.group);
}

// Runs on the poll thread. The handle comes as a raw pointer, which holds because Add, Remove and
// Stop each keep it alive until its group is freed or the poll has stopped.
void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ud) {
  auto* h = static_cast<AvahiHandle*>(ud);
  if (!h || state != AVAHI_ENTRY_GROUP_COLLISION) return;
  // another host announces this name: take the next one ("name #2") and announce again
  char* alt = avahi_alternative_service_name(h->published_name.c_str());
  TVL_LOGW("mDNS名称冲突[{}]->[{}]", h->published_name, alt ? alt : "");
  if (alt) {
    h->published_name = alt;
    avahi_free(alt);
  }
  // Takes the entry with the old name out, so that Publish can fill the same group again.
  avahi_entry_group_reset(g);
  if (int rc = Publish(*h); rc < 0) TVL_LOGE("mDNS重新注册失败[{}]: {}", h->published_name, AvahiText(rc));
}

class AvahiResponder : public MDNSResponder {
 public:
  ~AvahiResponder() override { Stop(); }

  Status Open() { return loop_.Open(); }

  // The lock order is mu_, then the poll lock. OnGroup runs under the poll lock and does not take
  // mu_, so the two cannot block each other.
  Result<std::shared_ptr<MDNSHandle>> Add(const MDNSService& svc) override {
    auto h = std::make_shared<AvahiHandle>(svc);
    h->published_name = svc.instance;
    std::lock_guard lock(mu_);
    // Stop leaves the poll and client null, so this check has to come before the poll lock is
    // taken.
    if (stopped_) return Err("mDNS responder stopped");
    avahi_threaded_poll_lock(loop_.poll);
    h->group = avahi_entry_group_new(loop_.client, &OnGroup, h.get());
    // Avahi errors are negative, including the one read from the client when no group could be
    // made, so the tests for rc < 0 below cover both cases.
    int rc = h->group ? Publish(*h) : avahi_client_errno(loop_.client);
    // Freed before h goes out of scope and under the poll lock, so no callback is left with a
    // dangling pointer.
    if (rc < 0 && h->group) {
      avahi_entry_group_free(h->group);
      h->group = nullptr;
    }
    avahi_threaded_poll_unlock(loop_.poll);
    if (rc < 0) return Err(AvahiText(rc));
    handles_.insert(h);
    return std::shared_ptr<MDNSHandle>(h);
  }

  void Remove(const std::shared_ptr<MDNSHandle>& hb) override {
    auto h = std::dynamic_pointer_cast<AvahiHandle>(hb);
    if (!h) return;
    std::lock_guard lock(mu_);
    // A handle of another responder, or one removed before, is not in the set and is left alone.
    if (stopped_ || !handles_.erase(h)) return;
    avahi_threaded_poll_lock(loop_.poll);
    if (h->group) avahi_entry_group_free(h->group);
    h->group = nullptr;
    avahi_threaded_poll_unlock(loop_.poll);
  }

  void Run(std::stop_token stop) override {
    {
      std::unique_lock lock(mu_);
      std::condition_variable_any cv;
      // The predicate is never true, so the stop request alone ends the wait. mu_ is released
      // meanwhile, which lets Add and Remove work, and the block gives it up before Stop locks it
      // again.
      cv.wait(lock, stop, [] { return false; });
    }
    Stop();
  }

 private:
  // Called by both Run and the destructor; the flag turns the second call into a no-op. With the
  // poll stopped first, the handles can be changed without the poll lock.
  void Stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // the client's end withdraws every group; the handles only forget theirs
    if (loop_.poll) avahi_threaded_poll_stop(loop_.poll);
    for (const auto& h : handles_) h->group = nullptr;
    handles_.clear();
    loop_.Close();
  }

  std::mutex mu_;
  bool stopped_ = false;
  Loop loop_;
  std::set<std::shared_ptr<AvahiHandle>> handles_;
};

struct BrowseState {
  AvahiClient* client = nullptr;
  const std::function<void(const MDNSEntry&)>* found = nullptr;
  // Resolvers still waiting for an answer. The callbacks use the set on the poll thread and Browse
  // touches it only after the poll has stopped, so it needs no lock of its own.
  std::set<AvahiServiceResolver*> resolvers;
};

// Each resolver reports once: it is freed at the end whether the lookup worked or failed, so a
// later change to the entry is not seen.
void OnResolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                const char* name, const char* type, const char* domain, const char* host, const AvahiAddress* a,
                uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* ud) {
  auto* st = static_cast<BrowseState*>(ud);
  if (event == AVAHI_RESOLVER_FOUND) {
    MDNSEntry e;
    e.instance = name ? name : "";
    e.type = type ? type : "";
    e.domain = domain ? domain : "";
    e.host = host ? host : "";
    e.port = port;
    char ifname[IF_NAMESIZE + 1] = {};
    if (iface >= 0 && if_indextoname(unsigned(iface), ifname)) e.iface = ifname;
    if (a) {
      char buf[AVAHI_ADDRESS_STR_MAX];
      if (a->proto == AVAHI_PROTO_INET) {
        e.addrs4.push_back(avahi_address_snprint(buf, sizeof buf, a));
      } else if (a->proto == AVAHI_PROTO_INET6) {
        const uint8_t* b = a->data.ipv6.address;
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Once the first twelve bytes match the mapped prefix, bytes 12 to 15 hold the IPv4 part.
        if (std::equal(b, b + 12, kMapped)) e.addrs4.push_back(fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]));
      }
    }
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
      char* k = nullptr;
      char* v = nullptr;
      // Allocates both strings, hence the two frees. An entry without "=" has a null value and is
      // stored with an empty one.
      if (avahi_string_list_get_pair(l, &k, &v, nullptr) == 0) {
        e.text[k ? k : ""] = v ? v : "";
        avahi_free(k);
        avahi_free(v);
      }
    }
    (*st->found)(e);
  }
  // Taken out of the set before it is freed, so that Browse does not free it a second time.
  st->resolvers.erase(r);
  avahi_service_resolver_free(r);
}

// One service comes up separately for each interface and protocol it is seen on, so found may be
// called several times for one instance; BrowserSearch merges them by name.
void OnBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
              const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* ud) {
  auto* st = static_cast<BrowseState*>(ud);
  if (event != AVAHI_BROWSER_NEW) return;  // removals are not reported
  // AVAHI_PROTO_INET asks for the entry's IPv4 address, whichever protocol the entry was seen
  // over.
  auto* r = avahi_service_resolver_new(st->client, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                       AvahiLookupFlags(0), &OnResolved, st);
  if (r) st->resolvers.insert(r);
}

class AvahiPlatform : public MDNSPlatform {
 public:
  Result<std::shared_ptr<MDNSResponder>> NewResponder() override {
    auto r = std::make_shared<AvahiResponder>();
    if (auto st = r->Open(); !st) return Err(st.error());
    return std::shared_ptr<MDNSResponder>(r);
  }

  Status Browse(const std::string& type, const std::string& domain, std::stop_token stop,
                const std::function<void(const MDNSEntry&)>& found) override {
    Loop loop;
    if (auto st = loop.Open(); !st) return st;
    BrowseState st;
    st.client = loop.client;
    st.found = &found;
    // "local." becomes "local", and "." becomes empty, which is passed below as null for the
    // default domain.
    std::string d = domain;
    while (!d.empty() && d.back() == '.') d.pop_back();
    // The poll thread is already running, so making the browser and reading its error need the
    // lock.
    avahi_threaded_poll_lock(loop.poll);
    AvahiServiceBrowser* b = avahi_service_browser_new(loop.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                                       d.empty() ? nullptr : d.c_str(), AvahiLookupFlags(0),
                                                       &OnBrowse, &st);
    int err = b ? 0 : avahi_client_errno(loop.client);
    avahi_threaded_poll_unlock(loop.poll);
    if (!b) return Err(fmt::format("avahi browse {}: {}", type, AvahiText(err)));
    {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      cv.wait(lock, stop, [] { return false; });
    }
    // The callbacks write to st, which lives in this stack frame, so they have to end before the
    // resolvers are walked and before the function returns.
    avahi_threaded_poll_stop(loop.poll);
    for (auto* r : st.resolvers) avahi_service_resolver_free(r);
    avahi_service_browser_free(b);
    return Ok();
  }
};

}  // namespace

std::shared_ptr<MDNSPlatform> NewAvahiPlatform() {
  osutils::SetSystemBusAddressEarly();
  return std::make_shared<AvahiPlatform>();
}

}  // namespace tvl::osservice::network
