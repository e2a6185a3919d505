// Device probes of the update tool: the disk listing and the wired IPv4 addresses.
// Blocking; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/osentity/disk.h"
#include "common/osentity/network.h"
#include "common/tvlerrors/error.h"

namespace tvl::kup::osutils {

// The columns the disk listing asks `lsblk` for.
inline constexpr const char* kLsblkColumns =
    "NAME,HCTL,TYPE,VENDOR,MODEL,REV,TRAN,SIZE,MOUNTPOINT,LABEL,UUID,FSTYPE,FSVER,FSSIZE,FSUSED,FSUSE%,FSAVAIL";

// `lsblk -J -b -o <columns>` decoded (sizes in bytes: without "-b" lsblk prints them
// as "29.1G" texts, which the record's byte counts cannot hold). Error when the run fails, when anything was written
// to standard error (a warning too), or when the output does not decode.
Result<osentity::LsblkInfo> ListDisks();

// One record per interface that is not loopback and whose name begins with "eth" or
// "en", in the system's order, that has at least one IPv4 address (looked up through
// netlink): name, and of the last address its dotted IP, its mask as 8 lower-case hex
// digits ("<nil>" without one) and its broadcast ("<nil>" without one). The other keys
// stay empty. An unreadable interface list gives an empty result.
std::vector<osentity::EthernetDeviceInfo> WiredAddresses();

}  // namespace tvl::kup::osutils
