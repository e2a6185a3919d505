/*
 * Wraps progress records and notices in a common event message and delivers it along two paths.
 * PublishProgressToAll and PublishNotifyToAll fill in the event name, payload and persist flag,
 * then hand over to Publish. Publish probes the OS service's port first, then starts the websocket
 * delivery on a task of its own and sends the POST on the caller's thread.
 */
#include "tarveapt/notify/notify.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <cerrno>

#include "common/concurrent/safe_go.h"
#include "common/random/random.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/utils/settings.h"
#include "tarveapt/ws/ws.h"

namespace tvl::kup::notify {

// Tries the resolved addresses in turn, each with its own `limit`, and stops at the first that
// connects. A name that does not resolve gives false.
bool checkPortListening(const std::string& host, int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, int(limit.count())) == 1) {
        // A refused connection also makes the socket writable, so only SO_ERROR tells success from
        // failure. A timeout makes poll return 0 and leaves `ok` false.
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

namespace {

void Publish(osentity::CommonNotify msg) {
  utils::HostPort os = utils::OsServiceAddress();
  if (!checkPortListening(os.host, os.port, std::chrono::seconds(1))) return;
  // Captures a copy, since the task may still run after Publish has returned.
  concurrent::SafeGo([msg] { ws::PublishMsg(msg); });
  tarvehttp::Request req;
  req.method = "POST";
  req.url = os.BaseURL() + std::string(kPublishToAllPath);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = nlohmann::json(msg).dump();
  (void)tarvehttp::ApiClient().Do(req);
}

}  // namespace

void PublishProgressToAll(Progress p) {
  osentity::CommonNotify msg;
  msg.EventName = std::string(osentity::kEventServerProgressUpdate);
  msg.Payload = nlohmann::json(p);
  msg.Persist = false;
  Publish(std::move(msg));
}

void PublishNotifyToAll(const osentity::NotifyData& data, bool persist) {
  osentity::CommonNotify msg;
  msg.EventName = std::string(osentity::kEventServerNotice);
  msg.Payload = nlohmann::json(data);
  msg.Persist = persist;
  Publish(std::move(msg));
}

osentity::NotifyData NewNotice(std::string title, std::string content, std::string biz_func) {
  osentity::NotifyData d;
  d.UUID = random::NewUUID();
  d.Source = std::string(osentity::kNoticeSourceSystem);
  d.Type = std::string(osentity::kNoticeTypeNormal);
  d.Title = std::move(title);
  d.Content = std::move(content);
  d.BizFunc = std::move(biz_func);
  return d;
}

}  // namespace tvl::kup::notify
