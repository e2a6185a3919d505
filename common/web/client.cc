#include "common/web/client.h"
namespace tvl::web {
struct Client::Impl {};
Result<std::string> ClientResponse::ReadAll(size_t) { return Err("not implemented"); }
Result<nlohmann::json> ClientResponse::JSON(size_t) { return Err("not implemented"); }
Client::Client(ClientOptions) {}
Client::~Client() = default;
Result<std::unique_ptr<ClientResponse>> Client::Do(ClientRequest) { return Err("not implemented"); }
Result<Client::JSONReply> Client::GetJSON(const std::string&, const Headers&) { return Err("not implemented"); }
Result<Client::JSONReply> Client::PostJSON(const std::string&, const nlohmann::json&, const Headers&) {
  return Err("not implemented");
}
Result<Client::JSONReply> Client::DoJSON(std::string, const std::string&, const nlohmann::json*, const Headers&) {
  return Err("not implemented");
}
size_t Client::IdleConnections() const { return 0; }
uint64_t Client::ConnectionsOpened() const { return 0; }
Result<ParsedURL> ParseURL(std::string_view) { return Err("not implemented"); }
}  // namespace tvl::web
