// Container, image, network, registry, compose-project and featured-image records of
// the container service. Times are ms since the epoch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"

namespace tvl::osconst {
using ContainerRunMode = int64_t;
using ContainerStatus = std::string;
using ComposeStatus = int64_t;
using ProjectType = std::string;
using FeaturedImageStatus = int64_t;
}  // namespace tvl::osconst

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// The comment of the JSON column that stores a featured image's intents.
inline constexpr std::string_view kFeaturedImageIntentsComment = "服务意图";

// Like the records below, a plain struct whose static JsonFields pairs JSON keys with member
// pointers; from_json and to_json work from that table, so a member left out of it has no place in
// the JSON. nlohmann finds the two functions by argument-dependent lookup through the
// using-declarations at the top of this namespace. The quoted keys are the wire format; the C++
// names are free to change.
struct Mount {
  std::string Source;
  std::string Destination;
  // The return type is deduced, so the body has to stay in the header where code that walks the
  // tuple can see it. The using-directive sits inside the function so that short names such as F
  // and O do not leak into files that include this header.
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("source", &Mount::Source), F("destination", &Mount::Destination));
  }
};

struct PortMapping {
  std::string HostIP;
  // Signed 32-bit, although TCP and UDP ports end at 65535: -1 or 70000 fits the type. The record
  // does not narrow the range, so the code that uses a port has to.
  int32_t HostPort = 0;
  int32_t ContainerPort = 0;
  std::string Protocol;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PortMapping;
    return std::make_tuple(F("hostIP", &T::HostIP), F("hostPort", &T::HostPort), F("containerPort", &T::ContainerPort),
                           F("protocol", &T::Protocol));
  }
};

// The settings of one container. CreateContainerParams and FeaturedImageInfo both carry this
// record under the key "containerParams", so a field added here shows up in the two of them.
struct ContainerParams {
  std::string Name;
  // Name and tag are kept apart, as in Image and ImageParams. The usual reference joins them with
  // a colon: "web" and "1.2" give "web:1.2".
  std::string ImageName;
  std::string TagName;
  std::vector<Mount> Mounts;
  std::string Network;
  std::vector<PortMapping> Ports;
  // Text, unlike MemoryLimit, so a fraction such as "1.5" keeps its written form; it has to be
  // parsed before arithmetic.
  std::string Cpus;
  // Unsigned, so -1 cannot serve as a mark for "no limit": it would wrap to 18446744073709551615.
  // A record that nobody filled holds 0.
  uint64_t MemoryLimit = 0;
  std::vector<std::string> Envs;
  std::vector<std::string> Caps;
  std::vector<std::string> Devices;
  std::vector<std::string> Entrypoints;
  std::vector<std::string> Commands;
  std::vector<std::string> SecurityOpts;
  std::string User;
  // A plain int, while osconst::ContainerRunMode is an alias of int64_t, so a value taken from
  // that type is narrowed here.
  int RunMode = 0;
  bool Rm = false;
  std::string RestartPolicy;
  // False by default: a record built in code asks for creation without a start unless the caller
  // sets this.
  bool StartAfterCreate = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ContainerParams;
    return std::make_tuple(F("name", &T::Name), F("imageName", &T::ImageName), F("tagName", &T::TagName),
                           F("mounts", &T::Mounts), F("network", &T::Network), F("ports", &T::Ports),
                           F("cpus", &T::Cpus), F("memoryLimit", &T::MemoryLimit), F("envs", &T::Envs),
                           F("caps", &T::Caps), F("devices", &T::Devices), F("entrypoints", &T::Entrypoints),
                           F("commands", &T::Commands), F("securityOpts", &T::SecurityOpts), F("user", &T::User),
                           F("runMode", &T::RunMode), F("rm", &T::Rm), F("restartPolicy", &T::RestartPolicy),
                           F("startAfterCreate", &T::StartAfterCreate));
  }
};

