// The local desktop's files: the compositor configuration and the connected displays.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::osservice {

inline constexpr std::string_view kWestonIni = "/root/.config/weston.ini";
inline constexpr std::string_view kOemBackground = "/oem/manufacturer-desktop.png";
inline constexpr std::string_view kSystemBackground = "/root/.config/tarvelle1920x1080.png";
inline constexpr std::string_view kAnnotatedBackground = "/tmp/backdrop_image.jpg";
inline constexpr std::string_view kDrmDir = "/sys/class/drm";

// The connectors under `drm_dir` (a host path) whose name has a "-", is none of the
// Writeback, Virtual, VGA or LVDS kinds, and whose "status" reads "connected". An
// unreadable folder gives an empty set (logged).
std::set<std::string> ConnectedDisplays(const std::string& drm_dir);

// The text of weston.ini: core, libinput and shell sections, then one output section
// per display, each section followed by an empty line.
std::string WestonIni(const std::string& background, const std::set<std::string>& displays);

// Writes `text` to `path` (a host path) through a temporary file and a rename, with
// `mode`; the folder is made 0755 when missing. The path's own link is replaced,
// never followed.
Status WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode);

// The compositor's arguments with `ini` (a host path).
std::vector<std::string> WestonArgs(const std::string& ini);

}  // namespace tvl::osservice
