// The network handler's start-up and the work that keeps the network alive without
// being asked: Wake-on-LAN, the link and address watcher with the network LED, the
// network restart, the address report to the registry and the factory address screen.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/osentity/registry.h"
#include "common/concurrent/safe_go.h"
#include "common/curlhttp/shared.h"
#include "common/led/led.h"
#include "common/log/log.h"
#include "common/product/board_config.h"
#include "common/sutils/escape.h"
#include "common/sutils/probe/probe.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/qrcode.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice {

namespace fs = std::filesystem;

namespace {

// Nobody notifies this private condition variable and the predicate stays false, so the wait ends
// by timeout or by a stop request. True means the full time passed without a stop.
bool DefaultSleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Blanks around a name are cut and empty pieces dropped: "a, b,," gives "a" and "b". The loop also
// runs with start equal to the size, where the last piece is empty.
std::vector<std::string> SplitHosts(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t p = text.find(',', start);
    if (p == std::string_view::npos) p = text.size();
    std::string h(text.substr(start, p - start));
    // For a piece of blanks alone the search gives npos and the whole string is erased. In the
    // next line npos + 1 wraps to 0, which is valid on the empty string.
    h.erase(0, h.find_first_not_of(' '));
    h.erase(h.find_last_not_of(' ') + 1);
    if (!h.empty()) out.push_back(h);
    start = p + 1;
  }
  return out;
}

}  // namespace

// Fills in only the hooks that were not supplied, so injected ones survive. It must run before the
// hooks are used, since most are called without a check; trace, watching and handled get no
// default and are tested at each call.
void NetworkHandler::fillDefaults() {
  if (!deps_.system_mode) {
    deps_.system_mode = [] {
      auto m = osentity::GetSystemMode();
      return m ? *m : osconst::kModeAbnormal;
    };
  }
  system_mode_ = deps_.system_mode;
  iptables_program_ = deps_.iptables_program.empty() ? "iptables" : deps_.iptables_program;
  // pings leave only from the appliance's own network (in a sandbox root outside its
  // namespace nothing is sent and nobody answers)
  if (!deps_.ping) {
    deps_.ping = [](const std::string& host) { return OnApplianceNetwork() && osutils::Ping(host, 40); };
  }
  if (!deps_.region) deps_.region = [] { return std::string(osentity::GetRegistry().Region.Name.value); };
  if (!deps_.led) {
    deps_.led = [](NetLed s) {
      auto& h = led::GetHandler();
      switch (s) {
        case NetLed::Abnormal: h.StatusNetworkAbnormal(); break;
        case NetLed::NormalLan: h.StatusNetworkNormalLan(); break;
        case NetLed::NormalWan: h.StatusNetworkNormalWan(); break;
      }
    };
  }
  // the published container's system service comes from the provider; without it the
  // handler has none
  if (!deps_.system) deps_.system = [] { return std::shared_ptr<SystemService>(); };
  if (!deps_.sn) deps_.sn = [] { return osutils::GetSN(); };
  if (!deps_.uuid) deps_.uuid = [] { return secret::GetUUID(); };
  if (!deps_.registry) deps_.registry = [](tarvehttp::RegistryRequest& r) { return tarvehttp::RegistryForwardJSON(r); };
  if (!deps_.url_probe) {
    deps_.url_probe = [](const std::string& url) {
      auto head = [](const std::string& u, std::chrono::milliseconds) { return curlhttp::HeadStatus(u); };
      return sutils::TestURLAccessibleWithClient(head, url, 1);
    };
  }
  if (!deps_.sleep) deps_.sleep = DefaultSleep;
  if (!deps_.qr_board) {
    deps_.qr_board = [] {
      auto b = product::LoadConfig();
      // A board configuration that cannot be loaded counts as a board without the address screen.
      return b && *b && (*b)->BrandName != kNoIPScreenBrand;
    };
  }
}

// The tasks use this object, so it must outlive them. The stop request has to come first: the
// loops run until they see it, and the wait would otherwise not end.
NetworkHandler::~NetworkHandler() {
  stop_.request_stop();
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

void NetworkHandler::go(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    // Counted before the task is launched, so the destructor cannot see zero while a task is about
    // to start.
    ++tasks_;
  }
  concurrent::SafeGo([this, fn = std::move(fn), token = stop_.get_token()] {
    // The count drops in a destructor so that it also happens when fn throws. Notifying under the
    // lock keeps the waiting destructor from going on, and destroying the condition variable,
    // before notify_all has finished.
    struct Done {
      NetworkHandler* h;
      ~Done() {
        std::lock_guard lock(h->tasks_mu_);
        --h->tasks_;
        h->tasks_cv_.notify_all();
      }
    } done{this};
    fn(token);
  });
}

