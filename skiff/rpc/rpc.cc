/*
 * Implements the aria2 JSON-RPC client on top of a Caller, which hides the transport. A client
 * method builds a positional parameter array, hands it to the Caller and converts the returned
 * JSON into its result type. The transports use the codec below: requests are numbered and
 * serialized, and replies are split into id, result and error, then reduced to a value or an error
 * text. ResponseProcessor ties replies to waiting calls by id, so a handler has to be added before
 * its request goes out. The struct readers are lenient: absent fields become empty text or lists.
 */
#include "skiff/rpc/rpc.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/log/log.h"
#include "common/sutils/fileio.h"

namespace tvl::skiff::rpc {
namespace {

using json = nlohmann::json;

// Reads a field as text whatever its type: "5" and 5 both give 5, and true gives the text true. A
// missing or null field gives an empty string, and so does a j that is not an object, since find
// then returns end().
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

template <class T>
std::vector<T> List(const json& j, const char* key) {
  // A missing field or one that is no array counts as an empty list. An element of the wrong type,
  // such as a number among strings, makes get throw; As turns that into an error for results
  // decoded through it.
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return {};
  return it->get<std::vector<T>>();
}

// Starts at the wall clock in nanoseconds rather than at zero, so that a restarted process does
// not begin again with the ids of its previous run.
std::atomic<uint64_t> g_id{static_cast<uint64_t>(
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count())};

std::string Base64(std::string_view raw) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 5 bytes that is 4 * (7 / 3) + 1 = 9.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // n does not count the NUL, so the resize cuts it off: 8 characters remain for 5 bytes, and none
  // for empty input.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Decodes a result into T; a result of another shape is the decoding error.
template <class T>
Result<T> As(Result<json> r) {
  // An error from the transport or the server passes through unchanged; only a successful result
  // is converted.
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_same_v<T, json>) return std::move(*r);
  // get and the from_json functions report a mismatch by throwing; it becomes an error value here,
  // so a reply of unexpected shape does not throw out of a client method.
  try {
    return r->get<T>();
  } catch (const std::exception& e) {
    return Err(std::string("json: cannot decode result: ") + e.what());
  }
}

// Owns the transport and the token. Its methods share one pattern: Params starts the array,
// further arguments are appended in the order aria2 expects, Do sends it and As decodes the
// result. Optional arguments are left out rather than sent as null, because the parameters are
// positional.
class ClientImpl final : public Client {
 public:
  ClientImpl(std::unique_ptr<Caller> caller, std::string token)
      : caller_(std::move(caller)), token_(std::move(token)) {}
  ~ClientImpl() override { (void)caller_->Close(); }

