// Processors: the code that runs the tasks of one type.
//
// A processor implements Processor (Config) and any of the optional operations below,
// each a separate interface found with dynamic_cast, exactly as the registration's
// ability flag reports them. Each operation takes the task and returns an error or
// none; an exception is a crash, caught by the client and ended as a failed task.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/task-center/task.h"

namespace tvl::taskcenter {

class Processor {
 public:
  virtual ~Processor() = default;
  // The type this processor serves; nothing means the processor is not registered.
  virtual std::optional<TaskTypeDO> Config() = 0;
  // For types with NewInstance: a fresh processor of the same kind for one task,
  // filled from the task's payload (raw JSON, may be "null"). The default (nullptr)
  // uses the registered processor itself.
  virtual std::shared_ptr<Processor> NewInstance(const nlohmann::json& payload) { return nullptr; }
};

class RunProcessor {
 public:
  virtual ~RunProcessor() = default;
  virtual tvl::Status Run(TaskDO& task) = 0;
};
class PauseProcessor {
 public:
  virtual ~PauseProcessor() = default;
  virtual tvl::Status Pause(TaskDO& task) = 0;
};
class ResumeProcessor {
 public:
  virtual ~ResumeProcessor() = default;
  virtual tvl::Status Resume(TaskDO& task) = 0;
};
class CancelProcessor {
 public:
  virtual ~CancelProcessor() = default;
  virtual tvl::Status Cancel(TaskDO& task) = 0;
};
class ForceRemoveProcessor {
 public:
  virtual ~ForceRemoveProcessor() = default;
  virtual tvl::Status ForceRemove(TaskDO& task) = 0;
};

// The ability flag of a processor: the sum of the AbilityFlag bits it implements.
int AbilityOf(Processor& p);

}  // namespace tvl::taskcenter
