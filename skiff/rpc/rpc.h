// The client of the download daemon's JSON-RPC interface (aria2): one typed method
// per daemon call, sent over a websocket ("ws://127.0.0.1:40800/jsonrpc") or over
// HTTP, replies matched to requests by id, notifications handed to a Notifier.
//
//   auto c = rpc::New("ws://127.0.0.1:40800/jsonrpc", secret, std::chrono::seconds(3), notifier);
//   if (!c) return c.error();                       // bad URL, daemon not reachable
//   auto gid = (*c)->AddURI({"http://host/file"}, {{"dir", "/tmp/x"}});
//   auto st = (*c)->TellStatus(*gid, {"gid", "status"});
//   (*c)->Close();
//
// A websocket client dials again by itself when the daemon goes away (a pause that
// grows from 100 ms to 5 s between tries); while it is not connected every call fails
// at once with "aria2 not connected" instead of waiting for its time-out, and a call
// whose connection broke under it ends at once with the same error. A full send queue
// (16 requests) fails a call at once with "sending channel blocking". No reply within
// the time-out: "context deadline exceeded". A daemon error object answers with its
// message alone as the error text; a reply with neither result nor error:
// "result is null". The library knows nothing of users, spaces or the database and
// never logs the secret.
//
// Notifier operations run on the client's reader thread one after the other, in the
// order the notifications arrive; while one runs no reply is read, so an operation
// that calls the client itself must hand that work to a task of its own.
//
// Thread-safe: any number of threads may call one client at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::skiff::rpc {

inline constexpr std::string_view kErrInvalidParameter = "invalid parameter";
inline constexpr std::string_view kErrResultNull = "result is null";
inline constexpr std::string_view kErrQueueFull = "sending channel blocking";
inline constexpr std::string_view kErrDeadline = "context deadline exceeded";
inline constexpr std::string_view kErrNotConnected = "aria2 not connected";
// The code of an error member that is not an error object.
inline constexpr int kCodeUnparsedError = -32000;
// Room of the websocket send queue.
inline constexpr size_t kSendQueue = 16;

// A daemon option record: option names to values.
using Option = nlohmann::json;

struct Event {
  std::string Gid;
};

// The daemon's error object.
struct RpcError {
  int Code = 0;
  std::string Message;
  nlohmann::json Data;
};

struct URIInfo {
  std::string URI, Status;
};

struct FileInfo {
  std::string Index, Path, Length, CompletedLength, Selected;
  std::vector<URIInfo> URIs;
};

struct BitTorrentInfo {
  std::vector<std::vector<std::string>> AnnounceList;
  std::string Comment;
  int64_t CreationDate = 0;
  std::string Mode;
  std::string InfoName;
};

// One download's state; members a key list left out stay empty. Written back to
// clients with every key.
struct StatusInfo {
  std::string Gid, Status, TotalLength, CompletedLength, UploadLength, BitField, DownloadSpeed, UploadSpeed,
      InfoHash, NumSeeders, Seeder, PieceLength, NumPieces, Connections, ErrorCode, ErrorMessage;
  std::vector<std::string> FollowedBy;
  std::string BelongsTo, Dir;
  std::vector<FileInfo> Files;
  BitTorrentInfo BitTorrent;
};

struct PeerInfo {
  std::string PeerId, IP, Port, BitField, AmChoking, PeerChoking, DownloadSpeed, UploadSpeed, Seeder;
};

struct ServerEntry {
  std::string URI, CurrentURI, DownloadSpeed;
};
struct ServerInfo {
  std::string Index;
  std::vector<ServerEntry> Servers;
};

struct GlobalStatInfo {
  std::string DownloadSpeed, UploadSpeed, NumActive, NumWaiting, NumStopped, NumStoppedTotal;
};

struct VersionInfo {
  std::string Version;
  std::vector<std::string> Features;
};

struct SessionInfo {
  std::string Id;
};

// One entry of a multicall.
struct Method {
  std::string Name;
  std::vector<nlohmann::json> Params;
};

