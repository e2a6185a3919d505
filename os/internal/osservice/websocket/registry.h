// The hub's registry of live connections, in three levels: user, space (group name
// and namespace), device. Each level's map has its own mutex; locks are always
// taken top-down. A device has at most one connection per user and space.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/websocket.h"
#include "os/internal/osservice/ws_conns.h"

namespace tvl::osservice::hub {

// Level 3: one live connection.
struct DeviceConn {
  std::shared_ptr<std::mutex> deviceMutex = std::make_shared<std::mutex>();  // the write lock
  std::string Username, GroupName, Namespace, DeviceId;
  std::string Token;  // as the client presented it; never logged
  std::shared_ptr<web::WebSocket> conn;
};

// Level 2: one user's connections in one space.
struct NamespaceConns {
  std::mutex namespaceMutex;
  std::string Username, GroupName, Namespace;
  std::map<std::string, std::shared_ptr<DeviceConn>> conns;  // by device id
};

// Level 1: one user's spaces.
struct UserConns {
  std::mutex userMutex;
  std::string Username;
  std::map<std::string, std::shared_ptr<NamespaceConns>> conns;  // by "<group>-<namespace>"
};

class SystemListeners {
 public:
  // Registers conn; a connection the device already had in this space is closed (in
  // the background) and replaced. Returns the new record's write lock.
  std::shared_ptr<std::mutex> AddUserConn(const std::string& username, const std::string& group,
                                          const std::string& ns, const std::string& device, const std::string& token,
                                          std::shared_ptr<web::WebSocket> conn);
  // Removes the device's record in the space, but only while it still holds `conn`:
  // the late end of a replaced connection never drops its successor. Returns whether
  // a record was removed.
  bool DelUserConn(const std::string& username, const std::string& group, const std::string& ns,
                   const std::string& device, const web::WebSocket* conn);

  // "user not connect" when the user never connected.
  Result<std::shared_ptr<UserConns>> GetUserConns(const std::string& username);
  // + "namespace not connect".
  Result<std::shared_ptr<NamespaceConns>> GetUserGroupNamespaceConns(const std::string& username,
                                                                     const std::string& group, const std::string& ns);
  // + "user namespace not connect", "user device not connect".
  Result<std::shared_ptr<DeviceConn>> GetUserGroupNamespaceDeviceConns(const std::string& username,
                                                                       const std::string& group,
                                                                       const std::string& ns,
                                                                       const std::string& device);
  // The device's connection in each space of the user.
  Result<WsConns> GetUserDeviceConn(const std::string& username, const std::string& device);

  // Walks every level-3 record (under the level locks, top-down).
  template <class F>
  void ForEach(F&& fn) {
    std::lock_guard l0(mu_);
    for (auto& ukv : users_) {
      std::lock_guard l1(ukv.second->userMutex);
      for (auto& nkv : ukv.second->conns) {
        std::lock_guard l2(nkv.second->namespaceMutex);
        for (auto& dkv : nkv.second->conns) fn(*nkv.second, *dkv.second);
      }
    }
  }

  static std::string SpaceKey(const std::string& group, const std::string& ns) { return group + "-" + ns; }
  static MuConn ToMuConn(const DeviceConn& d) { return MuConn{d.deviceMutex, d.conn}; }

 private:
  std::mutex mu_;  // level 0
  std::map<std::string, std::shared_ptr<UserConns>> users_;
};

}  // namespace tvl::osservice::hub
