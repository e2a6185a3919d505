// The file manager's delete and move. Both decode nothing: the caller reads the answer
// ({"errno",...}) from the returned response.
//
//   auto r = client->FilemanagerApi->Filemanagerdelete(nullptr).AccessToken(t).Async(1)
//                .Filelist(R"([{"path":"/a"}])").Ondup("overwrite").Execute();
//   if (!r.error && r.response->StatusCode == 200) Decode(r.response->Body.ReadAll());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "openxpanapi/client.h"

namespace tvl::openapi {

class ApiFilemanagerdeleteRequest;
class ApiFilemanagermoveRequest;

// The parameters the two operations share.
template <class Self>
class FilemanagerRecord {
 public:
  // Query "access_token".
  Self AccessToken(std::string v) const { return With(&Self::accessToken_, std::move(v)); }
  // Form "async": 0 synchronous, 1 adaptive, 2 asynchronous.
  Self Async(int32_t v) const { return With(&Self::async_, v); }
  // Form "filelist": a JSON array, encoded by the caller.
  Self Filelist(std::string v) const { return With(&Self::filelist_, std::move(v)); }
  // Form "ondup" (optional): "fail", "newcopy", "overwrite" or "skip".
  Self Ondup(std::string v) const { return With(&Self::ondup_, std::move(v)); }

 private:
  template <class M, class V>
  Self With(M Self::*member, V v) const {
    Self r = static_cast<const Self&>(*this);
    r.*member = std::move(v);
    return r;
  }
};

struct FilemanagerApiService : service {
  ApiFilemanagerdeleteRequest Filemanagerdelete(Context ctx);
  ApiFilemanagermoveRequest Filemanagermove(Context ctx);
  // POST "/rest/2.0/xpan/file?method=filemanager&opera=delete&openapi=xpansdk" on the API
  // host, URL-encoded form. Required: accessToken, async, filelist.
  APIResult<std::monostate> FilemanagerdeleteExecute(const ApiFilemanagerdeleteRequest& r);
  // The same with "opera=move".
  APIResult<std::monostate> FilemanagermoveExecute(const ApiFilemanagermoveRequest& r);

 private:
  template <class R>
  APIResult<std::monostate> Send(const R& r, std::string_view key, std::string_view path);
};

class ApiFilemanagerdeleteRequest : public FilemanagerRecord<ApiFilemanagerdeleteRequest> {
 public:
  ApiFilemanagerdeleteRequest(Context ctx, FilemanagerApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  APIResult<std::monostate> Execute() const { return ApiService->FilemanagerdeleteExecute(*this); }

 private:
  friend class FilemanagerRecord<ApiFilemanagerdeleteRequest>;
  friend struct FilemanagerApiService;
  Context ctx_;
  FilemanagerApiService* ApiService;
  std::optional<std::string> accessToken_;
  std::optional<int32_t> async_;
  std::optional<std::string> filelist_, ondup_;
};

class ApiFilemanagermoveRequest : public FilemanagerRecord<ApiFilemanagermoveRequest> {
 public:
  ApiFilemanagermoveRequest(Context ctx, FilemanagerApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  APIResult<std::monostate> Execute() const { return ApiService->FilemanagermoveExecute(*this); }

 private:
  friend class FilemanagerRecord<ApiFilemanagermoveRequest>;
  friend struct FilemanagerApiService;
  Context ctx_;
  FilemanagerApiService* ApiService;
  std::optional<std::string> accessToken_;
  std::optional<int32_t> async_;
  std::optional<std::string> filelist_, ondup_;
};

}  // namespace tvl::openapi