  Result<std::vector<std::string>> AddMetalink(const std::string& file, std::vector<Option> options) override {
    // The file is read on this side and its content is sent, so the server needs no access to the
    // path.
    auto data = sutils::ReadFile(file);
    if (!data) return std::unexpected(data.error());
    json p = Params();
    p.push_back(Base64(*data));
    // Pushed one by one, not as a nested array: one Option becomes the next parameter, and an
    // empty vector adds nothing.
    for (auto& o : options) p.push_back(std::move(o));
    return As<std::vector<std::string>>(Do("aria2.addMetalink", std::move(p)));
  }
  Result<std::string> AddTorrent(const std::string& file, std::vector<Option> options) override {
    auto data = sutils::ReadFile(file);
    if (!data) return std::unexpected(data.error());
    return AddTorrent2(*data, std::move(options));
  }
  Result<std::string> AddTorrent2(std::string_view data, std::vector<Option> options) override {
    json p = Params();
    p.push_back(Base64(data));
    // Holds the place of the web-seed URI list. Without it the options would land in that
    // position.
    p.push_back(json::array());
    for (auto& o : options) p.push_back(std::move(o));
    return As<std::string>(Do("aria2.addTorrent", std::move(p)));
  }
  Result<std::string> AddURI(const std::vector<std::string>& uris, std::vector<Option> options) override {
    json p = Params();
    // The whole list goes in as a single nested array, since aria2 takes the URIs as one
    // parameter; they are sources of the same download.
    p.push_back(uris);
    for (auto& o : options) p.push_back(std::move(o));
    return As<std::string>(Do("aria2.addUri", std::move(p)));
  }
  Result<std::string> ChangeGlobalOption(const Option& options) override {
    json p = Params();
    p.push_back(options);
    return As<std::string>(Do("aria2.changeGlobalOption", std::move(p)));
  }
  Result<std::string> ChangeOption(const std::string& gid, std::optional<Option> option) override {
    json p = Params(gid);
    if (option) p.push_back(std::move(*option));
    return As<std::string>(Do("aria2.changeOption", std::move(p)));
  }
  Result<int64_t> ChangePosition(const std::string& gid, int64_t pos, const std::string& how) override {
    json p = Params(gid);
    p.push_back(pos);
    p.push_back(how);
    return As<int64_t>(Do("aria2.changePosition", std::move(p)));
  }
  Result<std::vector<int64_t>> ChangeURI(const std::string& gid, int64_t file_index,
                                         const std::vector<std::string>& del_uris,
                                         const std::vector<std::string>& add_uris,
                                         std::optional<int64_t> position) override {
    json p = Params(gid);
    p.push_back(file_index);
    p.push_back(del_uris);
    p.push_back(add_uris);
    // Left out when not given; it can be optional only because it is the last parameter.
    if (position) p.push_back(*position);
    return As<std::vector<int64_t>>(Do("aria2.changeUri", std::move(p)));
  }
  Status Close() override { return caller_->Close(); }
  Result<std::string> ForcePause(const std::string& gid) override { return Gid("aria2.forcePause", gid); }
  Result<std::string> ForcePauseAll() override { return Text("aria2.forcePauseAll"); }
  Result<std::string> ForceRemove(const std::string& gid) override { return Gid("aria2.forceRemove", gid); }
  Result<std::string> ForceShutdown() override { return Text("aria2.forceShutdown"); }
  Result<std::vector<FileInfo>> GetFiles(const std::string& gid) override {
    return As<std::vector<FileInfo>>(Do("aria2.getFiles", Params(gid)));
  }
  // Returned without As, because the options are handed on as the JSON object the server sent.
  Result<Option> GetGlobalOption() override { return Do("aria2.getGlobalOption", Params()); }
  Result<GlobalStatInfo> GetGlobalStat() override { return As<GlobalStatInfo>(Do("aria2.getGlobalStat", Params())); }
  Result<Option> GetOption(const std::string& gid) override { return Do("aria2.getOption", Params(gid)); }
  Result<std::vector<PeerInfo>> GetPeers(const std::string& gid) override {
    return As<std::vector<PeerInfo>>(Do("aria2.getPeers", Params(gid)));
  }
  Result<std::vector<ServerInfo>> GetServers(const std::string& gid) override {
    return As<std::vector<ServerInfo>>(Do("aria2.getServers", Params(gid)));
  }
  Result<SessionInfo> GetSessionInfo() override { return As<SessionInfo>(Do("aria2.getSessionInfo", Params())); }
  Result<std::vector<URIInfo>> GetURIs(const std::string& gid) override {
    return As<std::vector<URIInfo>>(Do("aria2.getUris", Params(gid)));
  }
  Result<VersionInfo> GetVersion() override { return As<VersionInfo>(Do("aria2.getVersion", Params())); }
  Result<std::vector<std::string>> ListMethods() override {
    // Sent with an empty array instead of Params, since aria2 asks for no token for this method.
    return As<std::vector<std::string>>(Do("system.listMethods", json::array()));
  }
  Result<std::vector<json>> Multicall(const std::vector<Method>& methods) override {
    if (methods.empty()) return Err(std::string(kErrInvalidParameter));
    json p = json::array();
    // The list is nested once more, giving [[call, call]]: system.multicall takes a single
    // parameter that is an array of calls. No token is added here, so the Params of a Method have
    // to carry their own "token:" entry if the server requires one.
    p.push_back(methods);
    return As<std::vector<json>>(Do("system.multicall", std::move(p)));
  }
  Result<std::string> Pause(const std::string& gid) override { return Gid("aria2.pause", gid); }
  Result<std::string> PauseAll() override { return Text("aria2.pauseAll"); }
  Result<std::string> PurgeDownloadResult() override { return Text("aria2.purgeDownloadResult"); }
  Result<std::string> Remove(const std::string& gid) override { return Gid("aria2.remove", gid); }
  Result<std::string> RemoveDownloadResult(const std::string& gid) override {
    return Gid("aria2.removeDownloadResult", gid);
  }
  Result<std::string> SaveSession() override { return Text("aria2.saveSession"); }
  Result<std::string> Shutdown() override { return Text("aria2.shutdown"); }
  Result<std::vector<StatusInfo>> TellActive(const std::vector<std::string>& keys) override {
    json p = Params();
    // Without keys aria2 returns the full status, so an empty selection is left out instead of
    // being sent as an empty array.
    if (!keys.empty()) p.push_back(keys);
    return As<std::vector<StatusInfo>>(Do("aria2.tellActive", std::move(p)));
  }
  Result<StatusInfo> TellStatus(const std::string& gid, const std::vector<std::string>& keys) override {
    json p = Params(gid);
    if (!keys.empty()) p.push_back(keys);
    return As<StatusInfo>(Do("aria2.tellStatus", std::move(p)));
  }
  Result<std::vector<StatusInfo>> TellStopped(int64_t offset, int64_t num,
                                              const std::vector<std::string>& keys) override {
    return Range("aria2.tellStopped", offset, num, keys);
  }
  Result<std::vector<StatusInfo>> TellWaiting(int64_t offset, int64_t num,
                                              const std::vector<std::string>& keys) override {
    return Range("aria2.tellWaiting", offset, num, keys);
  }
  Result<std::string> Unpause(const std::string& gid) override { return Gid("aria2.unpause", gid); }
  Result<std::string> UnpauseAll() override { return Text("aria2.unpauseAll"); }
  bool Connected() const override { return caller_->Connected(); }

