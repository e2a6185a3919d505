// The open-API client's calls as this backend makes them, and the process-wide client.
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/internal.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "openxpanapi/openapi.h"

namespace tvl::stratafs::baidu {

// The client reads its hosts itself; they are the cloud settings the rest of the
// system knows (and the tests point at the stand-in).
static_assert(openapi::kUploadHostSetting.env == netdisk::kBaiduUploadHost.env &&
              openapi::kUploadHostSetting.fallback == netdisk::kBaiduUploadHost.fallback &&
              openapi::kAPIHostSetting.env == netdisk::kBaiduAPIHost.env &&
              openapi::kAPIHostSetting.fallback == netdisk::kBaiduAPIHost.fallback &&
              openapi::kOAuthHostSetting.env == netdisk::kBaiduOAuthHost.env &&
              openapi::kOAuthHostSetting.fallback == netdisk::kBaiduOAuthHost.fallback);

namespace {

// Turns the open-API calls the backend needs into plain functions: each borrows the shared client,
// sends one request and reduces the answer to a small struct, an errno or a Status. The client is
// built on first use and sits in one process-wide slot, which the mutex below guards; the lock
// covers only reading or replacing the slot, not the request, so calls can run at the same time. A
// failure can arrive in two ways, as the client's own error or as a nonzero errno in a decoded
// answer, and the functions differ in which of the two they look at first.
std::mutex client_mu;
// Hands out a reference to the slot itself, so callers hold client_mu for as long as they use it.
// The static initialisation is thread-safe on its own, but later reads and writes of the
// shared_ptr are not.
std::shared_ptr<openapi::APIClient>& ClientSlot() {
  static auto* c = new std::shared_ptr<openapi::APIClient>();  // kept until exit
  return *c;
}

// With `fresh_transport` the client gets an HTTP client of its own, built from the default
// settings as they are now; otherwise it keeps whatever NewConfiguration put there.
std::shared_ptr<openapi::APIClient> MakeClient(bool fresh_transport) {
  auto cfg = openapi::NewConfiguration();
  if (fresh_transport) cfg->HTTPClient = std::make_shared<curlhttp::Client>(openapi::DefaultHTTPClientConfig());
  return openapi::NewAPIClient(cfg);
}

}  // namespace

// Returns a copy of the shared_ptr, so a caller that keeps it also keeps that client alive when
// the slot is replaced.
std::shared_ptr<openapi::APIClient> OpenAPI() {
  std::lock_guard lk(client_mu);
  auto& c = ClientSlot();
  if (!c) c = MakeClient(false);
  return c;
}

void InitOpenAPI() { (void)OpenAPI(); }

// Fills the slot at once instead of clearing it: an empty slot would make the next OpenAPI() build
// a client without the fresh transport. The test fixture calls this after it has set the host and
// CA variables.
void ResetOpenAPIForTesting() {
  std::lock_guard lk(client_mu);
  ClientSlot() = MakeClient(true);
}

}  // namespace tvl::stratafs::baidu

