// The client's wire format, reply decoding, id matching and notification dispatch,
// on a caller that records what would be sent.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/log/testing/capture.h"
#include "skiff/rpc/rpc.h"

namespace tvl::skiff::rpc {
namespace {

using json = nlohmann::json;

// Drives the RPC client without a daemon. The wire tests build a client over a caller that appends
// each call to a log owned by the test and returns one fixed result, so the method name and
// parameters can be compared exactly. The decoding tests feed literal JSON to the encode, parse
// and decode functions, where parsing a reply and judging its outcome are separate steps. The
// processor and notification tests call those parts directly, with handlers that only count or
// record. The last test goes through New itself and expects it to fail.
struct Sent {
  std::string method;
  json params;
};

// Records every call and answers with a fixed result.
class RecordingCaller final : public Caller {
 public:
  // The log is borrowed, so it must outlive the caller. The tests declare the vector before the
  // client that owns the caller, and locals are destroyed in reverse order.
  explicit RecordingCaller(std::vector<Sent>* log, json result) : log_(log), result_(std::move(result)) {}
  Result<json> Call(std::string_view method, json params) override {
    // The name is copied out of the view, because the view need not stay valid after the call
    // while the log is read later.
    log_->push_back({std::string(method), std::move(params)});
    return result_;
  }
  Status Close() override { return Ok(); }
  bool Connected() const override { return true; }