 private:
  // The token parameter when there is a token, then the gid when given.
  json Params(std::optional<std::string> gid = std::nullopt) const {
    json p = json::array();
    // aria2 looks for the secret only in the first position, so this has to come before any other
    // parameter. With token abc and gid 1f the array is ["token:abc", "1f"]; with no token it is
    // ["1f"].
    if (!token_.empty()) p.push_back("token:" + token_);
    if (gid) p.push_back(*gid);
    return p;
  }
  Result<json> Do(std::string_view method, json params) { return caller_->Call(method, std::move(params)); }
  Result<std::string> Gid(std::string_view method, const std::string& gid) {
    return As<std::string>(Do(method, Params(gid)));
  }
  Result<std::string> Text(std::string_view method) { return As<std::string>(Do(method, Params())); }
  Result<std::vector<StatusInfo>> Range(std::string_view method, int64_t offset, int64_t num,
                                        const std::vector<std::string>& keys) {
    // The two list queries differ only in their method name: offset, count, then the optional
    // keys.
    json p = Params();
    p.push_back(offset);
    p.push_back(num);
    if (!keys.empty()) p.push_back(keys);
    return As<std::vector<StatusInfo>>(Do(method, std::move(p)));
  }

  std::unique_ptr<Caller> caller_;
  std::string token_;
};

}  // namespace

