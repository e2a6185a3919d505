/*
 * Forwards a listing to the inner store, then shows the result to the hook before the caller gets
 * it.
 */
#include "common/task-center/testing/hooked_store.h"

namespace tvl::taskcenter::testing {

std::vector<TaskDO> HookedStore::ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                    int64_t limit) {
  auto listed = inner_->ExtractTasksByType(task_type, status, limit);
  // By now the inner call has returned, so the hook may call back into that store. An empty hook
  // is skipped.
  if (after_list_) after_list_(listed);
  return listed;
}

}  // namespace tvl::taskcenter::testing
