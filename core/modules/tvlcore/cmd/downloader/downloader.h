// The download routes ("/tvl/download", behind the login check): start downloads of
// web addresses and torrents into the caller's space, inspect torrents, list, inspect,
// pause, resume and remove the caller's downloads. The space is the owner triple of the
// identity headers; the daemon is reached through the download manager's client.
//
// Replies (HTTP 200, the reply envelope):
//   "A00200" "ok" with the route's data (a gid, a status record, a list, or null)
//   "A00400" "error.common.param_err": an unreadable body, empty "uris" or
//            "torrentPath", a folder or torrent that is not a UFI, not a pool of the
//            caller's space or leaves it, a missing "gid", a URI whose scheme is not
//            http, https, ftp, sftp or magnet or whose host is the appliance itself, a
//            torrent above the size bound
//   "A00500" "error.fs.path_open_fail": no "torrentFile" part, a torrent that cannot
//            be opened; "error.fs.file_read_err": an upload that cannot be read
//   "A00500" the daemon's own text: a failed daemon call, a torrent that does not
//            decode; a gid of another space is answered as one the daemon does not know
//   "A00500" "error.common.internal_server_err": no daemon connected (every route but
//            the two parse routes)
#pragma once

#include <cstddef>

#include "common/web/context.h"

namespace tvl::core::downloader {

// The largest request body of the upload routes: a torrent at its bound and the form.
inline constexpr size_t kMaxUploadBody = (8u << 20) + (64u << 10);

void DownloadByUri(web::Context& ctx);
void DownloadByBT(web::Context& ctx);
void DownloadByBTFile(web::Context& ctx);
void ParseBTPath(web::Context& ctx);
void ParseBTFile(web::Context& ctx);
void GetGlobalStat(web::Context& ctx);
void TellActive(web::Context& ctx);
void TellWaiting(web::Context& ctx);
void TellStopped(web::Context& ctx);
void TellStatus(web::Context& ctx);
void Pause(web::Context& ctx);
void Unpause(web::Context& ctx);
void Remove(web::Context& ctx);

}  // namespace tvl::core::downloader
