/*
 * Opens a connection by trying again until a deadline, turns client failures into readable text,
 * and closes and destroys the connection when its owner lets go.
 */
#include "common/natsasync/conn.h"

#include <fmt/format.h>

#include <thread>

namespace tvl::natsasync {

void ConnDeleter::operator()(natsConnection* nc) const {
  if (nc == nullptr) return;
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
}

std::string StatusText(natsStatus s, jsErrCode code) {
  std::string text = natsStatus_GetText(s);
  const char* last = nats_GetLastError(nullptr);
  // The client's last error on this thread says more than the general status text, so it replaces
  // that text unless empty.
  if (last != nullptr && *last != '\0') text = last;
  if (code != 0) text += fmt::format(" (jetstream error {})", static_cast<int>(code));
  return text;
}

tvl::Result<ConnPtr> Connect(const std::string& url, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::string last = "not connected";
  while (true) {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return tvl::Err("nats options: out of memory");
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetTimeout(opts, 1000);
    natsOptions_SetAllowReconnect(opts, true);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 100);
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_Connect(&nc, opts);
    // The connection keeps its own copy of the options, so they are freed after each try,
    // successful or not.
    natsOptions_Destroy(opts);
    if (s == NATS_OK) return ConnPtr(nc);
    last = StatusText(s);
    // Checked only after a failed try, so even a zero deadline gets one attempt.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return tvl::Err(fmt::format("nats connect {}: {}", url, last));
}

}  // namespace tvl::natsasync
