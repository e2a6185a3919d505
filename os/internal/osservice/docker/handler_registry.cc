// Registry hosts and mirrors: one folder per registry host under
// "/etc/containerd/certs.d" holding containerd's "hosts.toml" (read at every pull) and,
// for the system's built-in configuration, an empty "default.flag".
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <toml++/toml.h>

#include "common/log/log.h"
#include "common/osentity/registry.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice::docker {

namespace {

namespace fs = std::filesystem;

// A TOML basic string with its escapes.
std::string Quote(const std::string& s) {
  std::ostringstream os;
  const toml::value<std::string> v(s);
  // Used for keys as well as values. The flag leaves non-ASCII characters as they are instead of
  // turning them into escapes.
  os << toml::toml_formatter(v, toml::format_flags::allow_unicode_strings);
  return os.str();
}

// A variable that is set but empty counts as unset and gives the fallback. The name is copied into
// a string because getenv needs a terminated one.
std::string Env(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  return v && *v ? std::string(v) : std::string(fallback);
}

// Joins the host in without checking it; SetRegistryConfig and DeleteRegistryConfig call
// CheckRegistryHost first.
std::string HostDir(const std::string& host) { return sutils::RootPath(std::string(kRegistryHostsDir) + "/" + host); }

}  // namespace

Status CheckRegistryHost(const std::string& host) {
  if (host.empty() || host == "." || host == ".." || host.find('/') != std::string::npos ||
      host.find('\0') != std::string::npos) {
    return Err(fmt::format("invalid registry host: {:?}", host));
  }
  return Ok();
}

std::string EncodeHostsToml(const RegistryConfig& c) {
  // a later mirror of the same URL replaces an earlier one; the map orders by bytes
  std::map<std::string, const RegistryMirror*> mirrors;
  // The map stores pointers into c.Mirrors, which stay valid because `c` outlives the function's
  // use of them.
  for (const auto& m : c.Mirrors) mirrors[m.URL] = &m;
  std::string out;
  if (!c.Server.empty()) out += "server = " + Quote(c.Server) + "\n";
  // With no mirrors the result is the "server" line alone, or an empty text when there is no
  // server either.
  if (mirrors.empty()) return out;
  if (!out.empty()) out += "\n";
  out += "[host]\n";
  for (const auto& [url, m] : mirrors) {
    const std::string key = "host." + Quote(url);
    out += "\n  [" + key + "]\n";
    std::vector<std::string> caps = m->Capabilities;
    // An empty list is written out as both capabilities, so decoding the text gives a filled list
    // where the input had none.
    if (caps.empty()) caps = {"pull", "resolve"};
    out += "    capabilities = [";
    for (size_t i = 0; i < caps.size(); ++i) out += (i ? ", " : "") + Quote(caps[i]);
    out += "]\n";
    out += fmt::format("    skip_verify = {}\n", m->SkipVerify);
    out += "    override_path = false\n";
    if (!m->Header.empty()) {
      // The header table extends the mirror's own key, so it must follow that mirror's plain
      // values; anything written after it would belong to the header table.
      out += "\n    [" + key + ".header]\n";
      for (const auto& [name, value] : m->Header) out += "      " + Quote(name) + " = " + Quote(value) + "\n";
    }
  }
  return out;
}

// Reads back the parts of "hosts.toml" that RegistryConfig holds; other keys, such as
// "override_path", are dropped. Values of an unexpected type are skipped, and only a syntax error
// fails the call. Host and IsDefault are not in the text, so the caller sets them.
Result<RegistryConfig> DecodeHostsToml(const std::string& text) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Err(std::string(e.description()));
  }
  RegistryConfig c;
  if (auto s = t["server"].value<std::string>()) c.Server = *s;
  if (auto* hosts = t["host"].as_table()) {
    // A toml++ table iterates by sorted key, so mirrors come out in URL order rather than in the
    // order of the file.
    for (const auto& [url, node] : *hosts) {
      const auto* h = node.as_table();
      if (!h) continue;
      RegistryMirror m;
      m.URL = std::string(url.str());
      if (auto* caps = (*h)["capabilities"].as_array()) {
        for (const auto& cap : *caps) {
          if (auto v = cap.value<std::string>()) m.Capabilities.push_back(*v);
        }
      }
      if (auto* hdr = (*h)["header"].as_table()) {
        for (const auto& [name, v] : *hdr) {
          if (auto s = v.value<std::string>()) {
            m.Header[std::string(name.str())] = *s;
          } else if (auto* arr = v.as_array(); arr && !arr->empty()) {
            // A header may be given as a list of values; the first one is kept, and only if it is
            // a string.
            if (auto first = (*arr)[0].value<std::string>()) m.Header[std::string(name.str())] = *first;
          }
        }
      }
      m.SkipVerify = (*h)["skip_verify"].value_or(false);
      c.Mirrors.push_back(std::move(m));
    }
  }
  return c;
}

