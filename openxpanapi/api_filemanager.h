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

struct FilemanagerApiService;

// The record of delete (kMove false) and move (kMove true): the same parameters.
template <bool kMove>
class ApiFilemanagerRequest {
 public:
  ApiFilemanagerRequest(Context ctx, FilemanagerApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  // Query "access_token".
  ApiFilemanagerRequest AccessToken(std::string v) const {
    return With(&ApiFilemanagerRequest::accessToken_, std::move(v));
  }
  // Form "async": 0 synchronous, 1 adaptive, 2 asynchronous.
  ApiFilemanagerRequest Async(int32_t v) const { return With(&ApiFilemanagerRequest::async_, v); }
  // Form "filelist": a JSON array, encoded by the caller.
  ApiFilemanagerRequest Filelist(std::string v) const {
    return With(&ApiFilemanagerRequest::filelist_, std::move(v));
  }
  // Form "ondup" (optional): "fail", "newcopy", "overwrite" or "skip".
  ApiFilemanagerRequest Ondup(std::string v) const { return With(&ApiFilemanagerRequest::ondup_, std::move(v)); }
  APIResult<std::monostate> Execute() const;

 private:
  friend struct FilemanagerApiService;
  template <class M, class V>
  ApiFilemanagerRequest With(M ApiFilemanagerRequest::*member, V v) const {
    ApiFilemanagerRequest r = *this;
    r.*member = std::move(v);
    return r;
  }
  Context ctx_;
  FilemanagerApiService* ApiService;
  std::optional<std::string> accessToken_;
  std::optional<int32_t> async_;
  std::optional<std::string> filelist_, ondup_;
};
using ApiFilemanagerdeleteRequest = ApiFilemanagerRequest<false>;
using ApiFilemanagermoveRequest = ApiFilemanagerRequest<true>;

struct FilemanagerApiService : service {
  ApiFilemanagerdeleteRequest Filemanagerdelete(Context ctx);
  ApiFilemanagermoveRequest Filemanagermove(Context ctx);
  // POST "/rest/2.0/xpan/file?method=filemanager&opera=delete&openapi=xpansdk" on the API
  // host, URL-encoded form. Required: accessToken, async, filelist.
  APIResult<std::monostate> FilemanagerdeleteExecute(const ApiFilemanagerdeleteRequest& r);
  // The same with "opera=move".
  APIResult<std::monostate> FilemanagermoveExecute(const ApiFilemanagermoveRequest& r);

 private:
  template <bool kMove>
  APIResult<std::monostate> Send(const ApiFilemanagerRequest<kMove>& r, std::string_view key, std::string_view path);
};

template <bool kMove>
APIResult<std::monostate> ApiFilemanagerRequest<kMove>::Execute() const {
  if constexpr (kMove) {
    return ApiService->FilemanagermoveExecute(*this);
  } else {
    return ApiService->FilemanagerdeleteExecute(*this);
  }
}

}  // namespace tvl::openapi
