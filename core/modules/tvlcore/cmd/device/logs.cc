/*
 * Looks up the device uuid and hands it with the request to the log exporter, which then answers
 * the client.
 */
#include "common/log-export/log_export.h"
#include "core/internal/gateway/device.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/device/device.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"

namespace tvl::core::device {

void ExportLogs(web::Context& ctx) {
  auto uuid = gateway::GetUUID();
  if (!uuid) {
    log::Errorf("log export: no device uuid: {}", uuid.error().Text());
    // The cause goes only to the log above; the client gets a general message in its own language.
    return reply::Send(ctx, restjson::ErrorResJson(codes::kFail, i18n::Tr(ctx.Language(), keys::kInternalServerErr)));
  }
  logexport::ExportLog(*uuid, ctx);
}

}  // namespace tvl::core::device