// Keeps the caller's own data beside the container settings, not among them. The settings
// therefore sit one level down in the JSON: {"containerParams": {"name": ...}, "customData": ...}.
struct CreateContainerParams {
  ContainerParams Params;
  nlohmann::json CustomData;  // null when absent
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = CreateContainerParams;
    return std::make_tuple(F("containerParams", &T::Params), F("customData", &T::CustomData));
  }
};

// One sample of resource figures. ContainerInfo holds it as an optional, which keeps "no sample"
// apart from a sample of zeros.
struct ContainerMetrics {
  double CpuPercentage = 0;
  uint64_t Memory = 0;
  uint64_t MemoryLimit = 0;
  // Stored beside Memory and MemoryLimit, not computed here. Whoever fills the record keeps the
  // three in step and handles a limit of 0 before dividing; 256 used of a limit of 1024 is 25
  // percent.
  double MemoryPercentage = 0;
  uint64_t NetworkRx = 0;
  uint64_t NetworkTx = 0;
  // The speeds and totals are unsigned. Code that takes a rate from two totals must check their
  // order first: after a counter restart, 100 - 500 wraps to a huge number and does not go below
  // zero.
  uint64_t RxSpeed = 0;
  uint64_t TxSpeed = 0;
  uint64_t BlockRead = 0;
  uint64_t BlockWrite = 0;
  uint64_t PidsCurrent = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ContainerMetrics;
    return std::make_tuple(F("cpuPercentage", &T::CpuPercentage), F("memory", &T::Memory),
                           F("memoryLimit", &T::MemoryLimit), F("memoryPercentage", &T::MemoryPercentage),
                           F("networkRx", &T::NetworkRx), F("networkTx", &T::NetworkTx), F("rxSpeed", &T::RxSpeed),
                           F("txSpeed", &T::TxSpeed), F("blockRead", &T::BlockRead), F("blockWrite", &T::BlockWrite),
                           F("pidsCurrent", &T::PidsCurrent));
  }
};

struct ContainerInfo {
  std::string ID;
  std::string Name;
  std::string ImageName;
  std::string Status;
  // An optional around a vector keeps two cases apart: no list at all, and a list without entries.
  // Ports and Mounts work the same way, so test them before dereferencing.
  std::optional<std::vector<std::string>> Networks;
  std::optional<std::vector<PortMapping>> Ports;
  std::optional<std::vector<Mount>> Mounts;
  // A default-constructed nlohmann::json is null, so a container without custom data holds null
  // here, not an empty object.
  nlohmann::json CustomData;
  std::optional<ContainerMetrics> Metrics;
  // Message and ComposeProject are entered in the table with O, their neighbours with F. Keep that
  // distinction when editing the table.
  std::string Message;
  std::string ComposeProject;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ContainerInfo;
    return std::make_tuple(F("id", &T::ID), F("name", &T::Name), F("imageName", &T::ImageName),
                           F("status", &T::Status), F("networks", &T::Networks), F("ports", &T::Ports),
                           F("mounts", &T::Mounts), F("customData", &T::CustomData), F("metrics", &T::Metrics),
                           O("message", &T::Message), O("composeProject", &T::ComposeProject),
                           F("createdAt", &T::CreatedAt), F("updatedAt", &T::UpdatedAt));
  }
};

struct Image {
  std::string ImageName;
  std::string TagName;
  // A signed integer, unlike FeaturedImageMeta::Size, which is text for display and cannot be
  // compared with this one directly.
  int64_t Size = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = Image;
    return std::make_tuple(F("imageName", &T::ImageName),
                           F("tagName", &T::TagName),
                           F("size", &T::Size),
                           F("createdAt", &T::CreatedAt),
                           F("updatedAt", &T::UpdatedAt));
  }
};

struct ImageParams {
  std::string ImageName;
  std::string TagName;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ImageParams;
    return std::make_tuple(F("imageName", &T::ImageName),
                           F("tagName", &T::TagName));
  }
};

