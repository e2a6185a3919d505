// The wrong-guess limits of share codes: the common limiter under the share package's
// name.
#pragma once

#include "common/attempts/attempts.h"

namespace tvl::stratafs::sfsshare {

using attempts::AttemptLimiter;

}  // namespace tvl::stratafs::sfsshare
