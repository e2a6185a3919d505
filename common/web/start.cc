#include "common/web/start.h"
namespace tvl::web {
Status StartWebServerWithGracefulShutdown(std::shared_ptr<App>, int, std::chrono::milliseconds, std::function<void()>,
                                          bool, const std::string&, ServerOptions) {
  return Err("not implemented");
}
void RequestStop() {}
bool IsPortAvailable(int, const std::string&) { return false; }
bool WaitPortAvailable(int, std::chrono::milliseconds, bool, const std::string&) { return false; }
Status KillProcessesUsingPort(int) { return Err("not implemented"); }
}  // namespace tvl::web
