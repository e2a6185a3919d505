// Parts of URLs.
#pragma once

#include <string>
#include <string_view>

namespace tvl::sutils {

// The host part (and port, if any) of an absolute URL ("scheme://[user@]host[:port]/...");
// "" otherwise.
std::string URLHost(std::string_view url);

}  // namespace tvl::sutils