void from_json(const nlohmann::json& j, Event& v);
void from_json(const nlohmann::json& j, URIInfo& v);
void to_json(nlohmann::json& j, const URIInfo& v);
void from_json(const nlohmann::json& j, FileInfo& v);
void to_json(nlohmann::json& j, const FileInfo& v);
void from_json(const nlohmann::json& j, StatusInfo& v);
void to_json(nlohmann::json& j, const StatusInfo& v);
void from_json(const nlohmann::json& j, PeerInfo& v);
void from_json(const nlohmann::json& j, ServerInfo& v);
void from_json(const nlohmann::json& j, GlobalStatInfo& v);
void to_json(nlohmann::json& j, const GlobalStatInfo& v);
void from_json(const nlohmann::json& j, VersionInfo& v);
void from_json(const nlohmann::json& j, SessionInfo& v);
void to_json(nlohmann::json& j, const Method& v);

// The daemon's notifications, one operation each.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void OnBtDownloadComplete(const std::vector<Event>& events) = 0;
  virtual void OnDownloadComplete(const std::vector<Event>& events) = 0;
  virtual void OnDownloadError(const std::vector<Event>& events) = 0;
  virtual void OnDownloadPause(const std::vector<Event>& events) = 0;
  virtual void OnDownloadStart(const std::vector<Event>& events) = 0;
  virtual void OnDownloadStop(const std::vector<Event>& events) = 0;
};

// Hands one notification to the notifier by its method name; false for a method
// that is none of the daemon's six (logged "unexpected notification: <method>").
bool Dispatch(Notifier& n, std::string_view method, const std::vector<Event>& events);

// One reply as it comes off the wire; result and error absent or null alike.
struct ClientResponse {
  std::string Version;
  std::optional<nlohmann::json> Result;
  std::optional<nlohmann::json> Error;
  std::optional<uint64_t> Id;
};

// The next request id: the process's counter (the start time in nanoseconds), one up.
uint64_t NextId();
// The JSON text of a new request with the next id (returned in *id when given).
std::string EncodeClientRequest(std::string_view method, const nlohmann::json& params, uint64_t* id = nullptr);
// Reads one reply from its text; an error when it is not a JSON object.
Result<ClientResponse> ParseClientResponse(std::string_view text);
// The reply of an already parsed JSON object (its members moved out).
ClientResponse ClientResponseOf(nlohmann::json j);
// The daemon error of an error member: an error object as it stands; anything else
// code -32000 with the member's raw JSON text as the message.
RpcError DecodeRpcError(const nlohmann::json& error);
// The result of a reply: the daemon's error (its message as the text), or
// "result is null", or the result.
Result<nlohmann::json> DecodeClientResponse(const ClientResponse& r);
Result<nlohmann::json> DecodeClientResponse(ClientResponse&& r);

// Reply handlers filed by request id.
class ResponseProcessor {
 public:
  using ResponseProcFn = std::function<void(ClientResponse&)>;
  void Add(uint64_t id, ResponseProcFn fn);
  // Runs and removes the handler of the reply's id; false when none is filed.
  bool Process(ClientResponse& r);
  void Remove(uint64_t id);
  // Every filed handler, removed (a broken connection ends their calls).
  std::vector<ResponseProcFn> TakeAll();
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, ResponseProcFn> handlers_;
};