 private:
  std::vector<Sent>* log_;
  json result_;
};

// One client call and the request it must produce. The call gets its client as an argument, so the
// same row can run against a client with a token and one without.
struct WireCase {
  const char* name;
  std::function<void(Client&)> call;
  const char* method;
  json params_with_token;  // "T" stands for the token parameter
};

// Turns a row's expected parameters into what a given token should yield: ["T", "g1"] becomes
// ["token:abc", "g1"] for the token abc, and ["g1"] for an empty one. Only top-level elements are
// compared with "T"; nested arrays and objects are copied whole.
json WithToken(const json& p, const std::string& token) {
  json out = json::array();
  for (const auto& v : p) {
    if (v == "T") {
      // Without a token the slot vanishes, and no empty string holds its place, so the next
      // parameter moves to the front.
      if (!token.empty()) out.push_back("token:" + token);
    } else {
      out.push_back(v);
    }
  }
  return out;
}

TEST(RpcWire, EveryMethodSendsItsNameAndParametersInOrder) {
  // nlohmann reads a list of pairs whose first element is a string as an object, so this is
  // {"dir":"/x"} and not an array. The lambdas below capture it by reference, so it must live as
  // long as the table.
  const json opt = {{"dir", "/x"}};
  // Rows with and without an optional argument fix the difference between leaving out and sending
  // empty. A missing last argument adds nothing, so ChangeOption("g1") sends no null after the
  // gid, while an empty list in the middle is still sent as [], as in ChangeURI, to keep the later
  // positions right. AddTorrent2 takes raw bytes and must send them as base64.
  const std::vector<WireCase> cases = {
      {"AddTorrent2", [&](Client& c) { (void)c.AddTorrent2("abc", {opt}); }, "aria2.addTorrent",
       json::array({"T", "YWJj", json::array(), opt})},
      {"AddURI", [&](Client& c) { (void)c.AddURI({"http://a/b", "http://c/d"}, {opt}); }, "aria2.addUri",
       json::array({"T", json::array({"http://a/b", "http://c/d"}), opt})},
      {"AddURI without options", [&](Client& c) { (void)c.AddURI({"http://a/b"}); }, "aria2.addUri",
       json::array({"T", json::array({"http://a/b"})})},
      {"ChangeGlobalOption", [&](Client& c) { (void)c.ChangeGlobalOption(opt); }, "aria2.changeGlobalOption",
       json::array({"T", opt})},
      {"ChangeOption", [&](Client& c) { (void)c.ChangeOption("g1", opt); }, "aria2.changeOption",
       json::array({"T", "g1", opt})},
      {"ChangeOption without option", [&](Client& c) { (void)c.ChangeOption("g1"); }, "aria2.changeOption",
       json::array({"T", "g1"})},
      {"ChangePosition", [&](Client& c) { (void)c.ChangePosition("g1", -2, "POS_CUR"); }, "aria2.changePosition",
       json::array({"T", "g1", -2, "POS_CUR"})},
      {"ChangeURI", [&](Client& c) { (void)c.ChangeURI("g1", 1, {"u1"}, {"u2"}, 3); }, "aria2.changeUri",
       json::array({"T", "g1", 1, json::array({"u1"}), json::array({"u2"}), 3})},
      {"ChangeURI without position", [&](Client& c) { (void)c.ChangeURI("g1", 1, {}, {"u2"}); }, "aria2.changeUri",
       json::array({"T", "g1", 1, json::array(), json::array({"u2"})})},
      {"ForcePause", [&](Client& c) { (void)c.ForcePause("g1"); }, "aria2.forcePause", json::array({"T", "g1"})},
      {"ForcePauseAll", [&](Client& c) { (void)c.ForcePauseAll(); }, "aria2.forcePauseAll", json::array({"T"})},
      {"ForceRemove", [&](Client& c) { (void)c.ForceRemove("g1"); }, "aria2.forceRemove", json::array({"T", "g1"})},
      {"ForceShutdown", [&](Client& c) { (void)c.ForceShutdown(); }, "aria2.forceShutdown", json::array({"T"})},
      {"GetFiles", [&](Client& c) { (void)c.GetFiles("g1"); }, "aria2.getFiles", json::array({"T", "g1"})},
      {"GetGlobalOption", [&](Client& c) { (void)c.GetGlobalOption(); }, "aria2.getGlobalOption", json::array({"T"})},
      {"GetGlobalStat", [&](Client& c) { (void)c.GetGlobalStat(); }, "aria2.getGlobalStat", json::array({"T"})},
      {"GetOption", [&](Client& c) { (void)c.GetOption("g1"); }, "aria2.getOption", json::array({"T", "g1"})},
      {"GetPeers", [&](Client& c) { (void)c.GetPeers("g1"); }, "aria2.getPeers", json::array({"T", "g1"})},
      {"GetServers", [&](Client& c) { (void)c.GetServers("g1"); }, "aria2.getServers", json::array({"T", "g1"})},
      {"GetSessionInfo", [&](Client& c) { (void)c.GetSessionInfo(); }, "aria2.getSessionInfo", json::array({"T"})},
      {"GetURIs", [&](Client& c) { (void)c.GetURIs("g1"); }, "aria2.getUris", json::array({"T", "g1"})},
      {"GetVersion", [&](Client& c) { (void)c.GetVersion(); }, "aria2.getVersion", json::array({"T"})},
      {"Pause", [&](Client& c) { (void)c.Pause("g1"); }, "aria2.pause", json::array({"T", "g1"})},
      {"PauseAll", [&](Client& c) { (void)c.PauseAll(); }, "aria2.pauseAll", json::array({"T"})},
      {"PurgeDownloadResult", [&](Client& c) { (void)c.PurgeDownloadResult(); }, "aria2.purgeDownloadResult",
       json::array({"T"})},
      {"Remove", [&](Client& c) { (void)c.Remove("g1"); }, "aria2.remove", json::array({"T", "g1"})},
      {"RemoveDownloadResult", [&](Client& c) { (void)c.RemoveDownloadResult("g1"); }, "aria2.removeDownloadResult",
       json::array({"T", "g1"})},
      {"SaveSession", [&](Client& c) { (void)c.SaveSession(); }, "aria2.saveSession", json::array({"T"})},
      {"Shutdown", [&](Client& c) { (void)c.Shutdown(); }, "aria2.shutdown", json::array({"T"})},
      {"TellActive", [&](Client& c) { (void)c.TellActive(); }, "aria2.tellActive", json::array({"T"})},
      {"TellActive with keys", [&](Client& c) { (void)c.TellActive({"gid"}); }, "aria2.tellActive",
       json::array({"T", json::array({"gid"})})},
      {"TellStatus", [&](Client& c) { (void)c.TellStatus("g1"); }, "aria2.tellStatus", json::array({"T", "g1"})},
      {"TellStatus with keys", [&](Client& c) { (void)c.TellStatus("g1", {"gid", "status"}); }, "aria2.tellStatus",
       json::array({"T", "g1", json::array({"gid", "status"})})},
      {"TellStopped", [&](Client& c) { (void)c.TellStopped(5, 10); }, "aria2.tellStopped", json::array({"T", 5, 10})},
      {"TellWaiting with keys", [&](Client& c) { (void)c.TellWaiting(0, 1000, {"gid", "status"}); },
       "aria2.tellWaiting", json::array({"T", 0, 1000, json::array({"gid", "status"})})},
      {"Unpause", [&](Client& c) { (void)c.Unpause("g1"); }, "aria2.unpause", json::array({"T", "g1"})},
      {"UnpauseAll", [&](Client& c) { (void)c.UnpauseAll(); }, "aria2.unpauseAll", json::array({"T"})},
  };
  for (const std::string token : {"a93c07e2b6d14f85c2e9", ""}) {
    for (const auto& tc : cases) {
      // A new log and client for each row, so the size check below counts this row's call alone.
      std::vector<Sent> log;
      // The reply is the same plain string for every method. The table discards the results, so
      // only what was sent is judged.
      auto c = NewWithCaller(std::make_unique<RecordingCaller>(&log, json("x")), token);
      tc.call(*c);
      // Stops the test here when nothing was sent, since log[0] below would read past an empty
      // vector.
      ASSERT_EQ(log.size(), 1u) << tc.name;
      EXPECT_EQ(log[0].method, tc.method) << tc.name;
      EXPECT_EQ(log[0].params, WithToken(tc.params_with_token, token)) << tc.name << " token=" << token;
    }
  }
}

// The client does hold a token here, yet neither system call may add it. The "token:secret" inside
// the multicall is written by the test as a parameter of the inner call, and must pass through
// unchanged.
TEST(RpcWire, ListMethodsAndMulticallNeverSendTheToken) {
  std::vector<Sent> log;
  auto c = NewWithCaller(std::make_unique<RecordingCaller>(&log, json::array()), "secret");
  (void)c->ListMethods();
  (void)c->Multicall({{"aria2.getVersion", {json("token:secret")}}});
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "system.listMethods");
  EXPECT_EQ(log[0].params, json::array());
  EXPECT_EQ(log[1].method, "system.multicall");
  // The outer array is the parameter list and its single element is the array of calls, hence the
  // doubled brackets.
  EXPECT_EQ(log[1].params,
            json::parse(R"([[{"methodName":"aria2.getVersion","params":["token:secret"]}]])"));
  // An empty multicall is refused without sending anything.
  auto r = c->Multicall({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kErrInvalidParameter);
  EXPECT_EQ(log.size(), 2u);
}

// The encoder returns the request as text and hands the id out through the pointer, so the caller
// can match the reply later. The id in the text and the one handed out must therefore agree.
TEST(RpcWire, ARequestCarriesVersionMethodParamsAndAFreshId) {
  uint64_t a = 0, b = 0;
  auto ta = json::parse(EncodeClientRequest("aria2.getVersion", json::array({"token:x"}), &a));
  auto tb = json::parse(EncodeClientRequest("aria2.getVersion", json::array(), &b));
  EXPECT_EQ(ta["jsonrpc"], "2.0");
  EXPECT_EQ(ta["method"], "aria2.getVersion");
  EXPECT_EQ(ta["params"], json::array({"token:x"}));
  EXPECT_EQ(ta["id"].get<uint64_t>(), a);
  EXPECT_GT(b, a);
  // Ids taken at once from many threads never repeat.
  std::vector<std::thread> ts;
  // Sized before the threads start: each thread appends only to its own element and the outer
  // vector never moves, so no lock is needed.
  std::vector<std::vector<uint64_t>> got(8);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(NextId());
    });
  // The vectors may be read only after all writers have ended.
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // 8 threads with 1000 ids each; a single repeated id would leave the set smaller than 8000.
  EXPECT_EQ(all.size(), 8000u);
}

