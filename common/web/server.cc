#include "common/web/server.h"
namespace tvl::web {
struct Server::Impl {};
Server::Server(std::shared_ptr<App>, ServerOptions opts) : opts_(opts) {}
Server::~Server() = default;
Result<int> Server::Listen(const std::string&, int, ListenOptions) { return Err("not implemented"); }
Result<int> Server::ListenTLS(const std::string&, int, const std::string&, const std::string&, ListenOptions) {
  return Err("not implemented");
}
void Server::Start() {}
void Server::Wait() {}
void Server::Shutdown(std::chrono::milliseconds) {}
void Server::SetApp(std::shared_ptr<App>) {}
size_t Server::OpenConnections() const { return 0; }
}  // namespace tvl::web
