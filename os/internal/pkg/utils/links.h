// Symbolic links of appliance paths, followed under the sandbox root.
#pragma once

#include <string>

namespace tvl::osutils {

// An appliance path with every symbolic link on it followed (links are read under the
// sandbox root; absolute targets are appliance paths); parts that do not exist stay
// as they are. At most 40 links are followed. Safe on any thread.
std::string ResolveApplianceLinks(const std::string& path);

}  // namespace tvl::osutils