std::optional<RegistryConfig> ContainerdHandler::genDefaultRegistryHosts(const std::string& host) {
  // There is a built-in configuration only for this one host in this one region; for the rest
  // nullopt tells SetRegistryConfig that there is nothing to write.
  if (host != kDockerHubHost || osentity::GetRegistry().Region.Name != osconst::kRegionCN) return std::nullopt;
  RegistryConfig c{.Host = host, .IsDefault = true, .Server = Env(kHubServerEnv, kDefaultHubServer)};
  // the makers' mirror answers only with the installation's access token
  if (const std::string token = Env(kMirrorTokenEnv, ""); !token.empty()) {
    c.Mirrors.push_back(RegistryMirror{.URL = Env(kMakersMirrorEnv, kDefaultMakersMirror),
                                       .Capabilities = {"pull", "resolve"},
                                       .Header = {{std::string(kMirrorTokenHeader), token}}});
  } else {
    TVL_LOGW("{} is not set: the makers' registry mirror is left out", kMirrorTokenEnv);
  }
  c.Mirrors.push_back(RegistryMirror{.URL = Env(kPublicMirrorEnv, kDefaultPublicMirror),
                                     .Capabilities = {"pull", "resolve"},
                                     .Header = {}});
  return c;
}

Status ContainerdHandler::SetRegistryConfig(const RegistryConfig& in) {
  if (auto st = CheckRegistryHost(in.Host); !st) return st;
  RegistryConfig c = in;
  if (c.IsDefault) {
    auto def = genDefaultRegistryHosts(c.Host);
    // Asking for the default where none is built in means having no configuration at all, so the
    // host's folder is removed.
    if (!def) return DeleteRegistryConfig(c.Host);
    // From here the caller's server and mirrors are ignored and the generated ones are written.
    c = *def;
  }
  const std::string dir = HostDir(c.Host);
  osutils::EnsureDirExist(dir, 0755);
  bool secret = false;
  // One mirror with headers is enough to restrict the whole file, since all mirrors share it.
  for (const auto& m : c.Mirrors) secret = secret || !m.Header.empty();
  // request headers carry credentials (the makers' mirror token): only root reads them
  if (auto st = sutils::WriteFileAtomic(dir + "/" + std::string(kHostsToml), EncodeHostsToml(c), secret ? 0600 : 0664);
      !st) {
    return st;
  }
  const std::string flag = dir + "/" + std::string(kDefaultFlag);
  if (c.IsDefault) {
    (void)sutils::WriteFileAtomic(flag, "", 0664);
  } else {
    std::error_code ec;
    // A flag left from an earlier default would make GetRegistryConfig report this host as default
    // and skip its "hosts.toml". A flag that does not exist is no error here.
    fs::remove(flag, ec);
  }
  return Ok();
}

Status ContainerdHandler::DeleteRegistryConfig(const std::string& host) {
  if (auto st = CheckRegistryHost(host); !st) return st;
  std::error_code ec;
  // Removes "hosts.toml" and the flag along with the folder. A folder that does not exist removes
  // nothing and sets no error, so a repeated delete succeeds.
  fs::remove_all(HostDir(host), ec);
  if (ec) return Err(fmt::format("remove {}: {}", HostDir(host), ec.message()));
  return Ok();
}

std::vector<RegistryConfig> ContainerdHandler::GetRegistryConfig() {
  const std::string dir = sutils::RootPath(kRegistryHostsDir);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A folder that cannot be read, including one that does not exist yet, gives an empty list
  // rather than an error.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  std::vector<RegistryConfig> out;
  for (const auto& name : names) {
    RegistryConfig& c = out.emplace_back();
    const std::string d = dir + "/" + name;
    auto text = sutils::ReadFile(d + "/" + std::string(kHostsToml));
    if (!text) continue;
    // The flag decides before any decoding: a default entry carries the host and IsDefault only,
    // without server or mirrors.
    if (fs::is_regular_file(d + "/" + std::string(kDefaultFlag), ec)) {
      c.Host = name;
      c.IsDefault = true;
      continue;
    }
    auto decoded = DecodeHostsToml(*text);
    if (!decoded) continue;
    c = std::move(*decoded);
    // The folder name is the source of the host, as the decoded text has no such field; it has to
    // be set after the assignment above, which replaces the whole entry.
    c.Host = name;
    c.IsDefault = false;
  }
  return out;
}

}  // namespace tvl::osservice::docker
