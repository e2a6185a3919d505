// The clean-up of one space ("app_cleanup" on the app's bus): every indexed video
// whose file the core server reports as gone leaves the index (with its bindings).
//
//   auto cleaner = std::make_shared<Cleaner>(app->Ability->fs, consumer);
//   app->WithSystemEventMonitor({..., sdk::ability::WithCleanupOption(cleaner)});
//
// One clean-up per space at a time: a request for a space that is being cleaned
// returns at once with no error; spaces are cleaned side by side. The walk goes by
// row id, 20 rows a read, so rows removed meanwhile make it pass over none. A row
// goes only when the core answers "/tvl/v2/app/fs/exists" with "A00200" and false;
// any other answer (or none) keeps it. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "apps/clipfeed/consumer/consumer.h"
#include "sdk/ability/fs.h"
#include "sdk/ability/system_event_monitor.h"

namespace tvl::clipfeed::consumer {

// Rows read at a time.
inline constexpr int64_t kCleanupPage = 20;
// The core's existence check, below its app API.
inline constexpr std::string_view kExistsRoute = "/v2/app/fs/exists";

class Cleaner : public sdk::ability::ICleanup {
 public:
  Cleaner(std::shared_ptr<const sdk::ability::FS> fs, std::shared_ptr<const Consumer> consumer)
      : fs_(std::move(fs)), consumer_(std::move(consumer)) {}

  Status Cleanup(dto::UserGroupNamespace ugn) override;

 private:
  // Marks the space as being cleaned; false when it already was.
  bool Lock(const std::string& key);
  void Unlock(const std::string& key);

  std::shared_ptr<const sdk::ability::FS> fs_;
  std::shared_ptr<const Consumer> consumer_;
  std::mutex mu_;
  std::set<std::string, std::less<>> locks_;
};

}  // namespace tvl::clipfeed::consumer
