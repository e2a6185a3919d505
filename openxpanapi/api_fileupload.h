// The three steps of an upload: precreate (declares the file and its block list, gives
// the upload id), the block upload to an upload server, create (commits the file).
//
//   auto pre = client->FileuploadApi->Xpanfileprecreate(nullptr).AccessToken(t).Path("/a.bin")
//                  .Isdir(0).Size(n).Autoinit(1).BlockList(R"(["<md5>"])").Rtype(1).Execute();
//   // pre.result is read also when pre.error is set (a partial decode keeps its fields).
//   auto up = client->FileuploadApi->Pcssuperfile2(nullptr).Server(located).AccessToken(t)
//                 .Partseq("0").Path("/a.bin").Uploadid(id).Type_("tmpfile").File(block).Execute();
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "openxpanapi/client.h"
#include "openxpanapi/models.h"

namespace tvl::openapi {

class ApiPcssuperfile2Request;
class ApiXpanfilecreateRequest;
class ApiXpanfileprecreateRequest;
template <class Self>
class ApiUploadFileRequest;

struct FileuploadApiService : service {
  ApiPcssuperfile2Request Pcssuperfile2(Context ctx);
  ApiXpanfilecreateRequest Xpanfilecreate(Context ctx);
  ApiXpanfileprecreateRequest Xpanfileprecreate(Context ctx);

  // POST "/rest/2.0/pcs/superfile2?method=upload&openapi=xpansdk" on the record's server
  // (else the upload host of the table), multipart with the block as the file part
  // "file", streamed from its file. Required: accessToken, partseq, path, uploadid,
  // type_. The result is the answer's body as text.
  APIResult<std::string> Pcssuperfile2Execute(const ApiPcssuperfile2Request& r);
  // POST "/rest/2.0/xpan/file?method=create&openapi=xpansdk" on the API host. Required:
  // accessToken, path, isdir, size, uploadid, blockList.
  APIResult<Filecreateresponse> XpanfilecreateExecute(const ApiXpanfilecreateRequest& r);
  // POST "/rest/2.0/xpan/file?method=precreate&openapi=xpansdk" on the API host.
  // Required: accessToken, path, isdir, size, autoinit, blockList.
  APIResult<Fileprecreateresponse> XpanfileprecreateExecute(const ApiXpanfileprecreateRequest& r);

 private:
  // The shared parameters of precreate and create: the token in the query, the rest in
  // the form.
  template <class R>
  static void AddUploadFile(const ApiUploadFileRequest<R>& r, QueryParams& query, FormParams& form);
};

class ApiPcssuperfile2Request {
 public:
  ApiPcssuperfile2Request(Context ctx, FileuploadApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  // Query "access_token".
  ApiPcssuperfile2Request AccessToken(std::string v) const;
  // Query "partseq": the block's number from 0, in decimal.
  ApiPcssuperfile2Request Partseq(std::string v) const;
  // Query "path".
  ApiPcssuperfile2Request Path(std::string v) const;
  // Query "uploadid".
  ApiPcssuperfile2Request Uploadid(std::string v) const;
  // Query "type" ("tmpfile").
  ApiPcssuperfile2Request Type_(std::string v) const;
  // The block: a local file, sent as the part "file" under its last path element. A
  // file that cannot be opened, or of zero bytes, adds no part.
  ApiPcssuperfile2Request File(std::string path) const;
  // The upload server of this call ("https://host"), as the locate call names it for
  // the upload; without it the table's server of the block upload is used.
  ApiPcssuperfile2Request Server(std::string base_url) const;
  APIResult<std::string> Execute() const;

 private:
  friend struct FileuploadApiService;
  Context ctx_;
  FileuploadApiService* ApiService;
  std::optional<std::string> accessToken_, partseq_, path_, uploadid_, type__, file_, server_;
};

// The parameters precreate and create share.
template <class Self>
class ApiUploadFileRequest {
 public:
  // Query "access_token".
  Self AccessToken(std::string v) const { return With(&ApiUploadFileRequest::accessToken_, std::move(v)); }
  Self Path(std::string v) const { return With(&ApiUploadFileRequest::path_, std::move(v)); }  // form "path"
  Self Isdir(int32_t v) const { return With(&ApiUploadFileRequest::isdir_, v); }               // form "isdir"
  Self Size(int64_t v) const { return With(&ApiUploadFileRequest::size_, v); }  // form "size" (bytes)
  // Form "block_list": a JSON array of the blocks' MD5 texts, encoded by the caller.
  Self BlockList(std::string v) const { return With(&ApiUploadFileRequest::blockList_, std::move(v)); }
  Self Rtype(int32_t v) const { return With(&ApiUploadFileRequest::rtype_, v); }  // form "rtype" (optional)

 protected:
  template <class M, class V>
  Self With(M ApiUploadFileRequest::*member, V v) const {
    Self r = static_cast<const Self&>(*this);
    r.*member = std::move(v);
    return r;
  }
  friend struct FileuploadApiService;
  std::optional<std::string> accessToken_, path_;
  std::optional<int32_t> isdir_;
  std::optional<int64_t> size_;
  std::optional<std::string> blockList_;
  std::optional<int32_t> rtype_;
};

class ApiXpanfilecreateRequest : public ApiUploadFileRequest<ApiXpanfilecreateRequest> {
 public:
  ApiXpanfilecreateRequest(Context ctx, FileuploadApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  ApiXpanfilecreateRequest Uploadid(std::string v) const;  // form "uploadid"
  APIResult<Filecreateresponse> Execute() const;

 private:
  friend struct FileuploadApiService;
  Context ctx_;
  FileuploadApiService* ApiService;
  std::optional<std::string> uploadid_;
};

class ApiXpanfileprecreateRequest : public ApiUploadFileRequest<ApiXpanfileprecreateRequest> {
 public:
  ApiXpanfileprecreateRequest(Context ctx, FileuploadApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  ApiXpanfileprecreateRequest Autoinit(int32_t v) const;  // form "autoinit"
  APIResult<Fileprecreateresponse> Execute() const;

 private:
  friend struct FileuploadApiService;
  Context ctx_;
  FileuploadApiService* ApiService;
  std::optional<int32_t> autoinit_;
};

}  // namespace tvl::openapi
