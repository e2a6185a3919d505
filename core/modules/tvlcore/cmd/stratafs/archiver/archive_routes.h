// The archive routes of the File API under "/tvl/v2/fs/archiver": unpack an archive
// into a folder and pack files into a ZIP archive (both queued as tasks), list an
// archive's entries, tell whether it holds at most one entry, and download one entry.
// Every archive and destination lies in the caller's space (the identity headers).
// Parameters are query parameters except the compress body. Envelope replies with
// HTTP 200; the download of one entry answers its bytes, or an empty body when no
// entry has that name.
#pragma once

#include <string>
#include <vector>

#include "common/osentity/file_meta.h"
#include "common/tvlerrors/error.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

// POST "/tvl/v2/fs/archiver/extract?srcUFI&destPUFI&package&password".
void Extract(web::Context& ctx);
// POST "/tvl/v2/fs/archiver/extract/one?ufi&innerPath&password".
void StreamingExtractOne(web::Context& ctx);
// POST "/tvl/v2/fs/archiver/preview?ufi&password": every entry, unpaged.
void Preview(web::Context& ctx);
// POST "/tvl/v2/fs/archiver/check?ufi&password": {"isMono"}.
void ArchiverRootCheck(web::Context& ctx);
// POST "/tvl/v2/fs/archiver/compress", body {"srcUFIs","destPUFI","destFilename","password"}.
void Compress(web::Context& ctx);

}  // namespace tvl::stratafs::sfsapi

namespace tvl::stratafs::archiver {

// The entries of the archive `u` of the request's owner as file records, in archive
// order. Errors: those of the archive walk.
Result<std::vector<osentity::TarveFileBasicInfoV2>> Preview(web::Context& ctx, const ufi::UFI& u,
                                                            const std::string& password);
// Answers the entry `inner` of the archive `u` as the reply body (its size in
// "Content-Length"), or an empty body when none has that name. Errors (nothing
// answered): those of the archive walk.
Status TryStreamingExtractOne(web::Context& ctx, const ufi::UFI& u, const std::string& inner,
                              const std::string& password);

}  // namespace tvl::stratafs::archiver
