// The system's own notices to everybody.
#pragma once

#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::core::gateway {

// A "server_notice" from the system, stored by the OS service and pushed to everybody
// (PublishToAll): source "system", no id, send time or status of its own, the given
// type, title, content, business function and arguments. A crash while sending is
// caught and gives no error.
Status SystemNotify(const std::string& type, const std::string& title, const std::string& content,
                    const std::string& biz_func, const std::string& biz_args);

}  // namespace tvl::core::gateway
