// The sharing routes under "/tvl/v2/fs/share".
//
// The owner's side (behind the login check; the owner is the space the request
// addresses): one-time links to a file, and share codes made, extended, revoked and
// listed. The visitor's side (behind the share-code check or the one-time-link check,
// which make the share's owner the acting identity and leave the share in the
// request): the share's facts, listings and sizes in the share view, and downloads of
// one file or of a selection as a ZIP stream. Visitors reach only the shared items and
// what lies beneath them: names are cleaned before they are resolved, and a symbolic
// link below a shared item is never followed.
//
// Replies are the envelope with HTTP 200 unless a route says otherwise (file content,
// and the bare statuses of the download routes).
#pragma once

#include <functional>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

// ---- The owner's routes ----
void GenerateOnceShareToken(web::Context& ctx);
void GenerateShareCode(web::Context& ctx);
void UpdateShareCodeExpireTime(web::Context& ctx);
void RevokeShareCode(web::Context& ctx);
void ShareCodeList(web::Context& ctx);

// ---- The visitor's routes ----
void GetShareCodeInfo(web::Context& ctx);
void ListShareObjects(web::Context& ctx);
void CalculateDirSize(web::Context& ctx);
void RequestGetShareObject(web::Context& ctx);
void GetShareObject(web::Context& ctx);
void GetOneShareObject(web::Context& ctx);
// Serves the linked file once: the link is used up by the download it serves.
void GetOnceShareObject(web::Context& ctx);

// What the share routes read from outside (tests replace it): whether public access
// (the relay client) is on, which sharing needs (default: the OS service's answer).
struct ShareRoutesEnv {
  std::function<Result<bool>()> public_access;
};
void SetShareRoutesEnv(ShareRoutesEnv env);

}  // namespace tvl::stratafs::sfsapi
