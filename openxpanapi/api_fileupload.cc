/*
 * Builds and sends the three requests of an upload. A record collects its values through setters,
 * Execute hands it to the service it points to, and the service sorts the values into query, form,
 * file and server before passing them on with the list of required ones. Precreate and create
 * share most of their parameters and fill them through one helper; the block upload is multipart
 * and carries a local file. The upload id that create and the block upload need comes from
 * precreate, so that call goes first.
 */
#include "openxpanapi/api_fileupload.h"

#include <sys/stat.h>

#include <filesystem>

#include "openxpanapi/operation.h"

namespace tvl::openapi {

namespace {

const std::vector<std::string> kAcceptJSON{"application/json; charset=UTF-8"};
const std::vector<std::string> kForm{"application/x-www-form-urlencoded"};

// The block file as a form file: its size now, its bytes streamed when sent. A file
// that cannot be looked at gives an entry without bytes (no part).
formFile BlockFile(const std::optional<std::string>& path) {
  formFile f;
  f.formFileName = "file";
  if (!path) return f;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. Directories, pipes and
  // devices are turned away here, before path, size or name is filled in.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
  f.path = *path;
  // The size is fixed here while the bytes are read later, so the file must keep its length until
  // the request is sent.
  f.size = st.st_size;
  // Just the last path element becomes the name: /tmp/up/b0.part is announced as b0.part.
  f.fileName = std::filesystem::path(*path).filename().string();
  return f;
}

}  // namespace

// The setters are const and give back a new record, so a call whose result is dropped changes
// nothing.
TVL_OPENAPI_SETTER(ApiPcssuperfile2Request, AccessToken, std::string, accessToken_)
TVL_OPENAPI_SETTER(ApiPcssuperfile2Request, Partseq, std::string, partseq_)
TVL_OPENAPI_SETTER(ApiPcssuperfile2Request, Path, std::string, path_)
TVL_OPENAPI_SETTER(ApiPcssuperfile2Request, Uploadid, std::string, uploadid_)
TVL_OPENAPI_SETTER(ApiPcssuperfile2Request, Type_, std::string, type__)
TVL_OPENAPI_SETTER(ApiPcssuperfile2Request, File, std::string, file_)
TVL_OPENAPI_SETTER(ApiPcssuperfile2Request, Server, std::string, server_)

TVL_OPENAPI_SETTER(ApiXpanfilecreateRequest, Uploadid, std::string, uploadid_)

TVL_OPENAPI_SETTER(ApiXpanfileprecreateRequest, Autoinit, int32_t, autoinit_)

APIResult<std::string> ApiPcssuperfile2Request::Execute() const { return ApiService->Pcssuperfile2Execute(*this); }
APIResult<Filecreateresponse> ApiXpanfilecreateRequest::Execute() const {
  return ApiService->XpanfilecreateExecute(*this);
}
APIResult<Fileprecreateresponse> ApiXpanfileprecreateRequest::Execute() const {
  return ApiService->XpanfileprecreateExecute(*this);
}

ApiPcssuperfile2Request FileuploadApiService::Pcssuperfile2(Context ctx) { return {std::move(ctx), this}; }
ApiXpanfilecreateRequest FileuploadApiService::Xpanfilecreate(Context ctx) { return {std::move(ctx), this}; }
ApiXpanfileprecreateRequest FileuploadApiService::Xpanfileprecreate(Context ctx) { return {std::move(ctx), this}; }

APIResult<std::string> FileuploadApiService::Pcssuperfile2Execute(const ApiPcssuperfile2Request& r) {
  detail::Params p;
  detail::Add(p.query, "access_token", r.accessToken_);
  detail::Add(p.query, "partseq", r.partseq_);
  detail::Add(p.query, "path", r.path_);
  detail::Add(p.query, "uploadid", r.uploadid_);
  detail::Add(p.query, "type", r.type__);
  // Pushed even when no file was set: prepareRequest leaves out an entry without path, name or
  // size, and the file is not among the required values below.
  p.files.push_back(BlockFile(r.file_));
  p.server = r.server_;
  return detail::Call<std::string>(*client, r.ctx_.get(),
                                   {kOpSuperfile2,
                                    "POST",
                                    "/rest/2.0/pcs/superfile2?method=upload&openapi=xpansdk",
                                    {"multipart/form-data"},
                                    {"text/html;charset=utf8"}},
                                   {{r.accessToken_.has_value(), "accessToken"},
                                    {r.partseq_.has_value(), "partseq"},
                                    {r.path_.has_value(), "path"},
                                    {r.uploadid_.has_value(), "uploadid"},
                                    {r.type__.has_value(), "type_"}},
                                   std::move(p));
}

// R is deduced from the ApiUploadFileRequest base of the record passed in, so one body serves both
// precreate and create.
template <class R>
void FileuploadApiService::AddUploadFile(const ApiUploadFileRequest<R>& r, QueryParams& query, FormParams& form) {
  detail::Add(query, "access_token", r.accessToken_);
  detail::Add(form, "path", r.path_);
  detail::Add(form, "isdir", r.isdir_);
  detail::Add(form, "size", r.size_);
  detail::Add(form, "block_list", r.blockList_);
  detail::Add(form, "rtype", r.rtype_);
}

APIResult<Filecreateresponse> FileuploadApiService::XpanfilecreateExecute(const ApiXpanfilecreateRequest& r) {
  detail::Params p;
  AddUploadFile(r, p.query, p.form);
  detail::Add(p.form, "uploadid", r.uploadid_);
  return detail::Call<Filecreateresponse>(
      *client, r.ctx_.get(),
      {kOpCreate, "POST", "/rest/2.0/xpan/file?method=create&openapi=xpansdk", kForm, kAcceptJSON},
      {{r.accessToken_.has_value(), "accessToken"},
       {r.path_.has_value(), "path"},
       {r.isdir_.has_value(), "isdir"},
       {r.size_.has_value(), "size"},
       {r.uploadid_.has_value(), "uploadid"},
       {r.blockList_.has_value(), "blockList"}},
      std::move(p));
}

APIResult<Fileprecreateresponse> FileuploadApiService::XpanfileprecreateExecute(const ApiXpanfileprecreateRequest& r) {
  detail::Params p;
  AddUploadFile(r, p.query, p.form);
  // autoinit takes the place that uploadid has in create, since no upload id exists yet at this
  // step.
  detail::Add(p.form, "autoinit", r.autoinit_);
  return detail::Call<Fileprecreateresponse>(
      *client, r.ctx_.get(),
      {kOpPrecreate, "POST", "/rest/2.0/xpan/file?method=precreate&openapi=xpansdk", kForm, kAcceptJSON},
      {{r.accessToken_.has_value(), "accessToken"},
       {r.path_.has_value(), "path"},
       {r.isdir_.has_value(), "isdir"},
       {r.size_.has_value(), "size"},
       {r.autoinit_.has_value(), "autoinit"},
       {r.blockList_.has_value(), "blockList"}},
      std::move(p));
}

}  // namespace tvl::openapi
