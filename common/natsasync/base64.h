// Standard base64 with "=" fill, as the bus writes byte payloads into JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvl::natsasync {

std::string Base64Encode(std::string_view raw);
// Gives nothing for text that is not standard padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tvl::natsasync
