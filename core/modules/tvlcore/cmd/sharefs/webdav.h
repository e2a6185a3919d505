// The WebDAV share routes ("/tvl/fs/webdav", behind the login check): start a share of
// a folder of the caller's space ("pufi" in the query), stop one of the caller's
// shares by its "id", and list the caller's shares with their credentials and local
// addresses. Each acts for the owner triple of the identity headers only.
//
// Replies (HTTP 200, the reply envelope):
//   "A00200" "ok": data null (start, stop), the list or null (list)
//   "A00500" "error.fs.path_open_fail" / "error.fs.cannot_handle_file" (the request's
//            language): a folder that does not open, a file
//   "A00500" "不存在Webdav服务": an id the caller's space has no share of
//   "A00500" "当前未有WebDav服务": the share table does not exist yet
//   "A00500" "获取网络信息失败": the OS service reports no interfaces (list)
//   "A00500" the error's text otherwise (a route the server refused)
#pragma once

#include "common/web/context.h"

namespace tvl::core::sharefs {

void StartWebdav(web::Context& ctx);
void StopWebdav(web::Context& ctx);
void GetWebdavList(web::Context& ctx);

}  // namespace tvl::core::sharefs