namespace tvl::stratafs::baidu::api {

namespace {

// The error text of a failed call: its message (never a query: the client keeps
// tokens out of its texts).
template <class T>
Error CallFailed(const openapi::APIResult<T>& r) {
  return Error(r.error ? r.error->Error() : std::string("no answer"));
}

template <class T>
std::optional<std::string> Text(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

Result<RefreshAnswer> RefreshToken(const std::string& refresh_token) {
  auto r = OpenAPI()->AuthApi->OauthTokenRefreshToken(nullptr)
               .RefreshToken(refresh_token)
               .ClientId(netdisk::Value(netdisk::kBaiduAppKey))
               .ClientSecret(netdisk::Value(netdisk::kBaiduSecretKey))
               .Execute();
  if (r.error) return std::unexpected(CallFailed(r));
  // The fields stay optional, so an answer without a refresh token reaches the caller as a missing
  // value and not as an empty token; the caller can then keep the one it has.
  return RefreshAnswer{.RefreshToken = r.result.RefreshToken,
                       .AccessToken = r.result.AccessToken,
                       .SessionSecret = r.result.SessionSecret,
                       .SessionKey = r.result.SessionKey,
                       .Scope = r.result.Scope};
}

Result<UserAnswer> UserInfo(const std::string& token) {
  auto r = OpenAPI()->UserinfoApi->Xpannasuinfo(nullptr).AccessToken(token).Execute();
  if (r.error) return std::unexpected(CallFailed(r));
  // A call can succeed and still carry a refusal in its body: errno 111 comes back here as the
  // error text "errno 111".
  if (r.result.GetErrno() != 0) return Err("errno " + std::to_string(r.result.GetErrno()));
  UserAnswer a{.BaiduName = r.result.BaiduName, .NetdiskName = r.result.NetdiskName,
               .AvatarUrl = r.result.AvatarUrl, .VipType = std::nullopt};
  // A missing membership stays nullopt; turning it into 0 would make it look like a real level,
  // since 0 has limits of its own.
  if (r.result.VipType) a.VipType = *r.result.VipType;
  return a;
}

Result<QuotaAnswer> Quota(const std::string& token) {
  auto r = OpenAPI()->UserinfoApi->Apiquota(nullptr).AccessToken(token).Checkexpire(0).Checkfree(0).Execute();
  if (r.error) return std::unexpected(CallFailed(r));
  if (r.result.GetErrno() != 0) return Err("errno " + std::to_string(r.result.GetErrno()));
  return QuotaAnswer{.Total = r.result.Total, .Used = r.result.Used, .Free = r.result.Free};
}

Status Manage(bool move, const std::string& token, const std::string& filelist, const std::string& ondup) {
  auto& fm = *OpenAPI()->FilemanagerApi;
  auto r = move ? fm.Filemanagermove(nullptr).AccessToken(token).Async(1).Filelist(filelist).Ondup(ondup).Execute()
                : fm.Filemanagerdelete(nullptr).AccessToken(token).Async(1).Filelist(filelist).Ondup(ondup).Execute();
  if (r.error) return std::unexpected(CallFailed(r));
  // Unlike the other calls, the verdict comes from the status and the raw body, not from the
  // decoded result.
  if (!r.response || r.response->StatusCode != 200) return Err("no answer");
  r.response->Body.Reset();
  // Parsing runs with exceptions off, so malformed text yields a discarded value, which the
  // is_object test below turns into "bad answer".
  auto j = nlohmann::json::parse(r.response->Body.ReadAll(), nullptr, false);
  // The order matters: contains runs before operator[], which would insert a null for a missing
  // key, and the integer test before get, which throws on text. {"errno":"0"} is therefore a bad
  // answer, {"errno":12} the error "errno 12".
  if (!j.is_object() || !j.contains("errno") || !j["errno"].is_number_integer()) return Err("bad answer");
  if (const int64_t no = j["errno"].get<int64_t>(); no != 0) return Err("errno " + std::to_string(no));
  return Ok();
}

Result<PrecreateAnswer> Precreate(const std::string& token, const std::string& path, int64_t size,
                                  const std::string& block_list) {
  auto r = OpenAPI()->FileuploadApi->Xpanfileprecreate(nullptr)
               .AccessToken(token)
               .Path(path)
               .Isdir(0)
               .Size(size)
               .Autoinit(1)
               .BlockList(block_list)
               .Rtype(1)
               .Execute();
  // The answer counts also when the call reported an error (a field of another type).
  if (r.error && !r.response) return std::unexpected(CallFailed(r));
  // Reached for a failed call too, as long as a response came, so callers have to look at Errno
  // before they use UploadID.
  PrecreateAnswer a{.Errno = std::nullopt, .UploadID = r.result.GetUploadid()};
  // Errno is nullopt when the answer had none, which is not the same as 0.
  if (r.result.Errno) a.Errno = *r.result.Errno;
  return a;
}

Status Superfile2(const std::string& server, const std::string& token, int64_t partseq, const std::string& path,
                  const std::string& upload_id, const std::string& block_file) {
  // The block travels as a path, so the caller must have written `block_file` completely before
  // the call and may delete it only after the return.
  auto r = OpenAPI()->FileuploadApi->Pcssuperfile2(nullptr)
               .Server(server)
               .AccessToken(token)
               .Partseq(std::to_string(partseq))
               .Path(path)
               .Uploadid(upload_id)
               .Type_("tmpfile")
               .File(block_file)
               .Execute();
  if (r.error) return std::unexpected(CallFailed(r));
  // The server's answer names the block's MD5; an answer without one took nothing.
  auto j = nlohmann::json::parse(r.result, nullptr, false);
  if (!j.is_object() || !j.contains("md5")) return Err("bad answer");
  return Ok();
}

Result<std::optional<int64_t>> Create(const std::string& token, const std::string& path, int64_t size,
                                      const std::string& upload_id, const std::string& block_list) {
  auto r = OpenAPI()->FileuploadApi->Xpanfilecreate(nullptr)
               .AccessToken(token)
               .Path(path)
               .Isdir(0)
               .Size(size)
               .Uploadid(upload_id)
               .BlockList(block_list)
               .Rtype(1)
               .Execute();
  // The errno goes first: a call that reported an error but brought a code such as 31365 must
  // still hand that code over, or the caller could not give its specific message.
  if (r.result.Errno) return std::optional<int64_t>(*r.result.Errno);
  if (r.error) return std::unexpected(CallFailed(r));
  // A call without an error and without an errno gives an empty optional inside a success; what
  // that means is left to the caller.
  return std::optional<int64_t>();
}

}  // namespace tvl::stratafs::baidu::api