// The JSON library finds these conversions by argument-dependent lookup, so they have to stay in
// the namespace of their types.
void from_json(const json& j, Event& v) { v.Gid = Str(j, "gid"); }
void from_json(const json& j, URIInfo& v) {
  v.URI = Str(j, "uri");
  v.Status = Str(j, "status");
}
void to_json(json& j, const URIInfo& v) { j = {{"uri", v.URI}, {"status", v.Status}}; }
void from_json(const json& j, FileInfo& v) {
  // Sizes, indexes and flags stay text, as aria2 sends them as strings; users of the struct
  // convert them where they need numbers.
  v.Index = Str(j, "index");
  v.Path = Str(j, "path");
  v.Length = Str(j, "length");
  v.CompletedLength = Str(j, "completedLength");
  v.Selected = Str(j, "selected");
  v.URIs = List<URIInfo>(j, "uris");
}
void to_json(json& j, const FileInfo& v) {
  // Uses the same keys as the reader above, so a written value can be read back; the two have to
  // be changed together.
  j = {{"index", v.Index},   {"path", v.Path},         {"length", v.Length}, {"completedLength", v.CompletedLength},
       {"selected", v.Selected}, {"uris", v.URIs}};
}
void from_json(const json& j, StatusInfo& v) {
  // A reply limited by keys holds only some of these fields. The others end up empty, so an empty
  // field can mean either not asked for or not present.
  v.Gid = Str(j, "gid");
  v.Status = Str(j, "status");
  v.TotalLength = Str(j, "totalLength");
  v.CompletedLength = Str(j, "completedLength");
  v.UploadLength = Str(j, "uploadLength");
  v.BitField = Str(j, "bitfield");
  v.DownloadSpeed = Str(j, "downloadSpeed");
  v.UploadSpeed = Str(j, "uploadSpeed");
  v.InfoHash = Str(j, "infoHash");
  v.NumSeeders = Str(j, "numSeeders");
  v.Seeder = Str(j, "seeder");
  v.PieceLength = Str(j, "pieceLength");
  v.NumPieces = Str(j, "numPieces");
  v.Connections = Str(j, "connections");
  v.ErrorCode = Str(j, "errorCode");
  v.ErrorMessage = Str(j, "errorMessage");
  v.FollowedBy = List<std::string>(j, "followedBy");
  v.BelongsTo = Str(j, "belongsTo");
  v.Dir = Str(j, "dir");
  v.Files = List<FileInfo>(j, "files");
  // Downloads other than torrents lack this object; BitTorrent then keeps its default values.
  if (auto it = j.find("bittorrent"); it != j.end() && it->is_object()) {
    const json& b = *it;
    if (auto a = b.find("announceList"); a != b.end() && a->is_array()) {
      for (const auto& tier : *a) {
        std::vector<std::string> t;
        if (tier.is_array())
          for (const auto& u : tier)
            if (u.is_string()) t.push_back(u.get<std::string>());
        // Added even if the tier was no array or held no strings, so that the tiers keep their
        // positions.
        v.BitTorrent.AnnounceList.push_back(std::move(t));
      }
    }
    v.BitTorrent.Comment = Str(b, "comment");
    // Unlike the text fields this one is a number; any other type is ignored and the default
    // stays.
    if (auto c = b.find("creationDate"); c != b.end() && c->is_number_integer()) v.BitTorrent.CreationDate = c->get<int64_t>();
    v.BitTorrent.Mode = Str(b, "mode");
    // The torrent's name sits one level deeper, in bittorrent.info.name, and is flattened into
    // InfoName; to_json nests it again.
    if (auto i = b.find("info"); i != b.end() && i->is_object()) v.BitTorrent.InfoName = Str(*i, "name");
  }
}
void to_json(json& j, const StatusInfo& v) {
  // The bittorrent object is written even for a download that has none, with default values, so
  // its presence in this output does not identify a torrent.
  j = json{{"gid", v.Gid},
           {"status", v.Status},
           {"totalLength", v.TotalLength},
           {"completedLength", v.CompletedLength},
           {"uploadLength", v.UploadLength},
           {"bitfield", v.BitField},
           {"downloadSpeed", v.DownloadSpeed},
           {"uploadSpeed", v.UploadSpeed},
           {"infoHash", v.InfoHash},
           {"numSeeders", v.NumSeeders},
           {"seeder", v.Seeder},
           {"pieceLength", v.PieceLength},
           {"numPieces", v.NumPieces},
           {"connections", v.Connections},
           {"errorCode", v.ErrorCode},
           {"errorMessage", v.ErrorMessage},
           {"followedBy", v.FollowedBy},
           {"belongsTo", v.BelongsTo},
           {"dir", v.Dir},
           {"files", v.Files},
           {"bittorrent",
            {{"announceList", v.BitTorrent.AnnounceList},
             {"comment", v.BitTorrent.Comment},
             {"creationDate", v.BitTorrent.CreationDate},
             {"mode", v.BitTorrent.Mode},
             {"info", {{"name", v.BitTorrent.InfoName}}}}}};
}
void from_json(const json& j, PeerInfo& v) {
  v.PeerId = Str(j, "peerId");
  v.IP = Str(j, "ip");
  v.Port = Str(j, "port");
  v.BitField = Str(j, "bitfield");
  v.AmChoking = Str(j, "amChoking");
  v.PeerChoking = Str(j, "peerChoking");
  v.DownloadSpeed = Str(j, "downloadSpeed");
  v.UploadSpeed = Str(j, "uploadSpeed");
  v.Seeder = Str(j, "seeder");
}
void from_json(const json& j, ServerInfo& v) {
  v.Index = Str(j, "index");
  // Entries are appended to what v already holds, so v should start out empty. An entry that is no
  // object yields a server with three empty texts.
  if (auto it = j.find("servers"); it != j.end() && it->is_array())
    for (const auto& s : *it) v.Servers.push_back({Str(s, "uri"), Str(s, "currentUri"), Str(s, "downloadSpeed")});
}
void from_json(const json& j, GlobalStatInfo& v) {
  v.DownloadSpeed = Str(j, "downloadSpeed");
  v.UploadSpeed = Str(j, "uploadSpeed");
  v.NumActive = Str(j, "numActive");
  v.NumWaiting = Str(j, "numWaiting");
  v.NumStopped = Str(j, "numStopped");
  v.NumStoppedTotal = Str(j, "numStoppedTotal");
}
void to_json(json& j, const GlobalStatInfo& v) {
  j = {{"downloadSpeed", v.DownloadSpeed}, {"uploadSpeed", v.UploadSpeed},
       {"numActive", v.NumActive},         {"numWaiting", v.NumWaiting},
       {"numStopped", v.NumStopped},       {"numStoppedTotal", v.NumStoppedTotal}};
}
void from_json(const json& j, VersionInfo& v) {
  v.Version = Str(j, "version");
  v.Features = List<std::string>(j, "enabledFeatures");
}
void from_json(const json& j, SessionInfo& v) { v.Id = Str(j, "sessionId"); }
// The parameters are written as given; this is the form system.multicall expects for one call in
// its list.
void to_json(json& j, const Method& v) { j = {{"methodName", v.Name}, {"params", v.Params}}; }

