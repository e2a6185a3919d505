// The read routes of the File API (package sfsapi): download of a file, thumbnail or
// avatar, a folder as a ZIP stream, folder entry counts, paged and streamed listings,
// file details and existence.
//
// Every handler follows one frame: the owner triple from the identity headers (set by
// the login check, or by the app gate), the first UFI of the query ("ufi", else
// "ufi1", "ufi2", ... up to the first gap), the mount loaded from the registry for that
// owner (a mount that cannot be loaded is a parameter error), then the facade. Replies
// are the envelope with HTTP 200 unless a route says otherwise. Handlers keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/ufi/ufi.h"
#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

// The UFIs of the request: "ufi" alone when it is not empty (nothing when it does not
// parse), else "ufi1", "ufi2", ... until the first one missing or unparsable.
std::vector<ufi::UFI> LoadUFIsFromCtx(const web::Context& ctx);

void GetObject(web::Context& ctx);
void PackageGet(web::Context& ctx);
void CountDirTotalFile(web::Context& ctx);
void ObjectList(web::Context& ctx);
void ObjectStreamList(web::Context& ctx);
void ObjectDetail(web::Context& ctx);
void Exists(web::Context& ctx);

}  // namespace tvl::stratafs::sfsapi
