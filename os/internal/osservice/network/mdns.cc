// The appliance on the local network over mDNS: the records it announces (its own
// device record and those other parts add), the responder's restart, and the search
// for other appliances.
#include <openssl/evp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "os/internal/osservice/network/network_handler.h"

namespace tvl::osservice {
namespace {

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Returns an empty string unless the input is exactly four bytes; buildBootstrapMDNSInfo takes
// that as no usable address.
std::string Dotted(const std::string& raw4) {
  if (raw4.size() != 4) return "";
  // The bytes are read as unsigned so that 0xC0 prints as 192; a signed char would give -64.
  auto b = reinterpret_cast<const unsigned char*>(raw4.data());
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string TextOf(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

// The end of one responder's run: set when its task has returned.
struct RunDone {
  std::mutex mu;
  std::condition_variable cv;
  // The flag carries the result, not the notify: a Wait that begins after Set returns at once, and
  // a spurious wakeup does not end it.
  bool done = false;
  void Set() {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
  void Wait(std::chrono::seconds limit) {
    std::unique_lock l(mu);
    cv.wait_for(l, limit, [&] { return done; });
  }
};

}  // namespace

// The key in both mDNSServicesRaw and mDNSServices. Without an ID it is the hash of type and port
// run together, so "_http._tcp" with port 80 hashes "_http._tcp80", and two such records with the
// same type and port share one entry. The text plays no part, so a record keeps its key when its
// text changes.
std::string NetworkHandler::parseMDNSKey(const osentity::MDNSInfo& info) {
  if (!info.ID.empty()) return info.ID;
  return Md5Hex(info.Type + std::to_string(info.Port));
}

// Takes mdns_mu_ itself, so callers come without it.
network::MDNSPlatform& NetworkHandler::mdnsPlatform() {
  std::lock_guard l(mdns_mu_);
  if (!deps_.mdns) deps_.mdns = network::NewAvahiPlatform();
  return *deps_.mdns;
}

// Makes a responder, swaps it in, registers the wanted records on it and starts the task that runs
// it. If none can be made, resp stays null: the records are kept and no task starts.
void NetworkHandler::InitMDNSServer() {
  auto& platform = mdnsPlatform();
  std::shared_ptr<network::MDNSResponder> resp;
  if (auto r = platform.NewResponder(); !r) {
    TVL_LOGE("初始化mDNS失败: {}", r.error().msg);
  } else {
    resp = *r;
    TVL_LOGI("初始化mDNS成功");
  }
  // The device record is built before the wanted records are registered, so that the
  // new responder announces its current form at once.
  osentity::MDNSInfo device = buildBootstrapMDNSInfo();
  std::vector<osentity::MDNSInfo> wanted;
  {
    std::lock_guard l(mdns_mu_);
    mDNSResponder = resp;
    // These handles belong to the previous responder; left in place they would make AddMDNSService
    // take the records as already announced.
    mDNSServices.clear();
    mDNSServicesRaw[parseMDNSKey(device)] = device;
    // Copied out because AddMDNSService takes mdns_mu_ itself and writes to this map.
    for (const auto& [k, v] : mDNSServicesRaw) wanted.push_back(v);
  }
  for (const auto& w : wanted) (void)AddMDNSService(w);
  if (!resp) return;
  std::stop_source cancel;
  auto done = std::make_shared<RunDone>();
  {
    std::lock_guard l(mdns_mu_);
    // Copies of a stop_source share one stop state, so a request through this member reaches the
    // token that Run waits on.
    mDNSResponderCancel = cancel;
    // Shares ownership of done, so a restart can still wait after the task has ended. The ten
    // seconds bound the wait if the old run does not finish.
    mdns_wait_run_ = [done] { done->Wait(std::chrono::seconds(10)); };
  }
  // The task keeps its own reference to the responder, so RestartMDNSServer may reset the member
  // while Run is still withdrawing records.
  go([resp, cancel, done](std::stop_token handler_stop) mutable {
    // Passes a stop of the task on to this run. If it was requested already, the callback runs
    // right here and Run finds the stop set.
    std::stop_callback on_end(handler_stop, [cancel]() mutable { cancel.request_stop(); });
    concurrent::RunGuarded([&] { resp->Run(cancel.get_token()); });
    done->Set();
  });
}

// Uses two locks: mDNSMu, held to the end, keeps restarts from overlapping, while mdns_mu_ guards
// the fields and is released before the wait and before InitMDNSServer, which takes it again.
void NetworkHandler::RestartMDNSServer() {
  std::unique_lock restart(mDNSMu, std::try_to_lock);
  if (!restart.owns_lock()) return;  // the restart under way announces everything
  TVL_LOGI("重置mDNS...");
  std::optional<std::stop_source> cancel;
  std::function<void()> wait_run;
  {
    std::lock_guard l(mdns_mu_);
    cancel = mDNSResponderCancel;
    wait_run = mdns_wait_run_;
    mDNSServices.clear();
    mDNSResponder.reset();
  }
  // Empty until a responder has been started, when there is no run to end.
  if (cancel) {
    cancel->request_stop();
    // the old responder withdraws its records before the new one announces them
    if (wait_run) wait_run();
  }
  InitMDNSServer();
}

Status NetworkHandler::BroadcastDevice(bool) {
  RestartMDNSServer();
  return Ok();
}

Status NetworkHandler::registerMDNS(const std::string& key, const osentity::MDNSInfo& info,
                                   const std::string& instance) {
  // caller holds mdns_mu_ and has checked that a responder exists
  auto svc = network::MakeMDNSService(instance, info.Type, "", "", info.Text, int(info.Port));
  Result<std::shared_ptr<network::MDNSHandle>> h = svc ? mDNSResponder->Add(*svc) : Err(svc.error());
  if (!h) {
    TVL_LOGE("mDNS注册失败[{}][{}]:{}", info.Type, info.Port, h.error().msg);
    return Err(h.error());
  }
  mDNSServices[key] = *h;
  TVL_LOGI("mDNS注册成功[{}][{}][{}]", info.Type, info.Port, TextOf(info.Text));
  return Ok();
}

// Stores the record as wanted, then acts by state: no responder, keep it only; not announced yet,
// register it; announced with the same text, do nothing; announced with other text, restart so
// that the new responder registers the new form.
Status NetworkHandler::AddMDNSService(const osentity::MDNSInfo& info) {
  const std::string key = parseMDNSKey(info);
  // Read before taking mdns_mu_, so a slow settings or system lookup holds up no other mDNS call.
  const std::string host = GetHostname();
  bool restart = false;
  {
    std::lock_guard l(mdns_mu_);
    mDNSServicesRaw[key] = info;
    auto it = mDNSServices.find(key);
    if (it != mDNSServices.end() && mDNSResponder) {
      const auto& old = it->second->Service().text;
      if (old != info.Text) {
        TVL_LOGI("mDNS修改注册信息[{}][{}][{}]->[{}]", info.Type, info.Port, TextOf(old), TextOf(info.Text));
        restart = true;
      }
    } else if (!mDNSResponder) {
      // kept: the next restart that makes a responder announces it
      TVL_LOGW("mDNS未运行, 记录保留[{}][{}]", info.Type, info.Port);
      return Ok();
    } else {
      return registerMDNS(key, info, host);
    }
  }
  // Outside the locked block because RestartMDNSServer takes mdns_mu_ itself.
  if (restart) RestartMDNSServer();
  return Ok();
}

// Drops the record from the wanted set even when it is not announced, so that no later restart
// brings it back.
Status NetworkHandler::DelMDNSService(const osentity::MDNSInfo& info) {
  const std::string key = parseMDNSKey(info);
  std::lock_guard l(mdns_mu_);
  mDNSServicesRaw.erase(key);
  auto it = mDNSServices.find(key);
  if (it == mDNSServices.end()) return Ok();
  // This copy keeps the handle alive past the erase, for Remove and the log line.
  auto h = it->second;
  mDNSServices.erase(it);
  if (mDNSResponder) {
    mDNSResponder->Remove(h);
    TVL_LOGI("mDNS移除成功[{}][{}][{}]", h->Service().type, h->Service().port, TextOf(h->Service().text));
  }
  return Ok();
}

osentity::MDNSInfo NetworkHandler::buildBootstrapMDNSInfo() {
  osentity::MDNSInfo info;
  info.Type = std::string(kDeviceRecordType);
  info.Port = kDeviceRecordPort;
  info.Text["suid"] = deps_.uuid ? deps_.uuid() : "";
  info.Text["model"] = Ver ? Ver->MainDeviceModel : "";
  info.Text["deviceName"] = DeviceNameTXT(GetDeviceName());
  for (const auto& l : GetBroadcastIface()) {
    auto addrs = kernel_->Addrs(l.index, AF_INET);
    if (!addrs) {
      TVL_LOGE("mDNS: addresses of {}: {}", l.name, addrs.error().msg);
      continue;
    }
    // One entry per interface, keyed by its name: the first address of four bytes wins, and an
    // interface without one gets no entry.
    for (const auto& a : *addrs) {
      std::string d = Dotted(a.addr);
      if (d.empty()) continue;
      info.Text[l.name] = d;
      break;
    }
  }
  return info;
}

void NetworkHandler::publishBootstrapMDNSInfo() { (void)AddMDNSService(buildBootstrapMDNSInfo()); }

// Collects entries for up to search_time and returns one record per instance name, sorted by that
// name. A later entry for the same instance replaces the earlier one.
Result<std::vector<osentity::MDNSInfo>> NetworkHandler::BrowserSearch(const std::string& name,
                                                                      const std::string& service,
                                                                      const std::string& domain_in) {
  if (name.empty()) return Err(std::string(kErrSearchName));
  std::string domain = domain_in;
  // Browse expects a closing dot: "local" becomes "local.", and an empty domain becomes ".", which
  // AvahiPlatform strips again and takes as the default domain.
  if (domain.empty() || domain.back() != '.') domain += '.';
  auto& platform = mdnsPlatform();
  std::map<std::string, osentity::MDNSInfo> found;
  Status browsed = Ok();
  {
    // The order of these declarations matters: browse comes last, so its destructor joins the
    // thread while stop, mu and cv still exist. After the block, found and browsed can be read
    // without a lock because that thread has ended.
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable_any cv;
    bool ended = false;
    std::jthread browse([&] {
      concurrent::RunGuarded([&] {
        browsed = platform.Browse(service, domain, stop.get_token(), [&](const network::MDNSEntry& e) {
          if (e.addrs4.empty()) return;
          osentity::MDNSInfo m;
          m.ID = e.instance;
          m.Type = e.type;
          m.Port = e.port;
          m.Text = e.text;
          found[e.instance] = std::move(m);
        });
      });
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    });
    {
      // the search time, or less when the browse ended early or the handler stops
      std::unique_lock l(mu);
      cv.wait_for(l, stop_.get_token(), deps_.search_time, [&] { return ended; });
    }
    // Has to come before the block ends: a running Browse waits for this token, not for the
    // jthread's own, and the join waits for Browse.
    stop.request_stop();
  }
  if (!browsed) return Err(browsed.error());
  std::vector<osentity::MDNSInfo> out;
  for (auto& [k, v] : found) out.push_back(std::move(v));
  return out;
}

// Returns copies made under the lock, so the result stays valid when a restart clears the handles.
std::map<std::string, network::MDNSService> NetworkHandler::announced() {
  std::lock_guard l(mdns_mu_);
  std::map<std::string, network::MDNSService> out;
  for (const auto& [k, h] : mDNSServices) out[k] = h->Service();
  return out;
}

std::map<std::string, osentity::MDNSInfo> NetworkHandler::wantedMDNS() {
  std::lock_guard l(mdns_mu_);
  return mDNSServicesRaw;
}

bool NetworkHandler::hasResponder() {
  std::lock_guard l(mdns_mu_);
  return mDNSResponder != nullptr;
}

}  // namespace tvl::osservice
