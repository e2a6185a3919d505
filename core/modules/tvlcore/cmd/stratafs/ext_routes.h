// Extension info: named text attributes of files, kept in the key-value store of the
// caller's space under (storage uuid, field name, file path). They stay under the old
// path when a file is renamed, moved or removed.
#pragma once

#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

// POST "/tvl/v2/fs/common/ext?ufi&field&value": the file must exist.
void PutInfoCommon(web::Context& ctx);
// GET "/tvl/v2/fs/common/ext?ufi&field": the text, or null.
void GetInfoCommon(web::Context& ctx);
// POST "/tvl/v2/fs/common/ext/clear?ufi&field": "数据不存在" when there is none.
void ClearInfoCommon(web::Context& ctx);
// GET "/tvl/v2/fs/common/ext/all/by/field?ufi&field": [{key, value}] of every file of
// the storage with the field, or null.
void GetInfoCommonAllByField(web::Context& ctx);

}  // namespace tvl::stratafs::sfsapi
