/*
 * Turns the kernel's mount table into source, target and type records. ReadMountTable loads the
 * whole text and hands it to ParseMountInfo, which splits lines into fields before it decodes
 * escapes, since a decoded blank would cut a path in two. HasMountPoint searches such a list, so
 * its answer is as old as the read behind it.
 */
#include "os/internal/osservice/disk/mountinfo.h"

#include <fstream>
#include <sstream>

#include "common/sutils/root.h"

namespace tvl::osservice::disk {
namespace {

// A backslash without three octal digits after it is copied as it stands. "\040" gives 0*64 + 4*8
// + 0 = 32, a blank.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto f = Fields(line);
    // id parent major:minor root mount-point options [optional...] - fstype source super
    if (f.size() < 10) continue;
    // Zero or more optional fields follow the six fixed ones, so the search for "-" starts at
    // index 6. With none, the type is f[7] and the source f[8].
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) continue;
    out.push_back({Unescape(f[sep + 2]), Unescape(f[4]), std::string(f[sep + 1])});
  }
  return out;
}

std::vector<MountEntry> ReadMountTable() {
  std::ifstream in(sutils::RootPath(kMountInfoPath));
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMountInfo(ss.str());
}

bool HasMountPoint(const std::vector<MountEntry>& table, std::string_view dir) {
  for (const auto& m : table) {
    if (m.target == dir) return true;
  }
  return false;
}

}  // namespace tvl::osservice::disk
