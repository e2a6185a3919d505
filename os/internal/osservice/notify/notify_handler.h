// The notification centre of the OS service (NotificationService).
//
// Five audiences, one level each: 1 every user, 2 one user, 3 one space, 4 one
// device, 5 one device in one space. A "server_notice" is validated and, when its
// sender asks, stored in "tarve_notify" of the database "notify" (one row per user of
// a broadcast, all with the notice's id). Other events are only sent.
//
// A caller of the list, read and clear operations is named by its owner triple and
// device. Its group name is read as its own user name when empty, and when it names
// neither the caller nor the shared group space: a caller never sees or changes
// another person's notices. Read and clear change exactly the caller's rows (not the
// other rows of a broadcast with the same id) and tell the affected connections after
// the change has committed.
#pragma once

#include <functional>
#include <memory>

#include "common/osentity/system_mode.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/sqlite_service.h"
#include "os/internal/osservice/user_service.h"
#include "os/internal/osservice/websocket_service.h"

namespace tvl::osservice {

inline constexpr std::string_view kEventNotifyReadStatusChange = "notify_read_status_change";

class NotifyHandler : public NotificationService {
 public:
  // `mode` gives the system mode (default: the mode file).
  NotifyHandler(std::shared_ptr<UserService> users, std::shared_ptr<SqliteService> sqlite,
                std::shared_ptr<WebsocketService> hub, std::function<osconst::Mode()> mode = {});

  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }

  Status Clear(const osentity::UserGroupNamespace& ugn, const std::string& device_id,
               const std::vector<std::string>& ids) override;
  Status ClearAll(const osentity::UserGroupNamespace& ugn, const std::string& device_id) override;
  Result<std::vector<StoredNotice>> NotifyLatestN(const osentity::UserGroupNamespace& ugn,
                                                  const std::string& device_id, int64_t n) override;
  std::pair<int64_t, std::vector<StoredNotice>> NotifyPageGet(const osentity::UserGroupNamespace& ugn,
                                                              const std::string& device_id,
                                                              const restjson::Pagination& page) override;
  Status PublishToAll(const osentity::CommonNotify& n) override;
  Status PublishToDevice(const std::string& device_id, const osentity::CommonNotify& n) override;
  Status PublishToUGN(const osentity::UserGroupNamespace& ugn, const osentity::CommonNotify& n) override;
  Status PublishToUNDevice(const osentity::UserGroupNamespace& ugn, const std::string& device_id,
                           const osentity::CommonNotify& n) override;
  Status PublishToUser(const std::string& username, const osentity::CommonNotify& n) override;
  Status Read(const osentity::UserGroupNamespace& ugn, const std::string& device_id,
              const std::vector<std::string>& ids) override;
  Status ReadAll(const osentity::UserGroupNamespace& ugn, const std::string& device_id) override;

  // The caller's triple as the queries use it (see above).
  static osentity::UserGroupNamespace CallerTriple(const osentity::UserGroupNamespace& ugn);

 private:
  struct Level {
    std::string username, group, ns, device;
    int64_t level = 0;
  };
  enum class Change { kRead, kClear };
  // The copy of a message that a publish sends: a "server_notice" completed (id,
  // time, "unread") and validated.
  Result<osentity::CommonNotify> Prepare(const osentity::CommonNotify& n) const;
  // Stores (a persisted notice) and sends a prepared copy.
  Status Send(const osentity::CommonNotify& copy, const Level& lv, const Result<WsConns>& conns);
  Status Publish(const osentity::CommonNotify& n, const Level& lv, const Result<WsConns>& conns);
  Status ChangeStatus(const osentity::UserGroupNamespace& ugn, const std::string& device_id,
                      const std::vector<std::string>* ids, Change change);

  std::shared_ptr<UserService> users_;
  std::shared_ptr<SqliteService> sqlite_;
  std::shared_ptr<WebsocketService> hub_;
  std::function<osconst::Mode()> mode_;
};

}  // namespace tvl::osservice
