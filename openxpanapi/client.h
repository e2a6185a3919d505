// The client core of the Baidu Netdisk open API: it builds, sends and decodes the
// requests of every operation. One client serves the whole process.
//
//   auto cfg = openapi::NewConfiguration();
//   auto client = openapi::NewAPIClient(cfg);
//   auto r = client->UserinfoApi->Apiquota(nullptr).AccessToken(token).Execute();
//   if (!r.error) Use(r.result.GetTotal());
//   else if (const auto* g = r.error->AsGeneric()) Log(g->Error(), g->Body());
//
// Every operation returns an `APIResult`: the result (a model of models.h, the body as
// text, or nothing), the HTTP response (absent when none came back; its body readable
// again from the start) and the error (absent on success). The client keeps no log of
// its own and makes no retry. Requests are bounded by the connect and stall limits of
// the HTTP client; answers read into memory by its body limit. Error texts never carry
// a URL's query (tokens and secrets travel there).
//
// Thread-safe: every call builds its own request and reads its own answer; the shared
// `Configuration` serialises its operation table.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/curlhttp/client.h"
#include "common/tvlerrors/error.h"
#include "openxpanapi/configuration.h"

namespace tvl::openapi {

// The type of the keys under which a call context carries values for the client.
struct contextKey {
  std::string name;
  // "auth " + the key.
  std::string String() const { return "auth " + name; }
};
// BasicAuth: basic authentication of the call.
inline const contextKey ContextBasicAuth{"basic"};
// Text: sent as "Authorization: Bearer <text>".
inline const contextKey ContextAccessToken{"accesstoken"};
// int: the index into every operation's server list.
inline const contextKey ContextServerIndex{"serverIndex"};
// std::map<std::string, int>: the index per operation key.
inline const contextKey ContextOperationServerIndices{"serverOperationIndices"};
// std::map<std::string, std::string>: the server variables.
inline const contextKey ContextServerVariables{"serverVariables"};
// std::map<std::string, std::map<std::string, std::string>>: the variables per operation.
inline const contextKey ContextOperationServerVariables{"serverOperationVariables"};

struct BasicAuth {
  std::string UserName{};
  std::string Password{};
};

// The optional context of a call: its cancellation and its values by key name.
struct CallContext {
  std::stop_token stop{};
  std::map<std::string, std::any> values{};
  void Set(const contextKey& k, std::any v) { values[k.name] = std::move(v); }
  const std::any* Get(const contextKey& k) const {
    auto it = values.find(k.name);
    return it == values.end() ? nullptr : &it->second;
  }
};
using Context = std::shared_ptr<const CallContext>;

// The error of a failed exchange: the response body (empty when none was read), the
// message, and a decoded error model (no operation fills one).
class GenericOpenAPIError {
 public:
  GenericOpenAPIError(std::string error, std::string body) : error_(std::move(error)), body_(std::move(body)) {}
  const std::string& Error() const { return error_; }
  const std::string& Body() const { return body_; }
  const std::any& Model() const { return model_; }

 private:
  std::string error_;
  std::string body_;
  std::any model_{};
};

// The error of a call: a plain error (a missing parameter, a request that cannot be
// built, the transport's error) or a GenericOpenAPIError.
class CallError {
 public:
  static CallError Plain(tvl::Error e) { return CallError(std::move(e)); }
  static CallError Generic(GenericOpenAPIError e) { return CallError(std::move(e)); }
  const std::string& Error() const;
  // The GenericOpenAPIError, or null for a plain error.
  const GenericOpenAPIError* AsGeneric() const { return std::get_if<GenericOpenAPIError>(&v_); }

 private:
  explicit CallError(tvl::Error e) : v_(std::move(e)) {}
  explicit CallError(GenericOpenAPIError e) : v_(std::move(e)) {}
  std::variant<tvl::Error, GenericOpenAPIError> v_;
};

// The body of a response, read from its start: every read moves on, Reset starts over.
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Up to buf.size() bytes; 0 at the end.
  size_t Read(std::span<char> buf);
  // What is left, whole.
  std::string ReadAll();
  void Reset() { pos_ = 0; }
  size_t Size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The HTTP response of a call.
struct APIResponse {
  int StatusCode = 0;
  // The code, a space and the reason phrase ("404 Not Found").
  std::string Status{};
  // By lower-case name.
  curlhttp::HeaderMap Header{};
  ResponseBody Body{};
  // The header's value, "" when absent (any letter case of the name).
  std::string HeaderValue(std::string_view name) const;
};

// What an operation method returns. An operation without a result uses std::monostate.
template <class T>
struct APIResult {
  T result{};
  std::shared_ptr<APIResponse> response{};
  std::optional<CallError> error{};
};

// A file target of `decode`: a new temporary file (mode 0600) holding the body,
// positioned at its start. The caller owns the descriptor and removes the file.
struct TempFile {
  std::string path{};
  int fd = -1;
};

// A file attached to a multipart form: its bytes come from `path` (streamed when the
// request is sent), `fileName` is the name it was opened under, `formFileName` the
// form field. A file without a path or of zero bytes adds no part.
struct formFile {
  std::string path{};
  int64_t size = 0;
  std::string fileName{};
  std::string formFileName{};
};

// A request ready to be sent.
struct PreparedRequest {
  curlhttp::Request http{};
  std::stop_token stop{};
  // The multipart body's boundary ("" without one) and the body's exact length.
  std::string boundary{};
  int64_t content_length = 0;
};

using QueryParams = std::vector<std::pair<std::string, std::vector<std::string>>>;
using HeaderParams = std::map<std::string, std::string>;
using FormParams = std::map<std::string, std::vector<std::string>>;

class APIClient;
struct AuthApiService;
struct FileinfoApiService;
struct FilemanagerApiService;
struct FileuploadApiService;
struct MultimediafileApiService;
struct UserinfoApiService;

// The one service record; every service handle is a view of it.
struct service {
  APIClient* client = nullptr;
};

// Service groups without an operation.
struct FileinfoApiService : service {};
struct MultimediafileApiService : service {};

class APIClient {
 public:
  explicit APIClient(std::shared_ptr<Configuration> cfg);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The client's own configuration (not a copy): a change affects every later call.
  Configuration& GetConfig() const { return *cfg_; }

