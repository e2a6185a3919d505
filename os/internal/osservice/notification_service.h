// The notification centre: pushes messages to an audience's live connections and
// keeps the user notices ("server_notice") that the sender asks to keep, so that
// clients can list, read and clear them later.
//
// A caller of the list, read and clear operations is named by its owner triple and
// device id; it only ever sees and changes its own notices.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"

namespace tvl::osservice {

// One stored notice as the lists hand it out.
struct StoredNotice {
  int64_t ID = 0;
  std::string UUID;
  std::string Source;
  std::string Type;
  std::string Title;
  std::string Content;
  int64_t SendTime = 0;
  std::string Status;
  std::string Username, GroupName, Namespace, DeviceID;
  int64_t MsgLevel = 0;
  // The notice as clients read it ("bizFunc" and "bizArgs" are not stored).
  osentity::NotifyData ToNotifyData() const {
    osentity::NotifyData d;
    d.UUID = UUID;
    d.SendTime = SendTime;
    d.Status = Status;
    d.Source = Source;
    d.Type = Type;
    d.Title = Title;
    d.Content = Content;
    return d;
  }
};

class NotificationService : public OSService {
 public:
  // Deletes the listed notices of the caller (others' ids are skipped).
  virtual Status Clear(const osentity::UserGroupNamespace& ugn, const std::string& device_id,
                       const std::vector<std::string>& ids) = 0;
  virtual Status ClearAll(const osentity::UserGroupNamespace& ugn, const std::string& device_id) = 0;
  // The caller's unread notices, newest first; at most min(n, 100) when n > 0.
  virtual Result<std::vector<StoredNotice>> NotifyLatestN(const osentity::UserGroupNamespace& ugn,
                                                          const std::string& device_id, int64_t n) = 0;
  // (total, page) of all the caller's stored notices, newest first.
  virtual std::pair<int64_t, std::vector<StoredNotice>> NotifyPageGet(const osentity::UserGroupNamespace& ugn,
                                                                      const std::string& device_id,
                                                                      const restjson::Pagination& page) = 0;
  // Sends to every user / one device / one space / one device in one space / one user.
  virtual Status PublishToAll(const osentity::CommonNotify& n) = 0;
  virtual Status PublishToDevice(const std::string& device_id, const osentity::CommonNotify& n) = 0;
  virtual Status PublishToUGN(const osentity::UserGroupNamespace& ugn, const osentity::CommonNotify& n) = 0;
  virtual Status PublishToUNDevice(const osentity::UserGroupNamespace& ugn, const std::string& device_id,
                                   const osentity::CommonNotify& n) = 0;
  virtual Status PublishToUser(const std::string& username, const osentity::CommonNotify& n) = 0;
  // Marks the listed notices of the caller read.
  virtual Status Read(const osentity::UserGroupNamespace& ugn, const std::string& device_id,
                      const std::vector<std::string>& ids) = 0;
  virtual Status ReadAll(const osentity::UserGroupNamespace& ugn, const std::string& device_id) = 0;
};

}  // namespace tvl::osservice
