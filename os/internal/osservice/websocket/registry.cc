/*
 * Keeps the hub's live connections in nested maps and hands out shared pointers into them.
 * Registration walks down from user to space to device, creating the levels that are not there
 * yet, and puts a fresh record at the bottom. Removal takes out the device record alone, so a user
 * or space whose last device left is still found, with nothing in it. The lookups repeat the same
 * walk and turn a missing level into an error, so callers must tell "not found" from "found but
 * empty".
 */
#include "os/internal/osservice/websocket/registry.h"

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"

namespace tvl::osservice::hub {

std::shared_ptr<std::mutex> SystemListeners::AddUserConn(const std::string& username, const std::string& group,
                                                         const std::string& ns, const std::string& device,
                                                         const std::string& token,
                                                         std::shared_ptr<web::WebSocket> conn) {
  // The shared pointer copied out of the map keeps the level alive once its parent's lock is
  // released, so a registration holds one level lock at a time.
  std::shared_ptr<UserConns> u;
  {
    std::lock_guard l(mu_);
    auto& slot = users_[username];
    if (!slot) {
      slot = std::make_shared<UserConns>();
      slot->Username = username;
    }
    u = slot;
  }
  std::shared_ptr<NamespaceConns> n;
  {
    std::lock_guard l(u->userMutex);
    auto& slot = u->conns[SpaceKey(group, ns)];
    if (!slot) {
      slot = std::make_shared<NamespaceConns>();
      slot->Username = username;
      slot->GroupName = group;
      slot->Namespace = ns;
    }
    n = slot;
  }
  // Filled before namespaceMutex is taken, so no reader of the map meets a half-set record.
  auto rec = std::make_shared<DeviceConn>();
  rec->Username = username;
  rec->GroupName = group;
  rec->Namespace = ns;
  rec->DeviceId = device;
  rec->Token = token;
  rec->conn = std::move(conn);
  // The search for an old record and the store of the new one share this one lock: two
  // registrations of the same device cannot miss each other, and the later one closes the earlier.
  std::lock_guard l(n->namespaceMutex);
  auto it = n->conns.find(device);
  if (it != n->conns.end() && it->second->conn && it->second->conn != rec->conn) {
    auto old = it->second;
    // Close needs the old record's write lock, which a send in progress may hold; waiting for it
    // here would block the whole space. The captured pointer keeps the record alive after its map
    // slot is overwritten.
    concurrent::SafeGo([old] {
      std::lock_guard w(*old->deviceMutex);
      old->conn->Close(1000, "replaced");
    });
  }
  n->conns[device] = rec;
  return rec->deviceMutex;
}

bool SystemListeners::DelUserConn(const std::string& username, const std::string& group, const std::string& ns,
                                  const std::string& device, const web::WebSocket* conn) {
  // Held to the end, because u points into users_. The user's lock is released before the space's
  // is taken.
  std::lock_guard l0(mu_);
  auto u = users_.find(username);
  if (u == users_.end()) {
    TVL_LOGE("user {} not connect", username);
    return false;
  }
  std::shared_ptr<NamespaceConns> n;
  {
    std::lock_guard l1(u->second->userMutex);
    auto it = u->second->conns.find(SpaceKey(group, ns));
    if (it != u->second->conns.end()) n = it->second;
  }
  if (!n) {
    TVL_LOGE("gorup-namespace {} not found for user {}", group + "/" + ns, username);
    return false;
  }
  std::lock_guard l2(n->namespaceMutex);
  auto d = n->conns.find(device);
  if (d == n->conns.end()) {
    TVL_LOGE("connection with device {} not found in gorup-namespace {} for user {}", device, group + "/" + ns,
                  username);
    return false;
  }
  // A successor registered since: the record is not this connection's any more.
  if (d->second->conn.get() != conn) return false;
  n->conns.erase(d);
  return true;
}

Result<std::shared_ptr<UserConns>> SystemListeners::GetUserConns(const std::string& username) {
  std::lock_guard l(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return Err("user not connect");
  return it->second;
}

// Gives the live space, not a copy: take its namespaceMutex before reading conns.
Result<std::shared_ptr<NamespaceConns>> SystemListeners::GetUserGroupNamespaceConns(const std::string& username,
                                                                                    const std::string& group,
                                                                                    const std::string& ns) {
  auto u = GetUserConns(username);
  if (!u) return Err(u.error());
  std::lock_guard l((*u)->userMutex);
  auto it = (*u)->conns.find(SpaceKey(group, ns));
  if (it == (*u)->conns.end()) return Err("namespace not connect");
  return it->second;
}

Result<std::shared_ptr<DeviceConn>> SystemListeners::GetUserGroupNamespaceDeviceConns(const std::string& username,
                                                                                      const std::string& group,
                                                                                      const std::string& ns,
                                                                                      const std::string& device) {
  auto u = GetUserConns(username);
  if (!u) return Err(u.error());
  std::shared_ptr<NamespaceConns> n;
  {
    std::lock_guard l((*u)->userMutex);
    auto it = (*u)->conns.find(SpaceKey(group, ns));
    if (it == (*u)->conns.end()) return Err("user namespace not connect");
    n = it->second;
  }
  std::lock_guard l(n->namespaceMutex);
  auto it = n->conns.find(device);
  if (it == n->conns.end()) return Err("user device not connect");
  return it->second;
}

// A known user without this device gets an empty list, not an error. With "d1" connected in two
// spaces the list has two entries, each sharing its record's write lock, so sends can run after
// the registry's locks are released.
Result<WsConns> SystemListeners::GetUserDeviceConn(const std::string& username, const std::string& device) {
  auto u = GetUserConns(username);
  if (!u) return Err(u.error());
  WsConns out;
  std::lock_guard l1((*u)->userMutex);
  for (auto& nkv : (*u)->conns) {
    std::lock_guard l2(nkv.second->namespaceMutex);
    auto it = nkv.second->conns.find(device);
    if (it != nkv.second->conns.end()) out.push_back(ToMuConn(*it->second));
  }
  return out;
}

}  // namespace tvl::osservice::hub
