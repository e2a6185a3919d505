// s = v in one copy into the room s already has, for text v that does not lie inside
// s (the general assign allows for that and costs more on a hot path).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace tvl::sutils {

inline void CopyInto(std::string& s, std::string_view v) {
  s.resize_and_overwrite(v.size(), [v](char* p, size_t) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return v.size();
  });
}

}  // namespace tvl::sutils
