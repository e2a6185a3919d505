/*
 * Turns collected parameters into an HTTP request, sends it and wraps the answer. The constructor
 * ties the API services to the client; prepareRequest picks the body form, merges the query and
 * adds headers and credentials, callAPI performs the transfer, and the decode overloads here turn
 * body bytes into text or a temporary file. The Configuration is shared with the caller and read
 * at each call, so a changed host or default header applies to requests prepared afterwards.
 */
#include "openxpanapi/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>

#include <openssl/evp.h>

#include "common/sutils/escape.h"
#include "common/curlhttp/shared.h"
#include "openxpanapi/api_auth.h"
#include "openxpanapi/api_filemanager.h"
#include "openxpanapi/api_fileupload.h"
#include "openxpanapi/api_userinfo.h"
#include "openxpanapi/multipart_writer.h"

namespace tvl::openapi {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The reason phrase of a status code.
std::string_view Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A URL taken apart: scheme, host (with its port), path, raw query.
struct URLParts {
  std::string scheme, host, path, query;
};

Result<URLParts> ParseURL(const std::string& url) {
  // The error texts quote this redacted form, since a URL's query can carry an access token.
  const std::string shown = curlhttp::RedactURL(url);
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Err("parse \"" + shown + "\": missing protocol scheme");
  URLParts u;
  u.scheme = Lower(url.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Err("parse \"" + shown + "\": first path segment in URL cannot contain colon");
    }
  }
  std::string rest = url.substr(sep + 3);
  // The fragment is cut first, then the query, then the path, so a '?' in the fragment or a '/' in
  // the query is not taken for a divider. The rest h:8/p?a=1/2#z gives host h:8, path /p and query
  // a=1/2.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  const auto q = rest.find('?');
  if (q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  const auto slash = rest.find('/');
  u.host = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  for (char c : u.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '{' || c == '}') {
      return Err("parse \"" + shown + "\": invalid character in host name");
    }
  }
  return u;
}

// The pairs of a raw query, decoded, each name with its values in order.
void ParseQuery(std::string_view raw, std::map<std::string, std::vector<std::string>>& out) {
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs are skipped and a name without '=' gets an empty value: a=1&&b gives a with "1"
    // and b with "".
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string k = sutils::PercentDecode(pair.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : sutils::PercentDecode(pair.substr(eq + 1), true);
    out[std::move(k)].push_back(std::move(v));
  }
}

std::string Base64(std::string_view in) {
  // Four characters for every three bytes begun: the 3 bytes u:p need 4 ("dTpw"), 5 bytes need 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

}  // namespace

const std::string& CallError::Error() const {
  if (const auto* g = AsGeneric()) return g->Error();
  return std::get<tvl::Error>(v_).msg;
}

size_t ResponseBody::Read(std::span<char> buf) {
  // pos_ stays at or below the body's size, so the subtraction cannot wrap. At the end the result
  // is 0, as it is for an empty buffer.
  const size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string ResponseBody::ReadAll() {
  std::string out = bytes_.substr(pos_);
  pos_ = bytes_.size();
  return out;
}

std::string APIResponse::HeaderValue(std::string_view name) const {
  // The lookup expects the stored names in lower case. A missing header and an empty one look the
  // same to the caller.
  auto it = Header.find(Lower(name));
  return it == Header.end() ? std::string() : it->second;
}

APIClient::APIClient(std::shared_ptr<Configuration> cfg) : cfg_(std::move(cfg)) {
  // Set before the services are built: each takes a copy of common, and with it this pointer. The
  // client must therefore stay at its address for as long as they are used.
  common.client = this;
  AuthApi = std::make_unique<AuthApiService>(AuthApiService{common});
  FileinfoApi = std::make_unique<FileinfoApiService>(FileinfoApiService{common});
  FilemanagerApi = std::make_unique<FilemanagerApiService>(FilemanagerApiService{common});
  FileuploadApi = std::make_unique<FileuploadApiService>(FileuploadApiService{common});
  MultimediafileApi = std::make_unique<MultimediafileApiService>(MultimediafileApiService{common});
  UserinfoApi = std::make_unique<UserinfoApiService>(UserinfoApiService{common});
}

std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg) {
  // cfg must not be null. The default is stored in the caller's own Configuration, so the change
  // shows there too.
  if (!cfg->HTTPClient) cfg->HTTPClient = DefaultHTTPClient();
  return std::make_shared<APIClient>(std::move(cfg));
}

std::shared_ptr<const curlhttp::Client> DefaultHTTPClient() {
  static std::once_flag once;
  // Kept until the process ends: background tasks may still call out while it exits.
  static auto* client = new std::shared_ptr<const curlhttp::Client>();
  // Threads that arrive together wait for the one that builds the client. The settings are read
  // just then, so a later change does not reach it.
  std::call_once(once, [] { *client = std::make_shared<const curlhttp::Client>(DefaultHTTPClientConfig()); });
  return *client;
}

