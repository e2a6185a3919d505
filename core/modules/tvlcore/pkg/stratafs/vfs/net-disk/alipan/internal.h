// What the package's files share and nobody else uses.
#pragma once

#include <string_view>

#include "common/tvlerrors/error.h"
#include "core/internal/tarvehttp/rest.h"

namespace tvl::stratafs::alipan {

// "<what>: <status>[ <provider code>]" of an answer with an error status.
Error ProviderError(std::string_view what, const core::tarvehttp::RestReply& rep);
// The provider's answer that it knows no such item (404 with a "NotFound…" code).
bool IsNotFoundAnswer(const core::tarvehttp::RestReply& rep);

}  // namespace tvl::stratafs::alipan
