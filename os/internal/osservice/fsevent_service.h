// The file-event handler: the pipeline from the kernel monitor into the metadata and to apps.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>

#include "common/osentity/owner_triple.h"

namespace tvl::osservice {

class FSEventService : public OSService {
 public:
  // Puts unfinished app events back into delivery, in the background.
  virtual void ReloadEvent() = 0;
  // Deletes finished app events older than a week in every space (scheduled).
  virtual void CleanUpOldAppEvents() = 0;
  // Delivers the app event with that id of the space again.
  virtual void ExecSpreadEvent(const osentity::UserGroupNamespace& ugn, uint64_t app_event_id) = 0;
};

}  // namespace tvl::osservice