// Calls the one handler that matches the name, on the calling thread; with the transports that is
// their reader thread, so a slow handler delays the messages behind it. An unknown name is logged
// and gives false.
bool Dispatch(Notifier& n, std::string_view method, const std::vector<Event>& events) {
  if (method == "aria2.onDownloadStart") n.OnDownloadStart(events);
  else if (method == "aria2.onDownloadPause") n.OnDownloadPause(events);
  else if (method == "aria2.onDownloadStop") n.OnDownloadStop(events);
  else if (method == "aria2.onDownloadComplete") n.OnDownloadComplete(events);
  else if (method == "aria2.onDownloadError") n.OnDownloadError(events);
  else if (method == "aria2.onBtDownloadComplete") n.OnBtDownloadComplete(events);
  else {
    TVL_LOGW("unexpected notification: {}", method);
    return false;
  }
  return true;
}

// fetch_add returns the value before the addition, so 1 is added again to match what is now
// stored: from 100 the result is 101. Being atomic, it gives concurrent callers different ids.
uint64_t NextId() { return g_id.fetch_add(1) + 1; }

std::string EncodeClientRequest(std::string_view method, const json& params, uint64_t* id) {
  uint64_t n = NextId();
  // Handed back for a transport that has to match replies itself; the HTTP caller does without it,
  // as the reply comes back on its own request.
  if (id) *id = n;
  // Null params become an empty array, so the request carries a list in any case. dump throws on
  // strings that are not valid UTF-8, so method and params have to be UTF-8.
  json r = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params.is_null() ? json::array() : params}, {"id", n}};
  return r.dump();
}

Result<ClientResponse> ParseClientResponse(std::string_view text) {
  // The last argument turns parse exceptions off; bad input gives a discarded value, which the
  // next line turns into an error.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("rpc: reply is not a JSON object");
  return ClientResponseOf(std::move(j));
}