curlhttp::ClientConfig DefaultHTTPClientConfig() {
  curlhttp::ClientConfig c = curlhttp::DefaultClientConfig();
  c.body_limit = kBodyLimit;
  c.timeout = std::chrono::milliseconds(0);  // a transfer may last; a stall ends it
  c.stall = curlhttp::MillisSetting(curlhttp::kStallTimeoutSetting, curlhttp::kDefaultStall);
  c.buffer_size = 256 * 1024;
  // A failed call goes back to the caller instead of being repeated, which matters for requests
  // that change files, such as move or create.
  c.retries_without_answer = 0;
  c.retries_on_500 = 0;
  c.log = false;
  return c;
}

// Chooses at most one body: a given text, a multipart stream or an encoded form. headerParams is
// taken by value because its Content-Type is rewritten here. path must be an absolute URL with a
// scheme.
Result<PreparedRequest> APIClient::prepareRequest(const CallContext* ctx, const std::string& path,
                                                  const std::string& method, const std::optional<std::string>& postBody,
                                                  HeaderParams headerParams, const QueryParams& queryParams,
                                                  const FormParams& formParams,
                                                  const std::vector<formFile>& formFiles) const {
  PreparedRequest out;
  curlhttp::Request& r = out.http;
  r.method = method;
  std::optional<std::string> body;
  std::optional<curlhttp::BodySource> source;
  std::string content_type = headerParams.count("Content-Type") ? headerParams["Content-Type"] : "";

  if (postBody) {
    if (content_type.empty()) {
      content_type = "text/plain; charset=utf-8";
      headerParams["Content-Type"] = content_type;
    }
    if (postBody->empty()) return Err("Invalid body type " + content_type + "\n");
    body = *postBody;
  }

  // Entries in formFiles select multipart whatever the Content-Type says, even if the loop below
  // then skips them for lack of bytes.
  if ((content_type.starts_with("multipart/form-data") && !formParams.empty()) || !formFiles.empty()) {
    if (body) return Err("Cannot specify postBody and multipart form at the same time.");
    MultipartWriter w;
    for (const auto& [name, values] : formParams) {
      for (const auto& v : values) {
        // An @ marks the value as a local path: @pic with /tmp/x.png attaches that file as field
        // pic under the name x.png. A file whose size cannot be read ends the call.
        if (name.starts_with("@")) {
          std::error_code ec;
          const auto size = std::filesystem::file_size(v, ec);
          if (ec) return Err("open " + v + ": " + ec.message());
          w.AddFile(name.substr(1), std::filesystem::path(v).filename().string(), v, static_cast<int64_t>(size));
        } else {
          w.AddField(name, v);
        }
      }
    }
    for (const auto& f : formFiles) {
      if (f.size > 0 && !f.fileName.empty() && !f.path.empty()) {
        w.AddFile(f.formFileName, std::filesystem::path(f.fileName).filename().string(), f.path, f.size);
      }
    }
    // A multipart body ends with a closing boundary, so the writer is closed before its source and
    // length are taken. The new Content-Type replaces the caller's, as the receiver needs the
    // boundary named in it.
    w.Close();
    out.boundary = w.Boundary();
    headerParams["Content-Type"] = w.FormDataContentType();
    source = w.Source();
  } else if (content_type.starts_with("application/x-www-form-urlencoded") && !formParams.empty()) {
    if (body) return Err("Cannot specify postBody and x-www-form-urlencoded form at the same time.");
    body = EncodeValues(formParams);
  }

  if (body) out.content_length = static_cast<int64_t>(body->size());
  if (source) out.content_length = source->length;

  auto u = ParseURL(path);
  if (!u) return std::unexpected(u.error());
  // A configured host or scheme wins over the one in path; an empty setting leaves it.
  if (!cfg_->Host.empty()) u->host = cfg_->Host;
  if (!cfg_->Scheme.empty()) u->scheme = cfg_->Scheme;
  std::map<std::string, std::vector<std::string>> query;
  ParseQuery(u->query, query);
  for (const auto& [name, values] : queryParams) {
    // Parameters are added to values already in path, not put in their place. The map sorts by
    // name, so ?method=create&openapi=xpansdk plus access_token t goes out as
    // access_token=t&method=create&openapi=xpansdk.
    auto& dst = query[name];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  r.url = u->scheme + "://" + u->host + u->path;
  if (const std::string q = EncodeValues(query); !q.empty()) r.url += "?" + q;

  // The Content-Type travels as the body's own; the rest as headers, one value each.
  for (const auto& [k, v] : headerParams) {
    if (k == "Content-Type") continue;
    r.headers.emplace_back(k, v);
  }
  // A request without a body carries no Content-Type, even if headerParams named one, because the
  // loop above has passed over it.
  if (body || source) r.content_type = headerParams["Content-Type"];
  if (body) r.body = std::move(body);
  if (source) r.source = std::move(source);
  r.headers.emplace_back("User-Agent", cfg_->UserAgent);

  if (ctx != nullptr) {
    out.stop = ctx->stop;
    if (const std::any* a = ctx->Get(ContextBasicAuth)) {
      // The pointer form of any_cast gives null for a value of another type, so such an entry is
      // ignored instead of throwing.
      if (const auto* b = std::any_cast<BasicAuth>(a)) {
        r.headers.emplace_back("Authorization", "Basic " + Base64(b->UserName + ":" + b->Password));
      }
    }
    if (const std::any* a = ctx->Get(ContextAccessToken)) {
      if (const auto* t = std::any_cast<std::string>(a)) r.bearer = *t;
    }
  }
  for (const auto& [k, v] : cfg_->DefaultHeader) r.headers.emplace_back(CanonicalHeader(k), v);
  return out;
}

Result<std::shared_ptr<APIResponse>> APIClient::callAPI(const PreparedRequest& req) const {
  // The conditional makes its own shared_ptr and the reference extends its life, so the HTTP
  // client outlasts the call even if the Configuration is given another.
  const auto& http = cfg_->HTTPClient ? cfg_->HTTPClient : DefaultHTTPClient();
  auto res = http->Do(req.http, req.stop);
  if (!res) return std::unexpected(res.error());
  auto out = std::make_shared<APIResponse>();
  out->StatusCode = res->status;
  const std::string_view reason = Reason(res->status);
  out->Status = std::to_string(res->status) + (reason.empty() ? "" : " " + std::string(reason));
  out->Header = std::move(res->headers);
  out->Body = ResponseBody(std::move(res->body));
  return out;
}

Status APIClient::decode(std::string& target, std::string_view body, std::string_view) {
  if (body.empty()) return {};
  target.assign(body);
  return {};
}

// On success target gets the path and an open descriptor placed at the first byte. On failure a
// file already created is closed and removed, and target is left untouched.
Status APIClient::decode(TempFile& target, std::string_view body, std::string_view) {
  if (body.empty()) return {};
  std::string tmpl = (std::filesystem::temp_directory_path() / "HttpClientFileXXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Err(std::string("open ") + tmpl + ": " + std::strerror(errno));
  size_t at = 0;
  while (at < body.size()) {
    // write may take fewer bytes than offered, so the loop goes on from at; after an interruption
    // by a signal the same bytes are tried again.
    const ssize_t n = ::write(fd, body.data() + at, body.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Err("write " + tmpl + ": " + e);
    }
    at += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Err("seek " + tmpl + ": " + e);
  }
  target.path = tmpl;
  target.fd = fd;
  return {};
}

bool APIClient::IsJSONType(std::string_view contentType) {
  // A search, not a full match, so parameters after the type do no harm: application/json;
  // charset=UTF-8 and application/vnd.a+json pass, application/problem+json does not.
  static const std::regex re(R"((?:application|text)/(?:vnd\.[^;]+\+)?json)", std::regex::icase);
  return std::regex_search(contentType.begin(), contentType.end(), re);
}

bool APIClient::IsXMLType(std::string_view contentType) {
  static const std::regex re(R"((?:application|text)/xml)", std::regex::icase);
  return std::regex_search(contentType.begin(), contentType.end(), re);
}

std::string parameterToString(std::string_view v, std::string_view) { return std::string(v); }
std::string parameterToString(int32_t v, std::string_view) { return std::to_string(v); }
std::string parameterToString(int64_t v, std::string_view) { return std::to_string(v); }

std::string parameterToString(const std::vector<std::string>& v, std::string_view collectionFormat) {
  // An unknown format leaves the separator empty: a and b give a,b for csv but ab for multi.
  // Values holding the separator are not escaped.
  std::string delim;
  if (collectionFormat == "csv") delim = ",";
  if (collectionFormat == "ssv") delim = " ";
  if (collectionFormat == "tsv") delim = "\t";
  if (collectionFormat == "pipes") delim = "|";
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += delim;
    out += v[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& haystack, std::string_view needle) {
  // Compares whole strings apart from case, so application/json; charset=UTF-8 does not count as
  // application/json, and selectHeaderAccept returns such an entry with its parameter.
  const std::string n = Lower(needle);
  return std::any_of(haystack.begin(), haystack.end(), [&](const std::string& s) { return Lower(s) == n; });
}

std::string selectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return "";
  if (contains(accepts, "application/json")) return "application/json";
  return parameterToString(accepts, "csv");
}

std::string selectHeaderContentType(const std::vector<std::string>& contentTypes) {
  if (contentTypes.empty()) return "";
  if (contains(contentTypes, "application/json")) return "application/json";
  return contentTypes.front();
}

std::string EncodeValues(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  // Names come out in sorted order, the values of one name in their given order: b with 2 and a
  // with 1, 3 give a=1&a=3&b=2. A name with no values leaves no trace.
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += sutils::FormEscape(k) + "=" + sutils::FormEscape(v);
    }
  }
  return out;
}

}  // namespace tvl::openapi
