/*
 * Wraps a system notice in a persisted event and hands it to PublishToAll, the notice itself
 * travelling as the event's payload.
 */
#include "core/internal/gateway/notify.h"

#include "common/osentity/notify.h"
#include "core/internal/gateway/files.h"
#include "core/internal/log/log.h"

namespace tvl::core::gateway {

Status SystemNotify(const std::string& type, const std::string& title, const std::string& content,
                    const std::string& biz_func, const std::string& biz_args) {
  try {
    osentity::NotifyData d;
    d.Source = std::string(osentity::kNoticeSourceSystem);
    d.Type = type;
    d.Title = title;
    d.Content = content;
    d.BizFunc = biz_func;
    d.BizArgs = biz_args;
    osentity::CommonNotify n;
    n.EventName = std::string(osentity::kEventServerNotice);
    n.Payload = jsonrec::ToJson(d);
    n.Persist = true;
    return PublishToAll(n);
  } catch (const std::exception& e) {
    log::Errorf("[PANIC] Recovered from panic: {}\nStack trace:\n{}", e.what(), "(not available)");
    return Ok();
  }
}

}  // namespace tvl::core::gateway