  // Builds a request. `path` is the whole URL (base URL, operation path and its fixed
  // query). Errors: a body together with a multipart or URL-encoded form (the texts
  // are in client.cc), a "@" form file that cannot be read, a URL that does not parse.
  Result<PreparedRequest> prepareRequest(const CallContext* ctx, const std::string& path, const std::string& method,
                                         const std::optional<std::string>& postBody, HeaderParams headerParams,
                                         const QueryParams& queryParams, const FormParams& formParams,
                                         const std::vector<formFile>& formFiles) const;
  // Sends it with the configuration's HTTP client: the response (body read whole) or
  // the transport's error.
  Result<std::shared_ptr<APIResponse>> callAPI(const PreparedRequest& req) const;

  // Fills `target` from the body by its content type (see the contract of each).
  // An empty body decodes nothing and is no error.
  // Text: the body whatever the content type.
  static Status decode(std::string& target, std::string_view body, std::string_view contentType);
  // A file: a new temporary file "HttpClientFile…" holding the body.
  static Status decode(TempFile& target, std::string_view body, std::string_view contentType);
  // A model: XML for a content type holding application/xml or text/xml, JSON for
  // application/json, text/json or a vendor type ending in +json (any letter case);
  // "undefined response type" for any other. A partial decode keeps what it decoded.
  template <class M>
    requires requires(M m, std::string_view s) {
      m.UnmarshalJSON(s);
      m.UnmarshalXML(s);
    }
  static Status decode(M& target, std::string_view body, std::string_view contentType) {
    if (body.empty()) return {};
    if (IsXMLType(contentType)) return target.UnmarshalXML(body);
    if (IsJSONType(contentType)) return target.UnmarshalJSON(body);
    return Err("undefined response type");
  }
  static bool IsJSONType(std::string_view contentType);
  static bool IsXMLType(std::string_view contentType);

  service common{};
  std::unique_ptr<AuthApiService> AuthApi;
  std::unique_ptr<FileinfoApiService> FileinfoApi;
  std::unique_ptr<FilemanagerApiService> FilemanagerApi;
  std::unique_ptr<FileuploadApiService> FileuploadApi;
  std::unique_ptr<MultimediafileApiService> MultimediafileApi;
  std::unique_ptr<UserinfoApiService> UserinfoApi;

 private:
  std::shared_ptr<Configuration> cfg_;
};

// Sets the configuration's HTTP client to the process's default when unset and returns
// a client of that configuration.
std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg);

// The process's default HTTP client of these calls: the connect limit
// ("TVL_HTTP_CONNECT_TIMEOUT_MS") and the stall limit ("TVL_HTTP_STALL_TIMEOUT_MS") of
// the core server's REST client, its trust and body limit, no retry, no log. Made on
// first use.
std::shared_ptr<const curlhttp::Client> DefaultHTTPClient();
// The most of an answer decoded in memory (a file target streams to its file).
inline constexpr size_t kBodyLimit = 8u << 20;
// The configuration of that client, made from the settings as they are now.
curlhttp::ClientConfig DefaultHTTPClientConfig();

// The text and header helpers of the operations.
// A value as text: integers in decimal, text unchanged, a list joined by the delimiter
// the collection format names ("csv", "ssv", "tsv", "pipes"; none otherwise).
std::string parameterToString(std::string_view v, std::string_view collectionFormat = "");
std::string parameterToString(int32_t v, std::string_view collectionFormat = "");
std::string parameterToString(int64_t v, std::string_view collectionFormat = "");
std::string parameterToString(const std::vector<std::string>& v, std::string_view collectionFormat = "");
// "" for an empty list; "application/json" when the list holds it; else the elements
// joined by ",".
std::string selectHeaderAccept(const std::vector<std::string>& accepts);
// "" for an empty list; "application/json" when the list holds it; else the first.
std::string selectHeaderContentType(const std::vector<std::string>& contentTypes);
// Whether an element equals the text, letter case ignored.
bool contains(const std::vector<std::string>& haystack, std::string_view needle);
// Pairs name=value joined by "&", names in ascending byte order, values in their order,
// form-encoded (a space as "+").
std::string EncodeValues(const std::map<std::string, std::vector<std::string>>& values);

}  // namespace tvl::openapi
