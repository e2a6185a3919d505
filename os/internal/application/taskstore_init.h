// Starting the task store from the OS service's handlers.
#pragma once

#include <functional>
#include <memory>

#include "os/internal/osservice/message_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/pkg/taskstore/task_store.h"

namespace tvl::application {

// Init of the process-wide task store on the database's system-schema transactions,
// the notification service (the notices' push; may be null: notices are dropped) and
// the message bus service (its shared connection). The application start calls it
// once, in mode 3; a second call does nothing. A missing database or message service,
// or a bus without connection, is an error and starts nothing.
tvl::Status InitTaskStore(std::shared_ptr<osservice::RDBTransactions> rdb,
                          std::shared_ptr<osservice::NotificationService> notification,
                          std::shared_ptr<osservice::MessageService> message,
                          const std::function<void(taskcenter::TaskCenter&)>& register_types = {});

}  // namespace tvl::application
