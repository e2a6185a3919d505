// The update tool's log: info entries of the common log (common/log). tarveapt writes
// them as plain text lines with a "YYYY/MM/DD hh:mm:ss " prefix and no level on
// standard error (log::UseDatedPlainStderr; the service manager keeps them in the
// unit's journal). Tests may add a sink that also receives each line (without the
// prefix). Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tvl::kup::utils {

void LogLine(std::string_view text);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// Installs a sink that receives every line; an empty function removes it.
void SetLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace tvl::kup::utils
