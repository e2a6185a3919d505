// Starting the task store from the OS service's handlers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "os/internal/osservice/message_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/pkg/taskstore/task_store.h"

namespace tvl::application {

// The task store of the application layer and the OS service's task center, started
// once. Thread-safe.
class TaskStoreHolder {
 public:
  // Starts the store on the database's system-schema transactions, the notification
  // service (the notices' push; may be null: notices are dropped) and the message
  // bus service (its shared connection); `register_types` registers the service's own
  // processors. The application start calls it in mode 3; once a store runs, a later
  // call does nothing. A missing database or message service, or a bus without
  // connection, is an error and starts nothing.
  tvl::Status Init(std::shared_ptr<osservice::RDBTransactions> rdb,
                   std::shared_ptr<osservice::NotificationService> notification,
                   std::shared_ptr<osservice::MessageService> message,
                   const std::function<void(taskcenter::TaskCenter&)>& register_types = {});
  // The running store; null before a successful Init.
  std::shared_ptr<taskstore::TaskCenterApp> Store() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<taskstore::TaskCenterApp> store_;
};

}  // namespace tvl::application
