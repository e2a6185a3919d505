// A small ONVIF client: the device service's media address (GetCapabilities), the media
// profiles (GetProfiles) and their stream addresses (GetStreamUri), as SOAP 1.2 over
// plain HTTP, each call signed with a WS-Security user-name token (password digest over
// nonce, creation time and password) when a user name is given.
//
//   auto dev = onvif::Device::Connect("192.168.77.20:8080", "admin", "secret");
//   auto profiles = dev->GetProfiles();
//   auto uri = dev->GetStreamUri((*profiles)[0].token);
//
// Every host the client talks to (the device's and the media address it names) is
// resolved once and checked by the address policy before anything is sent to it; the
// connection then goes to exactly the address checked. Answers are read up to
// kMaxAnswer bytes and within the time limits of Options. A Device is used by one
// thread at a time; credentials are kept in memory only and never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::curlhttp {
class Client;
}
namespace pugi {
class xml_document;
class xml_node;
}

namespace tvl::core::onvif {

inline constexpr std::string_view kDeviceServicePath = "/onvif/device_service";
inline constexpr size_t kMaxAnswer = 1u << 20;

// Whether an address (numeric text) may be reached. The default refuses the appliance's
// own addresses (loopback, link-local, the any-address, its interfaces') and, in a sandbox
// root outside the appliance's network namespace, every address.
using AddressPolicy = std::function<bool(const std::string& ip)>;
bool RemoteOnly(const std::string& ip);

struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};
  AddressPolicy allow = RemoteOnly;
};

struct Profile {
  std::string token;
  std::string name;
};

// The password digest of a user-name token: Base64(SHA-1(nonce + created + password)),
// `nonce` as raw bytes.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password);

class Device {
 public:
  // `url` is the device's host and port ("host", "host:port", "[v6]:port"; an "http://"
  // in front and any path after are ignored): the device service is asked there at
  // kDeviceServicePath for its media address. Errors: an address that does not parse,
  // does not resolve or is refused by the policy, no answer, a fault, no media address.
  static Result<std::unique_ptr<Device>> Connect(std::string_view url, std::string username, std::string password,
                                                 Options opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The media profiles in the device's order. Errors: no answer, a fault (wrong
  // credentials among them), an answer that is no SOAP envelope.
  Result<std::vector<Profile>> GetProfiles();
  // The stream address of a profile for the given stream type and transport ("" when
  // the device names none). Errors as GetProfiles.
  Result<std::string> GetStreamUri(const std::string& profile_token, std::string_view stream = "RTP-Unicast",
                                   std::string_view protocol = "RTSP");

  const std::string& MediaAddress() const { return media_url_; }

 private:
  Device() = default;
  // Sends one call to `url` with the request element that `fill` writes into the Body;
  // the answer's document once it holds a Body without a fault.
  Result<std::unique_ptr<pugi::xml_document>> Call(const std::string& url, std::string_view action,
                                                   const std::function<void(pugi::xml_node&)>& fill);

  std::string username_;
  std::string password_;
  Options opts_;
  std::string media_url_;
  std::unique_ptr<curlhttp::Client> http_;
};

// The URL of a service address with its host replaced by the one checked numeric
// address it resolves to: `address` is "http://host[:port][/path]". Errors: another
// scheme, no host, no resolution, a refused address.
Result<std::string> PinnedURL(std::string_view address, const AddressPolicy& allow);

}  // namespace tvl::core::onvif
