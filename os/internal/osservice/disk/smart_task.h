// The task type "tarvelle_disk_self_test": a drive's own SMART self-test run as a task
// of the task center, so that the client follows its progress like any other task.
// A fresh processor is made for every task from its payload {"name", "testType"}.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/task-center/client.h"
#include "common/task-center/processor.h"
#include "os/internal/osservice/disk/disk_handler.h"

namespace tvl::osservice::disk {

struct SelfTestPayload {
  std::string Name;      // the disk's kernel name
  int64_t TestType = 0;  // 1 short, 2 long
};
void to_json(nlohmann::json& j, const SelfTestPayload& p);

class SMARTSelfTestTask : public taskcenter::Processor,
                          public taskcenter::RunProcessor,
                          public taskcenter::CancelProcessor {
 public:
  SMARTSelfTestTask(std::weak_ptr<DiskHandler> handler, SelfTestPayload p);
  std::optional<taskcenter::TaskTypeDO> Config() override;
  std::shared_ptr<taskcenter::Processor> NewInstance(const nlohmann::json& payload) override;
  // DiskHandler::RunSelfTest for the payload's disk and type.
  Status Run(taskcenter::TaskDO& task) override;
  // Aborts the drive's test ("smartctl -X"); its outcome is not looked at.
  Status Cancel(taskcenter::TaskDO& task) override;

 private:
  std::weak_ptr<DiskHandler> handler_;
  SelfTestPayload p_;
};

// Registers the self-test type with a task-center client (the task store's start-up).
void RegisterSelfTestTask(taskcenter::TaskCenter& center, std::shared_ptr<DiskHandler> handler);

}  // namespace tvl::osservice::disk
