// The lifecycle that every handler of the OS service's container shares.
//
// A handler is built by its provider (providers.cc), may be prepared with Check,
// is started with Init and released with Destroy at exit. Each handler guards its
// own state: the container calls Destroy of all handlers concurrently.
#pragma once

#include "common/tvlerrors/error.h"

namespace tvl::taskcenter {
class TaskCenter;
}

namespace tvl::osservice {

class OSService {
 public:
  virtual ~OSService() = default;
  // Preparation before Init; only some providers call it. No result.
  virtual void Check() = 0;
  // Starts the handler. An error means the handler is not usable.
  virtual Status Init() = 0;
  // Releases what the handler holds. May run at the same time as other handlers'
  // Destroy; must not block on another handler.
  virtual Status Destroy() = 0;
  // Registers the task types whose processors this handler runs with the process's
  // task-center client (the task store's start-up calls it once for every slot).
  // Most handlers run none.
  virtual void RegisterTaskTypes(taskcenter::TaskCenter&) {}
};

}  // namespace tvl::osservice
