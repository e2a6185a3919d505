// What the download routes check before the daemon is asked: that every address is a
// remote one the appliance may fetch for a user, and that folders and torrent files
// stay inside the pool root of the caller's space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/sutils/netaddr.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::downloader {

// The schemes a download may use.
bool AllowedScheme(std::string_view scheme);

// The host of a URI ("" for magnet links, which name no host); an error for a URI
// without scheme or host.
struct URIParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets and port
};
Result<URIParts> SplitURI(std::string_view uri);

// The appliance's own addresses (loopback, link-local, the any-address, its interfaces').
using sutils::IsApplianceAddress;
using sutils::LocalAddresses;

// An error when a URI may not be downloaded: a scheme other than http, https, ftp,
// sftp or magnet; a host that does not resolve; a host any of whose addresses is the
// appliance's own. Redirects and the contents of metalinks and torrents are not seen
// here.
Status CheckURI(std::string_view uri);

// Makes the folder `rel` (a cleaned relative path; "" for the root itself) below
// `root`, component by component, never following a link; an error when a component
// is a link or no folder, or "." / ".." appear.
Status MakeDirBeneath(const std::string& root, const std::string& rel);
// Reads the file `rel` below `root` without following links, at most `limit` bytes;
// errors: it cannot be opened ("open"), it is larger ("too large"), a read fails.
struct BeneathRead {
  enum Fail { kNone, kOpen, kTooLarge, kRead } fail = kNone;
  std::string data;
};
BeneathRead ReadBeneath(const std::string& root, const std::string& rel, size_t limit);

}  // namespace tvl::core::downloader