// Optional parts are empty strings, not std::optional, so "absent" and "empty" are one case here.
// Test for empty before parsing a subnet, gateway or range.
struct NetworkParams {
  std::string Name;
  std::string Driver;  // "" means "bridge"
  std::string Subnet;  // CIDR, optional
  // A gateway and an address range have to lie inside the subnet for the network to work. The
  // record keeps three separate texts and does not compare them.
  std::string Gateway;  // address, optional
  std::string IPRange;  // CIDR, optional
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = NetworkParams;
    return std::make_tuple(F("name", &T::Name), F("driver", &T::Driver), F("subnet", &T::Subnet),
                           F("gateway", &T::Gateway), F("ipRange", &T::IPRange));
  }
};

// One container network: the configurations of its plugins by role (JSON null when
// the network has no such plugin).
struct NetworkInfo {
  std::string Name;
  // These four start as JSON null, so a role that nobody fills already reads as "no such plugin".
  // A network with just a bridge and port mapping has objects in DriverConfig and PortMapConfig
  // and null in the other two.
  nlohmann::json DriverConfig;    // "bridge", "macvlan", "ipvlan" or "nat"
  nlohmann::json PortMapConfig;   // "portmap"
  nlohmann::json FirewallConfig;  // "firewall"
  nlohmann::json TuningConfig;    // "tuning"
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = NetworkInfo;
    return std::make_tuple(O("name", &T::Name), F("driverConfig", &T::DriverConfig),
                           F("portMapConfig", &T::PortMapConfig), F("firewallConfig", &T::FirewallConfig),
                           F("tuningConfig", &T::TuningConfig));
  }
};

// One mirror of a registry host. The vector in RegistryConfig keeps the order of the mirrors, and
// that order matters: containerd tries hosts in the order they are listed.
struct RegistryMirror {
  std::string URL;
  // What the mirror may be used for; containerd knows "pull", "resolve" and "push".
  std::vector<std::string> Capabilities;
  // A map holds one value per header name and iterates in name order, so the order in which
  // headers were given is lost.
  std::map<std::string, std::string> Header;
  // False by default, which leaves the check of the mirror's TLS certificate on.
  bool SkipVerify = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RegistryMirror;
    return std::make_tuple(F("url", &T::URL), F("capabilities", &T::Capabilities), F("header", &T::Header),
                           F("skipVerify", &T::SkipVerify));
  }
};

// The pull configuration of one registry host (a folder of its own under
// "/etc/containerd/certs.d").
struct RegistryConfig {
  std::string Host;
  bool IsDefault = false;  // the system's built-in configuration applies
  // In containerd's host configuration this is the upstream registry, tried after the mirrors.
  std::string Server;
  std::vector<RegistryMirror> Mirrors;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RegistryConfig;
    return std::make_tuple(F("host", &T::Host), F("isDefault", &T::IsDefault), F("server", &T::Server),
                           F("mirrors", &T::Mirrors));
  }
};

struct ComposeParam {
  std::string ProjectName;
  std::string UFI;         // the project folder
  std::string ConfigUFI;   // an existing compose file to copy (wins over the content)
  // The compose text itself, which counts when ConfigUFI is empty.
  std::string ConfigContent;
  nlohmann::json CustomData;
  bool StartAfterCreate = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ComposeParam;
    return std::make_tuple(F("projectName", &T::ProjectName), F("ufi", &T::UFI), O("configUFI", &T::ConfigUFI),
                           O("configContent", &T::ConfigContent), F("customData", &T::CustomData),
                           F("startAfterCreate", &T::StartAfterCreate));
  }
};

struct ComposeInfo {
  // A 64-bit number in the JSON. A JavaScript client reads it exactly up to 9007199254740991 and
  // rounds beyond that.
  uint64_t ProjectId = 0;
  std::string ProjectName;
  int Status = 0;
  std::string UFI;
  // Both counts and Status are stored separately and nothing here ties them together; the filler
  // must keep RunningContainers within TotalContainers, as in 2 running of 3.
  int TotalContainers = 0;
  int RunningContainers = 0;
  std::string ErrMsg;
  nlohmann::json CustomData;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ComposeInfo;
    return std::make_tuple(F("projectId", &T::ProjectId), F("projectName", &T::ProjectName),
                           F("status", &T::Status), F("ufi", &T::UFI), F("totalContainers", &T::TotalContainers),
                           F("runningContainers", &T::RunningContainers), F("errMsg", &T::ErrMsg),
                           F("customData", &T::CustomData), F("createdAt", &T::CreatedAt),
                           F("updatedAt", &T::UpdatedAt));
  }
};