// False means the handler is shutting down; callers must then return instead of starting another
// round.
bool NetworkHandler::pause(std::chrono::milliseconds d) { return deps_.sleep(d, stop_.get_token()); }

void NetworkHandler::trace(std::string_view step) {
  if (deps_.trace) deps_.trace(step);
}

void NetworkHandler::setLed(NetLed s) { deps_.led(s); }

// ---------------------------------------------------------------- start-up

void NetworkHandler::Check() {
  for (auto p : {kAvahiIfUp, kAvahiIfDown}) {
    // The error code overloads keep a filesystem error from throwing, so ensureManagerAll below is
    // reached either way.
    std::error_code ec;
    std::string path = sutils::RootPath(p);
    if (fs::exists(path, ec)) {
      TVL_LOGW("发现异常网卡配置文件,开始清理");
      fs::remove(path, ec);
    }
  }
  ensureManagerAll();
}

// Start-up goes on after a failed step: Wake-on-LAN and firewall errors do not stop it, and the
// result is Ok. The loops run as tasks started by go, so Init does not wait for them.
Status NetworkHandler::Init() {
  if (factoryMode()) {
    trace("qrcode");
    go([this](std::stop_token st) { factoryLoopWaitHasOneIP(st); });
  }
  trace("wol");
  (void)InitNetInterfaces();
  trace("iptables");
  if (auto st = InitIptables(); !st) {
    TVL_LOGE("初始化Iptables失败: {}", st.error().Text());
  } else {
    TVL_LOGI("初始化Iptables成功");
  }
  trace("frp-mdns");
  {
    // one group of two tasks; a crash in one is logged and the other goes on
    std::jthread frp([this] { concurrent::RunGuarded([this] { (void)InitFrp(); }); });
    // Both threads are joined at the end of this block, so the report and the watcher start after
    // the FRP and mDNS work has ended.
    std::jthread mdns([this] {
      concurrent::RunGuarded([this] {
        InitMDNSServer();
        osentity::MDNSInfo info;
        info.Type = "_device-info._tcp";
        info.Port = 40100;
        info.Text = {{"model", "Zezirer"}};
        (void)AddMDNSService(info);
      });
    });
  }
  trace("report");
  go([this](std::stop_token st) { loopExport(st); });
  trace("watcher");
  go([this](std::stop_token st) { loopListenAddrChange(st); });
  trace("interfaces");
  {
    std::string path = sutils::RootPath(kInterfacesFile);
    // O_TRUNC replaces earlier content with the fixed text at each start. If the file cannot be
    // opened, the step is skipped.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd >= 0) {
      (void)!::write(fd, kInterfacesContent.data(), kInterfacesContent.size());
      ::close(fd);
    }
  }
  return Ok();
}

Status NetworkHandler::InitNetInterfaces() {
  auto links = GetWireNetworkInterfaces(*kernel_);
  if (links.empty()) return Ok();
  // Checked before the socket is opened, so that in another namespace no link's settings are
  // touched.
  if (!OnApplianceNetwork()) return Err("Wake-on-LAN: not on the appliance's network namespace");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("ethtool socket: {}", std::strerror(errno)));
  for (const auto& l : links) {
    ethtool_wolinfo wol{};
    wol.cmd = ETHTOOL_SWOL;
    wol.wolopts = WAKE_MAGIC;
    ifreq ifr{};
    // The structure is zeroed and at most IFNAMSIZ - 1 bytes are copied, which leaves the name
    // terminated: 15 characters in a 16-byte field.
    std::strncpy(ifr.ifr_name, l.name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&wol);
    // A driver may not support this, so a refusal is logged and the next link is still tried.
    if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) {
      TVL_LOGD("Wake-on-LAN on {} refused: {}", l.name, std::strerror(errno));
    }
  }
  ::close(fd);
  return Ok();
}

// ---------------------------------------------------------------- the address screen

