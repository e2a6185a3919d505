/*
 * Builds the task store's dependencies from the OS services and hands them to Init. Transactions
 * go to the database service, notices pass through a small adapter over the notification service,
 * and control words use the message service's connection.
 */
#include "os/internal/pkg/taskstore/services_init.h"

namespace tvl::taskcenterapp {

namespace {

// The notification service as the store's notice pusher.
class ServicePusher : public NoticePusher {
 public:
  explicit ServicePusher(std::shared_ptr<osservice::NotificationService> n) : n_(std::move(n)) {}
  Status PublishToAll(const osentity::CommonNotify& n) override { return n_->PublishToAll(n); }
  Status PublishToUGN(const UserGroupNamespace& ugn, const osentity::CommonNotify& n) override {
    return n_->PublishToUGN(ugn, n);
  }
  Status PublishToUser(const std::string& username, const osentity::CommonNotify& n) override {
    return n_->PublishToUser(username, n);
  }

 private:
  std::shared_ptr<osservice::NotificationService> n_;
};

}  // namespace

tvl::Status InitWithServices(std::shared_ptr<osservice::RDBService> rdb,
                             std::shared_ptr<osservice::NotificationService> notification,
                             std::shared_ptr<osservice::MessageService> message,
                             const std::function<void(taskcenter::TaskCenter&)>& register_types) {
  // Tested before the arguments, so a repeated call succeeds even with null services.
  if (Store()) return Ok();
  if (!rdb) return Err("task store: no database service");
  if (!message || message->GetNatsConn() == nullptr) return Err("nats conn is nil");
  TaskCenterApp::Deps deps;
  // The lambda holds its own reference, which keeps the database service alive as long as the
  // store can run transactions.
  deps.tx = [rdb](const std::function<Status(db::Handle&)>& fn) { return rdb->ExecSys(fn); };
  // Without a notification service the pusher stays empty.
  if (notification) deps.pusher = std::make_shared<ServicePusher>(notification);
  deps.nc = message->GetNatsConn();
  return Init(std::move(deps), register_types);
}

}  // namespace tvl::taskcenterapp