ClientResponse ClientResponseOf(json j) {
  ClientResponse r;
  r.Version = Str(j, "jsonrpc");
  // Null counts as absent for both result and error, so a reply with a result and "error": null is
  // a success, and "result": null alone later gives kErrResultNull.
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) r.Result = std::move(*it);
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) r.Error = std::move(*it);
  // The parser stores non-negative integers as unsigned; the second branch accepts signed values
  // from JSON built in code. A negative or text id leaves Id unset, and Process then ignores the
  // reply.
  if (auto it = j.find("id"); it != j.end() && it->is_number_unsigned()) r.Id = it->get<uint64_t>();
  else if (it != j.end() && it->is_number_integer() && it->get<int64_t>() >= 0) r.Id = it->get<int64_t>();
  return r;
}

RpcError DecodeRpcError(const json& error) {
  if (error.is_object()) {
    auto c = error.find("code");
    auto m = error.find("message");
    // A missing member is acceptable and leaves its default, but one of the wrong type rejects the
    // whole object: {"code": 1, "message": 5} takes the fallback below.
    bool code_ok = c == error.end() || c->is_number_integer();
    bool msg_ok = m == error.end() || m->is_string();
    if (code_ok && msg_ok) {
      RpcError e;
      if (c != error.end()) e.Code = c->get<int>();
      if (m != error.end()) e.Message = m->get<std::string>();
      if (auto d = error.find("data"); d != error.end()) e.Data = *d;
      return e;
    }
  }
  // The raw JSON becomes the message, so the caller still sees what the server sent.
  return RpcError{kCodeUnparsedError, error.dump(), nullptr};
}

// The copy leaves the caller's reply intact. Being a temporary, it selects the overload below,
// which moves the result out; passing r itself would call this function again.
Result<json> DecodeClientResponse(const ClientResponse& r) { return DecodeClientResponse(ClientResponse(r)); }

Result<json> DecodeClientResponse(ClientResponse&& r) {
  // The error takes precedence if a reply holds both. Only its message goes on to the caller; the
  // code and data end here.
  if (r.Error) return Err(DecodeRpcError(*r.Error).Message);
  if (r.Result) return std::move(*r.Result);
  return Err(std::string(kErrResultNull));
}

void ResponseProcessor::Add(uint64_t id, ResponseProcFn fn) {
  std::unique_lock lk(mu_);
  // A second handler under the same id replaces the first; ids from NextId differ, so calls do not
  // collide.
  handlers_[id] = std::move(fn);
}

bool ResponseProcessor::Process(ClientResponse& r) {
  if (!r.Id) return false;
  ResponseProcFn fn;
  {
    std::shared_lock lk(mu_);
    auto it = handlers_.find(*r.Id);
    if (it == handlers_.end()) return false;
    // Copied so that it can run without the lock. Remove below needs the lock exclusively, and a
    // handler that called back into this object would otherwise block on it; a Remove from another
    // thread also cannot destroy the function while it runs.
    fn = it->second;
  }
  fn(r);
  // The entry stays until the handler has returned, so a TakeAll in between can hand it out a
  // second time. Handlers have to tolerate that, as the waiter's Finish does by keeping the first
  // result.
  Remove(*r.Id);
  return true;
}

void ResponseProcessor::Remove(uint64_t id) {
  std::unique_lock lk(mu_);
  // Erasing an unknown id does nothing, which matters because a timeout, a failed send and Process
  // may each remove the same one.
  handlers_.erase(id);
}

std::vector<ResponseProcessor::ResponseProcFn> ResponseProcessor::TakeAll() {
  std::unique_lock lk(mu_);
  std::vector<ResponseProcFn> out;
  // Moves the handlers out for the caller to run after the lock is released. The table is empty
  // afterwards, so a late reply to one of them finds no handler and is ignored.
  for (auto& [id, fn] : handlers_) out.push_back(std::move(fn));
  handlers_.clear();
  return out;
}

size_t ResponseProcessor::Size() const {
  std::shared_lock lk(mu_);
  return handlers_.size();
}

// The client takes ownership of the caller, which must not be null: the client uses it unchecked,
// even in its destructor. An empty token means that none is sent.
std::unique_ptr<Client> NewWithCaller(std::unique_ptr<Caller> caller, std::string token) {
  return std::make_unique<ClientImpl>(std::move(caller), std::move(token));
}

}  // namespace tvl::skiff::rpc
