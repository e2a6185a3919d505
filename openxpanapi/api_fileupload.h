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

class ApiXpanfilecreateRequest {
 public:
  ApiXpanfilecreateRequest(Context ctx, FileuploadApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  ApiXpanfilecreateRequest AccessToken(std::string v) const;  // query "access_token"
  ApiXpanfilecreateRequest Path(std::string v) const;         // form "path"
  ApiXpanfilecreateRequest Isdir(int32_t v) const;            // form "isdir"
  ApiXpanfilecreateRequest Size(int64_t v) const;             // form "size" (bytes)
  ApiXpanfilecreateRequest Uploadid(std::string v) const;     // form "uploadid"
  ApiXpanfilecreateRequest BlockList(std::string v) const;    // form "block_list" (a JSON array)
  ApiXpanfilecreateRequest Rtype(int32_t v) const;            // form "rtype" (optional)
  APIResult<Filecreateresponse> Execute() const;

 private:
  friend struct FileuploadApiService;
  Context ctx_;
  FileuploadApiService* ApiService;
  std::optional<std::string> accessToken_, path_;
  std::optional<int32_t> isdir_;
  std::optional<int64_t> size_;
  std::optional<std::string> uploadid_, blockList_;
  std::optional<int32_t> rtype_;
};

class ApiXpanfileprecreateRequest {
 public:
  ApiXpanfileprecreateRequest(Context ctx, FileuploadApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  ApiXpanfileprecreateRequest AccessToken(std::string v) const;  // query "access_token"
  ApiXpanfileprecreateRequest Path(std::string v) const;         // form "path"
  ApiXpanfileprecreateRequest Isdir(int32_t v) const;            // form "isdir"
  ApiXpanfileprecreateRequest Size(int64_t v) const;             // form "size" (bytes)
  ApiXpanfileprecreateRequest Autoinit(int32_t v) const;         // form "autoinit"
  ApiXpanfileprecreateRequest BlockList(std::string v) const;    // form "block_list" (a JSON array)
  ApiXpanfileprecreateRequest Rtype(int32_t v) const;            // form "rtype" (optional)
  APIResult<Fileprecreateresponse> Execute() const;

 private:
  friend struct FileuploadApiService;
  Context ctx_;
  FileuploadApiService* ApiService;
  std::optional<std::string> accessToken_, path_;
  std::optional<int32_t> isdir_;
  std::optional<int64_t> size_;
  std::optional<int32_t> autoinit_;
  std::optional<std::string> blockList_;
  std::optional<int32_t> rtype_;
};

}  // namespace tvl::openapi
