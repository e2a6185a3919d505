/*
 * Sends one HTTP POST to the update tool and reduces the outcome to success or a single fixed
 * error, with the transport's own message going only to the log.
 */
#include "os/internal/pkg/utils/restart.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/log/log.h"
#include "common/tvlerrors/codes.h"
#include "common/web/client.h"

namespace tvl::osutils {

Status RestartTarvelle() {
  std::string hostport = "127.0.0.1:40110";
  if (const char* v = std::getenv("KUP_LISTEN"); v != nullptr && *v != '\0') hostport = v;
  // Built on the first call and shared by later ones.
  static web::Client client(web::ClientOptions{.connect_timeout = std::chrono::milliseconds(3000),
                                               .read_timeout = std::chrono::milliseconds(10000),
                                               .tls = {}});
  web::Headers headers;
  headers.Set("Accept", "application/json");
  auto reply = client.DoJSON("POST", "http://" + hostport + "/restart?username=init", nullptr, headers);
  if (!reply) {
    TVL_LOGE("RestartTarvelle: {}", reply.error().msg);
    return Err("restart failed");
  }
  // The object test must come first, since a keyed lookup makes sense only on a JSON object.
  if (!reply->body.is_object() || reply->body.value("code", "") != codes::kSuccess) return Err("restart failed");
  return Ok();
}

}  // namespace tvl::osutils
