// The metadata self-test: makes, renames, removes and trashes files in a test folder of
// the shared group space on the system pool, waits for the file-event pipeline, and
// compares the edge rows with the disk. The outcome goes to the log: on success the
// test folder is removed, on the first failing check it stays for inspection.
//
//   fsevent::MetaSelfTest t(rdb);
//   auto result = t.Run();        // Ok, or the first failure
//
// One run at a time in the process: a call while another runs returns kErrSelfTestBusy
// at once without touching the test folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/tvlerrors/error.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/rdb_service.h"

namespace tvl::fsevent {

using osservice::kErrSelfTestBusy;
// The setting that scales the test's waits (percent, 1..100; default 100).
inline constexpr std::string_view kSelfTestWaitSetting = "TARVELLE_META_TEST_WAIT_PERCENT";

class MetaSelfTest {
 public:
  explicit MetaSelfTest(std::shared_ptr<osservice::RDBService> rdb, int wait_percent = -1);
  // Runs every scenario in order; Ok when all passed.
  Status Run();
  // True while a run is going in this process.
  static bool Running();

 private:
  struct Expected;
  Status Check(const std::string& real, const Expected* e);
  void Wait(std::chrono::seconds s);

  std::shared_ptr<osservice::RDBService> rdb_;
  int percent_;
};

}  // namespace tvl::fsevent