void NetworkHandler::factoryLoopWaitHasOneIP(std::stop_token stop) {
  if (!deps_.qr_board()) return;
  // A sorted set, so the same addresses reported in another order or twice do not cause a redraw.
  std::set<std::string> shown;
  while (!stop.stop_requested()) {
    std::set<std::string> now;
    if (auto info = GetNetworkInfo()) {
      for (const auto& d : *info) {
        if (!d.IPv4.empty()) now.insert(d.IPv4);
      }
    }
    // nothing is drawn before the first address shows up (the empty set is shown)
    if (now != shown) {
      std::string text;
      for (const auto& ip : now) text += (text.empty() ? "" : ",") + ip;
      doDrawQrcode(text);
      shown = std::move(now);
    }
    if (!pause(kQrcodePeriod)) return;
  }
}

void NetworkHandler::doDrawQrcode(const std::string& text) {
  auto png = network::QrcodePNG(text, 300, 1920, 1080);
  if (!png) {
    TVL_LOGW("二维码绘制失败: {}", png.error().Text());
    return;
  }
  std::string path = sutils::RootPath(kQrcodePicture);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t off = 0;
  // One write may take less than asked. Of 5000 bytes with 4096 written, off becomes 4096 and the
  // next call offers the remaining 904.
  while (off < png->size()) {
    ssize_t n = ::write(fd, png->data() + off, png->size() - off);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    off += static_cast<size_t>(n);
  }
  // the desktop is the system service's; it is published after every handler is built
  std::shared_ptr<SystemService> sys;
  // Asks again each second until the service is there, which also holds up the address loop that
  // called this. A stop during the pause ends it.
  while (!(sys = deps_.system())) {
    if (!pause(std::chrono::seconds(1))) {
      ::close(fd);
      return;
    }
  }
  sys->InitWestonDaemon({std::string(kQrcodePicture)});
  ::close(fd);
}

// ---------------------------------------------------------------- watcher and probe

std::vector<std::string> NetworkHandler::probeHosts() {
  // The setting comes first, then the environment variable, then the built-in list. ifAtLeastOneIP
  // indexes the result directly, so it must hold exactly two hosts.
  std::vector<std::string> hosts;
  if (SettingService) {
    auto v = SettingService->GetSetting(std::string(kProbeSettingGroup), std::string(kProbeSettingKey));
    if (v && *v && (*v)->is_array()) {
      for (const auto& h : **v) {
        if (h.is_string() && !h.get<std::string>().empty()) hosts.push_back(h.get<std::string>());
      }
    }
  }
  if (hosts.empty()) {
    const char* env = std::getenv(std::string(kProbeHostsEnv).c_str());
    hosts = SplitHosts(env && *env ? std::string_view(env) : kDefaultProbeHosts);
  }
  // Catches a variable that is set but holds no name, such as ",".
  if (hosts.empty()) hosts = SplitHosts(kDefaultProbeHosts);
  // One host is used twice, {a} becoming {a, a}; of three, {a, b, c}, the last is cut off. front()
  // needs a non-empty list, so the built-in one must name at least one host.
  if (hosts.size() < 2) hosts.push_back(hosts.front());
  hosts.resize(2);
  return hosts;
}

// Tells whether a connected interface has an IPv4 address, and sets the LED on the way. Failed
// pings change the LED but still give true, so callers do not restart the network merely because
// the internet is out of reach.
bool NetworkHandler::ifAtLeastOneIP() {
  auto up = GetBroadcastIface();
  if (up.empty()) {
    TVL_LOGW("[网络]未发现已连接的网卡,设置为网络异常模式");
    setLed(NetLed::Abnormal);
    return false;
  }
  bool any = false;
  for (const auto& l : up) {
    auto link = kernel_->LinkByName(l.name);
    // A link can vanish between the two queries; it is skipped and the others still count.
    if (!link) continue;
    auto addrs = kernel_->Addrs(link->index, AF_INET);
    if (!addrs) continue;
    if (!addrs->empty()) any = true;
  }
  if (!any) {
    TVL_LOGW("[网络]未发现IP,设置为网络异常模式");
    setLed(NetLed::Abnormal);
    return false;
  }
  auto hosts = probeHosts();
  bool out = deps_.ping(hosts[0]);
  // The second host is a fallback for regions other than CN; in CN the first ping alone decides.
  if (!out && deps_.region() != "CN") out = deps_.ping(hosts[1]);
  setLed(out ? NetLed::NormalWan : NetLed::NormalLan);
  return true;
}

