// The video route that the core answers itself: the transcoded file that the OS
// service names for the caller's query, sent from the appliance's file system.
#pragma once

#include "common/web/context.h"

namespace tvl::core::codec {

// GET /tvl/fs/vod/trans/file ("ufi", "videoStream", "videoLevel"): the file as an
// attachment named by its last path element; "A00500" with the OS service's msg when
// it refuses. The OS call ends when the caller goes away.
void GetTranscodingFile(web::Context& ctx);

}  // namespace tvl::core::codec
