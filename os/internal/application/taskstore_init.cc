/*
 * Hands the database, notification and bus services to the task store as its dependencies and
 * keeps the started store. Init checks its inputs first and sets store_ only after a successful
 * start, so a failed call leaves nothing behind in the holder and may be repeated. Store reads the
 * pointer under the same mutex.
 */
#include "os/internal/application/taskstore_init.h"

namespace tvl::application {

namespace {

// The notification service as the store's notice pusher.
class ServicePusher : public taskstore::NoticePusher {
 public:
  explicit ServicePusher(std::shared_ptr<osservice::NotificationService> n) : n_(std::move(n)) {}
  Status PublishToAll(const osentity::CommonNotify& n) override { return n_->PublishToAll(n); }
  Status PublishToUGN(const osentity::UserGroupNamespace& ugn, const osentity::CommonNotify& n) override {
    return n_->PublishToUGN(ugn, n);
  }
  Status PublishToUser(const std::string& username, const osentity::CommonNotify& n) override {
    return n_->PublishToUser(username, n);
  }

 private:
  std::shared_ptr<osservice::NotificationService> n_;
};

}  // namespace

tvl::Status TaskStoreHolder::Init(std::shared_ptr<osservice::RDBTransactions> rdb,
                                  std::shared_ptr<osservice::NotificationService> notification,
                                  std::shared_ptr<osservice::MessageService> message,
                                  const std::function<void(taskcenter::TaskCenter&)>& register_types) {
  // Held during the whole start, so two concurrent calls cannot both start a store; a call to
  // Store waits meanwhile.
  std::lock_guard l(mu_);
  if (store_) return Ok();
  if (!rdb) return Err("task store: no database service");
  // A null message service gives an empty connection, so it ends in the same error as a bus that
  // is not connected.
  natsasync::Connection nc = message ? message->GetNatsConn() : natsasync::Connection();
  if (!nc) return Err("nats conn is nil");
  taskstore::TaskCenterApp::Deps deps;
  // The lambda owns a reference to the database service and keeps it alive for as long as the
  // function itself exists.
  deps.tx = [rdb](const std::function<Status(db::Handle&)>& fn) { return rdb->ExecSys(fn); };
  if (notification) deps.pusher = std::make_shared<ServicePusher>(notification);
  deps.nc = std::move(nc);
  auto store = taskstore::Start(std::move(deps), register_types);
  if (!store) return std::unexpected(store.error());
  store_ = std::move(*store);
  return Ok();
}

std::shared_ptr<taskstore::TaskCenterApp> TaskStoreHolder::Store() const {
  std::lock_guard l(mu_);
  return store_;
}

}  // namespace tvl::application
