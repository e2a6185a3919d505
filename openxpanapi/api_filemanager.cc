/*
 * Sends a file manager delete or move as one URL-encoded POST. Both Execute methods pass their
 * record to the shared Send and differ in the operation key and the opera value of the path, so a
 * change to the parameters in Send reaches both.
 */
#include "openxpanapi/api_filemanager.h"

#include "openxpanapi/operation.h"

namespace tvl::openapi {

template <bool kMove>
APIResult<std::monostate> FilemanagerApiService::Send(const ApiFilemanagerRequest<kMove>& r, std::string_view key,
                                                      std::string_view path) {
  detail::Params p;
  detail::Add(p.query, "access_token", r.accessToken_);
  detail::Add(p.form, "async", r.async_);
  detail::Add(p.form, "filelist", r.filelist_);
  detail::Add(p.form, "ondup", r.ondup_);
  // ondup goes into the form but not into this list of required values. The flags test presence,
  // not the value: Async(0) counts as given.
  return detail::CallNoResult(
      *client, r.ctx_.get(), {key, "POST", path, {"application/x-www-form-urlencoded"}, {}},
      {{r.accessToken_.has_value(), "accessToken"},
       {r.async_.has_value(), "async"},
       {r.filelist_.has_value(), "filelist"}},
      std::move(p));
}

ApiFilemanagerdeleteRequest FilemanagerApiService::Filemanagerdelete(Context ctx) { return {std::move(ctx), this}; }
ApiFilemanagermoveRequest FilemanagerApiService::Filemanagermove(Context ctx) { return {std::move(ctx), this}; }

APIResult<std::monostate> FilemanagerApiService::FilemanagerdeleteExecute(const ApiFilemanagerdeleteRequest& r) {
  return Send(r, kOpDelete, "/rest/2.0/xpan/file?method=filemanager&opera=delete&openapi=xpansdk");
}

APIResult<std::monostate> FilemanagerApiService::FilemanagermoveExecute(const ApiFilemanagermoveRequest& r) {
  return Send(r, kOpMove, "/rest/2.0/xpan/file?method=filemanager&opera=move&openapi=xpansdk");
}

}  // namespace tvl::openapi
