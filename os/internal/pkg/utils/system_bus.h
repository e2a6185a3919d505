// The appliance's system bus as the client libraries find it (avahi's reads only the
// environment).
#pragma once

#include <string_view>

namespace tvl::osutils {

// The system bus socket (appliance path) that avahi-daemon and its clients use.
inline constexpr std::string_view kSystemBusSocket = "/run/dbus/system_bus_socket";

// Sets DBUS_SYSTEM_BUS_ADDRESS to kSystemBusSocket under the root, unless the
// environment names a bus already; later calls do nothing. A program calls it on its
// main thread before its threads start, since a new variable may move the environment
// array under a thread that copies it.
void SetSystemBusAddressEarly();

}  // namespace tvl::osutils