TEST(RpcDecode, RepliesGiveTheirResultOrTheirError) {
  struct Case {
    const char* name;
    const char* reply;
    bool ok;
    const char* text;  // the result's JSON, or the error text
  };
  // A null result and a missing one are the same failure, and an error wins even when a result is
  // present. An error that is a bare string comes back as its JSON text, so the quotes are part of
  // what is expected.
  const std::vector<Case> cases = {
      {"result", R"({"jsonrpc":"2.0","id":1,"result":"2089b05ecca3d829"})", true, R"("2089b05ecca3d829")"},
      {"error object", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"GID 1 is not found"}})", false,
       "GID 1 is not found"},
      {"error as a string", R"({"jsonrpc":"2.0","id":1,"error":"boom"})", false, R"("boom")"},
      {"null result", R"({"jsonrpc":"2.0","id":1,"result":null})", false, "result is null"},
      {"neither", R"({"jsonrpc":"2.0","id":1})", false, "result is null"},
      {"error beats result", R"({"id":1,"result":"x","error":{"code":2,"message":"no"}})", false, "no"},
  };
  for (const auto& c : cases) {
    auto r = ParseClientResponse(c.reply);
    // Parsing succeeds for each row, error replies included; only the decoding step separates a
    // result from an error. The last row has no "jsonrpc" member and must parse all the same.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Id, 1u) << c.name;
    auto d = DecodeClientResponse(*r);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (c.ok) { EXPECT_EQ(d->dump(), c.text) << c.name; }
    else EXPECT_EQ(d.error().msg, c.text) << c.name;
  }
  // Text that is not JSON already fails in the parsing step, before there is any reply to decode.
  EXPECT_FALSE(ParseClientResponse("not json"));
}

