// JSON text for files that must come out byte for byte the same: members in the
// record's own order, one member or element a line, indented by a given number of
// blanks per level, ": " between key and value, "{}" and "[]" when empty, no final
// newline, and "<", ">", "&" written as \u003c, \u003e, \u0026. Pure; thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tvl::sutils {

std::string EncodeIndentedJSON(const nlohmann::ordered_json& value, int indent);

}  // namespace tvl::sutils
