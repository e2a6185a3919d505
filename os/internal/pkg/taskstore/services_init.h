// Starting the task store from the OS service's handlers.
#pragma once

#include <functional>
#include <memory>

#include "os/internal/osservice/message_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/pkg/taskstore/task_store.h"

namespace tvl::taskcenterapp {

// Init of the process-wide store on the relational database service (ExecSys), the
// notification service (the notices' push) and the message bus service (its
// connection). The application start calls it once, in mode 3; a second call does
// nothing. A missing database or message service is an error and starts nothing.
tvl::Status InitWithServices(std::shared_ptr<osservice::RDBService> rdb,
                             std::shared_ptr<osservice::NotificationService> notification,
                             std::shared_ptr<osservice::MessageService> message,
                             const std::function<void(taskcenter::TaskCenter&)>& register_types = {});

}  // namespace tvl::taskcenterapp
