// The appliance's host name (system host name through nmcli and the hosts file, kept
// in the settings) and its display name.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/product/board_config.h"
#include "common/sutils/escape.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice {

// A leading "-" is refused because nmcli would read the name as an option. Blanks and line breaks
// fail the character test, so the name stays one word on its line of the hosts file.
bool ValidHostname(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

std::string DeviceNameTXT(std::string_view name) {
  // The limit counts the key as well: "deviceName=" takes 11 bytes and the value gets the rest.
  const size_t room = kTXTEntryMax - std::string_view("deviceName=").size();
  const std::string v = sutils::FormEscape(name);
  // cut before the first escaped character ("%XX" or one byte) that would not fit
  size_t end = 0;
  // With two bytes of room left, "%E4" is dropped whole, since part of an escape could not be
  // decoded, while a plain letter would still fit.
  while (end < v.size()) {
    size_t n = v[end] == '%' ? 3 : 1;
    if (end + n > room) break;
    end += n;
  }
  return v.substr(0, end);
}

namespace {

// A missing service, a failed read, an absent value and a value that is no string all give "",
// which the callers take as not set.
std::string SettingText(SettingService* s, std::string_view key) {
  if (!s) return "";
  auto v = s->GetSetting(std::string(kMDNSGroup), std::string(key));
  if (!v || !*v || !(*v)->is_string()) return "";
  return (*v)->get<std::string>();
}

}  // namespace

// An id ending in "9f3a" and a board named "Box Pro" give "BoxPro-9F3A"; the blank goes because
// ValidHostname would refuse it. Without a board name the four characters stand alone.
std::string NetworkHandler::defaultHostname() {
  std::string id = deps_.uuid ? deps_.uuid() : "";
  id = id.size() > 4 ? id.substr(id.size() - 4) : id;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  Result<std::string> board = deps_.board_name ? deps_.board_name() : [] () -> Result<std::string> {
    auto cfg = product::LoadConfig();
    if (!cfg) return Err(cfg.error());
    return (*cfg)->Name;
  }();
  if (!board || board->empty()) return id;
  std::string name;
  for (char c : *board) {
    if (!std::isspace(static_cast<unsigned char>(c))) name += c;
  }
  return name + "-" + id;
}

Status NetworkHandler::SetHostname(const std::string& given) {
  std::string name = given.empty() ? defaultHostname() : given;
  // the name reaches nmcli and a line of the hosts file
  if (!ValidHostname(name)) return Err(fmt::format("invalid host name \"{}\"", name));
  // The system name is changed first and saved only if that worked, so a refused name does not
  // become the one GetHostname prefers.
  auto set = deps_.set_system_hostname ? deps_.set_system_hostname(name) : osutils::SetHostname(name);
  if (!set) return set;
  if (!SettingService) return Err("no settings service");
  return SettingService->SetSetting(std::string(kMDNSGroup), std::string(kCustomHostname), name);
}

std::string NetworkHandler::GetHostname() {
  if (auto v = SettingText(SettingService.get(), kCustomHostname); !v.empty()) return v;
  auto sys = deps_.system_hostname ? deps_.system_hostname() : osutils::GetHostname();
  return sys ? *sys : "";
}

// Saving an empty name undoes the choice: GetDeviceName then falls back to the host name. The
// announced record takes up a new name only when it is next built.
Status NetworkHandler::SetDeviceName(const std::string& name) {
  if (!SettingService) return Err("no settings service");
  return SettingService->SetSetting(std::string(kMDNSGroup), std::string(kCustomDeviceName), name);
}

std::string NetworkHandler::GetDeviceName() {
  if (auto v = SettingText(SettingService.get(), kCustomDeviceName); !v.empty()) return v;
  return GetHostname();
}

}  // namespace tvl::osservice
