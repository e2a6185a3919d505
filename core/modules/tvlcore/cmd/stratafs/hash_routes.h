// The hash routes of the File API: the level fingerprint of a pool file, the search of
// a space by one, and the XXH3-128, XXH3-64 and MD5 digests of a mounted file's bytes.
// Envelope replies with HTTP 200; the handlers keep no state and read each file once,
// sequentially.
#pragma once

#include <functional>
#include <string>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

// GET "/tvl/v2/fs/object/hash?ufi&level" (pool files; level "1", "2", else 3).
void GetObjectHash(web::Context& ctx);
// POST "/tvl/v2/fs/object/hash/exists?poolName&hash&level": the files of the caller's
// space whose level hash is "hash", read from the node table of "poolName" (empty:
// the system pool). A pool name the system would not make is a parameter error.
void ExistsByHash(web::Context& ctx);
// GET "/tvl/v2/fs/object/range/hash?ufi&start&end": XXH3-128 of [start, end).
void GetObjectRangeHash(web::Context& ctx);
// GET "/tvl/v2/fs/object/range/hash64?ufi&start&end": XXH3-64 of [start, end).
void GetObjectRangeHash64(web::Context& ctx);
// GET "/tvl/v2/fs/object/md5sum?ufi".
void GetObjectMD5Sum(web::Context& ctx);

// What gives the level hash of a file: a stored value of its node row, or a fresh one
// that it stores. The default answers the value of the detail record when it has one,
// else computes it.
using HashUpdater = std::function<Result<std::string>(const osentity::UserGroupNamespace& ugn, const ufi::UFI& u,
                                                      const osentity::TarveFileDetailInfoV2& detail,
                                                      const std::string& level)>;
void SetHashUpdater(HashUpdater h);

}  // namespace tvl::stratafs::sfsapi