struct FeaturedImageMeta {
  std::vector<std::string> Screenshots;
  std::string Developer;
  std::string Homepage;
  std::string Usage;
  std::string Size;
  std::string Version;
  std::vector<std::string> Categories;
  int64_t Downloads = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FeaturedImageMeta;
    return std::make_tuple(F("screenshots", &T::Screenshots),
                           F("developer", &T::Developer),
                           F("homepage", &T::Homepage),
                           F("usage", &T::Usage),
                           F("size", &T::Size),
                           F("version", &T::Version),
                           F("categories", &T::Categories),
                           F("downloads", &T::Downloads));
  }
};

struct FeaturedImageEntry {
  std::string Title;
  std::string Subtitle;
  std::string Logo;
  std::string Type;
  // Port, HTTPS and PathAndQuery are parts of a web address, not a full URL: port 8080, HTTPS
  // false and "/ui?tab=1" describe plain HTTP on port 8080 at that path and query.
  int32_t Port = 0;
  bool HTTPS = false;
  std::string PathAndQuery;
  std::string Shell;
  std::string Cmd;
  std::string Link;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FeaturedImageEntry;
    return std::make_tuple(F("title", &T::Title),
                           F("subtitle", &T::Subtitle),
                           F("logo", &T::Logo),
                           F("type", &T::Type),
                           F("port", &T::Port),
                           F("https", &T::HTTPS),
                           F("pathAndQuery", &T::PathAndQuery),
                           F("shell", &T::Shell),
                           F("cmd", &T::Cmd),
                           F("link", &T::Link));
  }
};

struct FeaturedImageIntent {
  std::string Title;
  std::string Action;
  // MimeTypes and Extensions are independent lists. They may differ in length, so do not pair them
  // by index.
  std::vector<std::string> MimeTypes;
  std::vector<std::string> Extensions;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FeaturedImageIntent;
    return std::make_tuple(F("title", &T::Title),
                           F("action", &T::Action),
                           F("mimeTypes", &T::MimeTypes),
                           F("extensions", &T::Extensions));
  }
};

// A ready-made app of the registry's catalogue; its status has no JSON name of its own.
struct FeaturedImageInfo {
  int64_t ID = 0;
  std::string Language;
  std::string Name;
  osconst::ProjectType ProjectType;
  std::string ProjectName;
  std::string Description;
  std::string Logo;
  std::optional<FeaturedImageMeta> Meta;
  std::vector<FeaturedImageEntry> Entries;
  std::vector<FeaturedImageIntent> Intents;
  // A member called ContainerParams would hide the type of that name inside this struct; the JSON
  // key is still "containerParams". Unset means that the entry carries no container settings,
  // whereas ComposeYaml shows the same by being empty.
  std::optional<ContainerParams> ContainerParamsInfo;
  std::string ComposeYaml;
  // The key in the table is "Status" with a capital S, unlike the other keys of this record. JSON
  // keys are case-sensitive, so "status" would be a different key.
  osconst::FeaturedImageStatus Status = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FeaturedImageInfo;
    return std::make_tuple(F("id", &T::ID),
                           F("language", &T::Language),
                           F("name", &T::Name),
                           F("projectType", &T::ProjectType),
                           F("projectName", &T::ProjectName),
                           F("description", &T::Description),
                           F("logo", &T::Logo),
                           F("meta", &T::Meta),
                           F("entries", &T::Entries),
                           F("intents", &T::Intents),
                           F("containerParams", &T::ContainerParamsInfo),
                           F("composeYaml", &T::ComposeYaml),
                           F("Status", &T::Status));
  }
};

}  // namespace tvl::osentity