TEST(RpcDecode, AnErrorThatIsNoErrorObjectGetsCodeMinus32000AndItsRawText) {
  auto e = DecodeRpcError(json("boom"));
  EXPECT_EQ(e.Code, kCodeUnparsedError);
  EXPECT_EQ(e.Message, "\"boom\"");
  // A code that is not a number spoils the whole object: the message becomes the object's full
  // text and not "m".
  e = DecodeRpcError(json::parse(R"({"code":"x","message":"m"})"));
  EXPECT_EQ(e.Code, kCodeUnparsedError);
  // The raw text can be compared directly because nlohmann keeps object keys sorted and dumps
  // without spaces, and the input is already written that way.
  EXPECT_EQ(e.Message, R"({"code":"x","message":"m"})");
  e = DecodeRpcError(json::parse(R"({"code":1,"message":"Unauthorized","data":7})"));
  EXPECT_EQ(e.Code, 1);
  EXPECT_EQ(e.Message, "Unauthorized");
  EXPECT_EQ(e.Data, 7);
}

TEST(RpcDecode, AStatusKeepsEveryKeyAndWritesThemAllBack) {
  auto s = json::parse(R"({"gid":"g","status":"active","followedBy":["a","b"],"dir":"/d",
    "files":[{"index":"1","path":"/d/f","length":"3","completedLength":"1","selected":"true",
              "uris":[{"uri":"http://x/f","status":"used"}]}],
    "bittorrent":{"announceList":[["udp://t"]],"comment":"c","creationDate":12,"mode":"single",
                  "info":{"name":"n"}}})").get<StatusInfo>();
  EXPECT_EQ(s.Gid, "g");
  EXPECT_EQ(s.FollowedBy, (std::vector<std::string>{"a", "b"}));
  // Guards the indexing of Files[0] on the next line.
  ASSERT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files[0].URIs[0].URI, "http://x/f");
  // The name sits one level deeper in the JSON, under bittorrent.info, and is flattened into the
  // status.
  EXPECT_EQ(s.BitTorrent.InfoName, "n");
  EXPECT_EQ(s.BitTorrent.CreationDate, 12);
  json back = s;
  // Several of these keys, such as numSeeders and errorCode, are absent from the input; the
  // written object must hold them anyway.
  for (const char* k : {"gid", "status", "totalLength", "completedLength", "uploadLength", "bitfield",
                        "downloadSpeed", "uploadSpeed", "infoHash", "numSeeders", "seeder", "pieceLength",
                        "numPieces", "connections", "errorCode", "errorMessage", "followedBy", "belongsTo", "dir",
                        "files", "bittorrent"})
    EXPECT_TRUE(back.contains(k)) << k;
  // A subset leaves the rest empty, and still writes them.
  json only = json::parse(R"({"gid":"g"})").get<StatusInfo>();
  // Unset fields come back as an empty string or an empty array, not as null or a missing key.
  EXPECT_EQ(only["status"], "");
  EXPECT_EQ(only["files"], json::array());
}

