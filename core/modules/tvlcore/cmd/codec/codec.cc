/*
 * Asks the OS service for the path of a transcoded file and answers with a failure envelope, a 404
 * or the file itself.
 */
#include "core/modules/tvlcore/cmd/codec/codec.h"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/restjson/edge.h"
#include "common/restjson/restjson.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/device.h"

namespace tvl::core::codec {

void GetTranscodingFile(web::Context& ctx) {
  auto path = gateway::GetTranscodingFile(ctx);
  if (!path) {
    ctx.JSON(200, nlohmann::json{{"code", codes::kFail}, {"data", nullptr}, {"msg", path.error().msg}});
    return;
  }
  // An appliance path (the sandbox's root prefixed once, whichever form the OS gave).
  const std::string host = sutils::RootPath(sutils::ApplianceRelative(*path));
  // With an error code the check does not throw: a path that cannot be examined counts as no
  // regular file and gets the 404.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(host, ec)) {
    ctx.JSON(404, restjson::NotFoundResJson());
    return;
  }
  web::FileOptions opts;
  opts.attachment_name = std::filesystem::path(*path).filename().string();
  ctx.File(host, opts);
}

}  // namespace tvl::core::codec