// The transport of a client.
class Caller {
 public:
  virtual ~Caller() = default;
  // Sends one request and gives the reply's result (see DecodeClientResponse).
  virtual Result<nlohmann::json> Call(std::string_view method, nlohmann::json params) = 0;
  virtual Status Close() = 0;
  // True while the transport can send (the HTTP caller always).
  virtual bool Connected() const = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<std::vector<std::string>> AddMetalink(const std::string& file, std::vector<Option> options = {}) = 0;
  virtual Result<std::string> AddTorrent(const std::string& file, std::vector<Option> options = {}) = 0;
  virtual Result<std::string> AddTorrent2(std::string_view data, std::vector<Option> options = {}) = 0;
  virtual Result<std::string> AddURI(const std::vector<std::string>& uris, std::vector<Option> options = {}) = 0;
  virtual Result<std::string> ChangeGlobalOption(const Option& options) = 0;
  virtual Result<std::string> ChangeOption(const std::string& gid, std::optional<Option> option = std::nullopt) = 0;
  virtual Result<int64_t> ChangePosition(const std::string& gid, int64_t pos, const std::string& how) = 0;
  virtual Result<std::vector<int64_t>> ChangeURI(const std::string& gid, int64_t file_index,
                                                 const std::vector<std::string>& del_uris,
                                                 const std::vector<std::string>& add_uris,
                                                 std::optional<int64_t> position = std::nullopt) = 0;
  virtual Status Close() = 0;
  virtual Result<std::string> ForcePause(const std::string& gid) = 0;
  virtual Result<std::string> ForcePauseAll() = 0;
  virtual Result<std::string> ForceRemove(const std::string& gid) = 0;
  virtual Result<std::string> ForceShutdown() = 0;
  virtual Result<std::vector<FileInfo>> GetFiles(const std::string& gid) = 0;
  virtual Result<Option> GetGlobalOption() = 0;
  virtual Result<GlobalStatInfo> GetGlobalStat() = 0;
  virtual Result<Option> GetOption(const std::string& gid) = 0;
  virtual Result<std::vector<PeerInfo>> GetPeers(const std::string& gid) = 0;
  virtual Result<std::vector<ServerInfo>> GetServers(const std::string& gid) = 0;
  virtual Result<SessionInfo> GetSessionInfo() = 0;
  virtual Result<std::vector<URIInfo>> GetURIs(const std::string& gid) = 0;
  virtual Result<VersionInfo> GetVersion() = 0;
  virtual Result<std::vector<std::string>> ListMethods() = 0;
  virtual Result<std::vector<nlohmann::json>> Multicall(const std::vector<Method>& methods) = 0;
  virtual Result<std::string> Pause(const std::string& gid) = 0;
  virtual Result<std::string> PauseAll() = 0;
  virtual Result<std::string> PurgeDownloadResult() = 0;
  virtual Result<std::string> Remove(const std::string& gid) = 0;
  virtual Result<std::string> RemoveDownloadResult(const std::string& gid) = 0;
  virtual Result<std::string> SaveSession() = 0;
  virtual Result<std::string> Shutdown() = 0;
  virtual Result<std::vector<StatusInfo>> TellActive(const std::vector<std::string>& keys = {}) = 0;
  virtual Result<StatusInfo> TellStatus(const std::string& gid, const std::vector<std::string>& keys = {}) = 0;
  virtual Result<std::vector<StatusInfo>> TellStopped(int64_t offset, int64_t num,
                                                      const std::vector<std::string>& keys = {}) = 0;
  virtual Result<std::vector<StatusInfo>> TellWaiting(int64_t offset, int64_t num,
                                                      const std::vector<std::string>& keys = {}) = 0;
  virtual Result<std::string> Unpause(const std::string& gid) = 0;
  virtual Result<std::string> UnpauseAll() = 0;
  // True while calls can reach the daemon.
  virtual bool Connected() const = 0;
};

struct Options {
  // Called on the reader thread after the websocket came back following a break (the
  // manager checks its records against the daemon again). Must not block.
  std::function<void()> on_reconnect;
  // The pauses between reconnect tries: the first, doubled up to the last.
  std::chrono::milliseconds retry_first{100};
  std::chrono::milliseconds retry_max{5000};
};

// A client on a caller of the URL's scheme: "ws" makes a websocket caller (the dial
// fails New when the daemon is not there), "http" an HTTP caller (plus a websocket for
// the notifications when a notifier is given); any other scheme "invalid parameter".
// `timeout` bounds each call; `notifier` may be null and must outlive the client.
Result<std::unique_ptr<Client>> New(std::string_view uri, std::string token, std::chrono::milliseconds timeout,
                                    Notifier* notifier, Options opts = {});

// A client on a caller of the caller's choosing (tests record the wire with it).
std::unique_ptr<Client> NewWithCaller(std::unique_ptr<Caller> caller, std::string token);

}  // namespace tvl::skiff::rpc