// Process returns whether a handler was waiting for the id, and takes the handler out when it
// runs. The second reply with id 8 therefore finds nothing, just like id 9, which was never added.
TEST(RpcProcessor, AReplyRunsItsOwnHandlerOnce) {
  ResponseProcessor p;
  std::map<uint64_t, int> ran;
  p.Add(7, [&](const ClientResponse&) { ++ran[7]; });
  p.Add(8, [&](const ClientResponse&) { ++ran[8]; });
  ClientResponse r;
  r.Id = 8;
  EXPECT_TRUE(p.Process(r));
  EXPECT_FALSE(p.Process(r));
  r.Id = 9;
  EXPECT_FALSE(p.Process(r));
  EXPECT_EQ(ran[8], 1);
  EXPECT_EQ(ran[7], 0);
  // Handler 8 is gone and 7 still waits; Remove then drops 7 with no reply having come.
  EXPECT_EQ(p.Size(), 1u);
  p.Remove(7);
  EXPECT_EQ(p.Size(), 0u);
}

// Writes each callback as one string, its tag followed by the gids, for example "start:g1:g2". One
// comparison then proves which callback ran, with which events and in which order.
class RecordingNotifier final : public Notifier {
 public:
  std::vector<std::string> seen;
  void OnBtDownloadComplete(const std::vector<Event>& e) override { Add("bt", e); }
  void OnDownloadComplete(const std::vector<Event>& e) override { Add("complete", e); }
  void OnDownloadError(const std::vector<Event>& e) override { Add("error", e); }
  void OnDownloadPause(const std::vector<Event>& e) override { Add("pause", e); }
  void OnDownloadStart(const std::vector<Event>& e) override { Add("start", e); }
  void OnDownloadStop(const std::vector<Event>& e) override { Add("stop", e); }

 private:
  void Add(const std::string& what, const std::vector<Event>& e) {
    std::string s = what;
    for (const auto& ev : e) s += ":" + ev.Gid;
    seen.push_back(s);
  }
};

TEST(RpcNotify, EachNotificationReachesItsOperationAndAnUnknownOneIsLogged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aria2.onDownloadStart", "start"},     {"aria2.onDownloadPause", "pause"},
      {"aria2.onDownloadStop", "stop"},       {"aria2.onDownloadComplete", "complete"},
      {"aria2.onDownloadError", "error"},     {"aria2.onBtDownloadComplete", "bt"},
  };
  for (const auto& [method, op] : cases) {
    RecordingNotifier n;
    EXPECT_TRUE(Dispatch(n, method, {{"g1"}, {"g2"}}));
    // The whole list is compared, so a second callback for the same notification would fail the
    // test as well.
    EXPECT_EQ(n.seen, (std::vector<std::string>{op + ":g1:g2"})) << method;
  }
  RecordingNotifier n;
  // The capture has to exist before the dispatch, or the log line would be written with nobody
  // collecting it.
  log::testing::LogCapture cap;
  EXPECT_FALSE(Dispatch(n, "aria2.onSomethingElse", {{"g1"}}));
  EXPECT_TRUE(n.seen.empty());
  EXPECT_NE(cap.Text().find("unexpected notification: aria2.onSomethingElse"), std::string::npos) << cap.Text();
}

TEST(RpcNew, AnUnknownSchemeIsAnInvalidParameterAndAnAbsentDaemonFailsTheDial) {
  auto c = New("ftp://127.0.0.1:1/jsonrpc", "", std::chrono::seconds(1), nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, kErrInvalidParameter);
  // An address without a scheme must fail too; only the failure is checked here, not its text.
  EXPECT_FALSE(New("127.0.0.1:1", "", std::chrono::seconds(1), nullptr));
  // The scheme is a known one this time, so the failure has to come from connecting: nothing is
  // expected to listen on port 1.
  EXPECT_FALSE(New("ws://127.0.0.1:1/jsonrpc", "", std::chrono::seconds(1), nullptr));
}

}  // namespace
}  // namespace tvl::skiff::rpc