void NetworkHandler::loopListenAddrChange(std::stop_token stop) {
  auto links = kernel_->SubscribeLinks();
  if (!links) {
    TVL_LOGD("[IP监听]开启链接变化监听失败");
    return;
  }
  auto addrs = kernel_->SubscribeAddrs();
  if (!addrs) {
    TVL_LOGD("[IP监听]开启地址变化监听失败");
    return;
  }
  TVL_LOGD("[IP监听]开启IP变化监听成功");
  // Both subscriptions are open before this first check, so there is no gap after it in which
  // nobody listens for changes.
  ifAtLeastOneIP();
  if (deps_.watching) deps_.watching();
  // Reads the interface list again for each event, so interfaces that appear later are recognised
  // and events of foreign links are ignored.
  auto own = [&](const std::string& name) {
    for (const auto& l : GetWireNetworkInterfaces(*kernel_, true)) {
      if (l.name == name) return true;
    }
    return false;
  };
  constexpr auto kWait = std::chrono::milliseconds(100);
  while (!stop.stop_requested()) {
    // The two subscriptions take turns, each waiting up to 100 ms, so with both quiet a stop is
    // noticed after about 200 ms.
    for (auto* sub : {links->get(), addrs->get()}) {
      auto ev = sub->Next(kWait);
      if (!ev) {
        TVL_LOGD("[IP监听]监听结束: {}", ev.error().Text());
        return;
      }
      if (!*ev || stop.stop_requested()) continue;
      const auto& e = **ev;
      if (e.kind == network::LinkEvent::Kind::kAddr) {
        std::string name;
        // An address event is resolved to a name through its link index. If the link is already
        // gone, the name stays empty and the event is dropped.
        auto all = kernel_->Links();
        if (!all) continue;
        for (const auto& l : *all) {
          if (l.index == e.index) name = l.name;
        }
        if (name.empty() || !own(name)) continue;
        TVL_LOGD("[IP监听]IP状态变化: {}", name);
        // RestartNetWork blocks this loop until an address is found or the handler stops; later
        // events are handled after that.
        if (!ifAtLeastOneIP()) (void)RestartNetWork();
        if (auto sys = deps_.system()) (void)sys->RestartWeston(true);
        publishBootstrapMDNSInfo();
        if (deps_.handled) deps_.handled(name);
      } else {
        if (e.name.empty() || !own(e.name)) continue;
        TVL_LOGD("[IP监听]链接状态变化: {}", e.name);
        if (!ifAtLeastOneIP()) (void)RestartNetWork();
        publishBootstrapMDNSInfo();
        if (deps_.handled) deps_.handled(e.name);
      }
    }
  }
}

// ---------------------------------------------------------------- restart and reset

Status NetworkHandler::RestartNetWork() {
  bool idle = false;
  // One restart runs at a time. A second caller gets Ok at once, which does not mean that the
  // network is back.
  if (!restarting.compare_exchange_strong(idle, true)) return Ok();
  // Clears the flag on every way out, including a stop during a pause; otherwise later restarts
  // would be turned away.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{restarting};
  trace("restart");
  std::chrono::milliseconds backoff = kRestartBackoff;
  for (;;) {
    (void)ResetNetwork(false);
    // The first probe comes without delay and the pause sits between tries, so three tries would
    // mean two pauses.
    for (int i = 0; i < kProbeTries; ++i) {
      if (i > 0 && !pause(kProbePause)) return Ok();
      if (ifAtLeastOneIP()) {
        TVL_LOGD("[重启网络]重启网络后获取到IP,重新发送广播");
        // FRP setup and the report run as a counted task, so the caller does not wait for them and
        // the destructor still does.
        go([this](std::stop_token) {
          RestartMDNSServer();
          (void)InitFrp();
          ExportSNWlanIP(true);
        });
        RestartMDNSServer();
        return Ok();
      }
    }
    // No address after this cycle. The connections stay as they are (a cable that is
    // out must not wipe static addresses and bonds); the next cycle waits longer.
    TVL_LOGW("[重启网络]重启网络后仍未获取到IP, {}秒后重试",
             std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    if (!pause(backoff)) return Ok();
    // The wait doubles per failed cycle up to the cap: a start of 10 s would give 10, 20, 40 s and
    // so on.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kRestartBackoffCap);
  }
}

// Returns before the restart is done: Ok means that a restart was scheduled or was already under
// way. With clean, the connections are removed even in the second case.
Status NetworkHandler::ResetNetwork(bool clean) {
  if (clean) {
    TVL_LOGD("执行网络重置");
    cleanConnections();
  }
  bool idle = false;
  // The flag is set before the task starts, so two quick calls cannot both schedule one;
  // restartNetworkManager clears it when it ends.
  if (restartingNetworkManager.compare_exchange_strong(idle, true)) {
    go([this](std::stop_token st) { restartNetworkManager(st); });
  }
  return Ok();
}

void NetworkHandler::restartNetworkManager(std::stop_token stop) {
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{restartingNetworkManager};
  TVL_LOGD("执行网络重启");
  std::vector<std::string> names;
  for (const auto& l : GetWireNetworkInterfaces(*kernel_)) names.push_back(l.name);
  // The interfaces are connected and leftover dhclient processes ended before the service is
  // restarted.
  connectInterfaces(names);
  (void)killallDhclient();
  const network::Call restart{"systemctl", {"restart", "--system", "NetworkManager"}, std::chrono::seconds(90)};
  const network::Call show{"systemctl", {"show", "--system", "NetworkManager", "--property", "ActiveState"},
                           std::chrono::seconds(30)};
  (void)runner_->Run(restart);
  while (!stop.stop_requested()) {
    std::string state;
    if (auto out = runner_->Output(show)) {
      state = *out;
      // "ActiveState=active" with its line end is cut down to "active" before the comparison.
      if (auto eq = state.find('='); eq != std::string::npos) state = state.substr(eq + 1);
      if (!state.empty() && state.back() == '\n') state.pop_back();
    }
    if (state == "active") break;
    if (!pause(kNMPollPause)) return;
    // A service that is still activating is just polled again. Any other state, including the
    // empty one after a failed query, orders another restart.
    if (state != "activating") (void)runner_->Run(restart);
  }
  TVL_LOGI("网络重启完成");
}

// killall also fails when no process matches, so an error can simply mean that no dhclient was
// running.
Status NetworkHandler::killallDhclient() {
  return runner_->Run(network::Call{"killall", {"dhclient"}, std::chrono::seconds(30)});
}

// ---------------------------------------------------------------- the address report

nlohmann::json NetworkHandler::buildDeviceNetworkInfo(bool test) {
  std::string sn = deps_.sn();
  // Without a serial number the result is JSON null, which ExportSNWlanIP takes as nothing to
  // send.
  if (sn.empty()) return nullptr;
  osentity::DeviceNetworkInfoExport rec;
  rec.SN = sn;
  rec.UUID = deps_.uuid();
  if (auto info = GetNetworkInfo()) {
    for (const auto& d : *info) rec.IPs.push_back(d.IPv4);
  }
  osentity::FrpStatus st;
  bool disabled = false;
  if (SettingService) {
    auto v = SettingService->GetSettingDefault("network-frp", "disable", false);
    // A missing or non-boolean setting leaves disabled at false, so FRP is reported as on.
    if (v && v->is_boolean()) disabled = v->get<bool>();
  }
  st.IsOn = !disabled;
  if (test) {
    auto [data, meta] = osentity::TestFrpURLs(deps_.url_probe, GetFrpURLs());
    st.FrpURLStatusList = std::move(data);
    st.MetaNodeList = std::move(meta);
  }
  rec.FrpStatusInfo = st;
  nlohmann::json j;
  jsonrec::to_json(j, rec);
  rec.LastUpdateTime = 0;
  j["lastUpdateTime"] = 0;
  if (!test) {
    // Null marks the lists as not tested, as distinct from a test that produced empty ones.
    j["frpStatus"]["frpURLStatuses"] = nullptr;
    j["frpStatus"]["metaNodeList"] = nullptr;
  }
  return j;
}

void NetworkHandler::ExportSNWlanIP(bool test) {
  nlohmann::json body = buildDeviceNetworkInfo(test);
  if (body.is_null()) return;
  tarvehttp::RegistryRequest r;
  r.Method = "POST";
  r.Path = std::string(kSnIPRoute);
  // The serial number is escaped because it becomes part of the query string; the body carries it
  // unescaped.
  r.Query = "SN=" + sutils::QueryEscape(body["sn"].get<std::string>());
  r.Body = body;
  auto res = deps_.registry(r);
  if (res.Code == codes::kSuccess) {
    TVL_LOGD("推送SN绑定IP成功:{}", body["IPs"].dump());
  } else {
    // A failed report is logged and not repeated here; loopExport sends a fresh one in its next
    // period.
    TVL_LOGW("{}", res.Msg);
  }
}

void NetworkHandler::loopExport(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The first report goes out at once and the pause follows, so a restarted appliance is known
    // without waiting a full period.
    ExportSNWlanIP(true);
    if (!pause(kReportPeriod)) return;
  }
}

}  // namespace tvl::osservice
