/*
 * Reads a compose file's text into a list of services with their volumes, checking the structure
 * on the way and stopping at the first error. Top-level keys are checked first, then the declared
 * volume names are collected, and then each service is read against them. Volume entries come in a
 * short string form and a long mapping form, and both end in the same record, with bind sources
 * turned into paths based on the given folder. YAML exceptions are caught at the entry point and
 * come back as ordinary errors.
 */
#include "os/internal/osservice/docker/compose_loader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <regex>
#include <set>

#include "common/sutils/path.h"

namespace tvl::osservice::docker {

namespace {

const std::set<std::string> kTopLevel = {"version", "name",    "services", "networks",
                                         "volumes", "configs", "secrets",  "include"};
const std::set<std::string> kVolumeTypes = {"bind", "volume", "tmpfs", "npipe", "cluster"};

// Decides between a path and a volume name in the short form. "./data" is a path, whereas "data/x"
// counts as a name and must then be declared as a volume.
bool IsPathSource(const std::string& s) {
  return !s.empty() && (s[0] == '/' || s[0] == '.' || s[0] == '~');
}

// The source must not be empty; both callers make sure of that. An absolute path ignores dir,
// anything else is joined to it: "./data" with dir "/srv/app" lies under /srv/app.
Result<std::string> BindSource(const std::string& src, const std::string& dir) {
  if (src.find('$') != std::string::npos) {
    return Err(fmt::format("bind source {:?}: variables are not supported in bind sources", src));
  }
  if (src[0] == '~') return Err(fmt::format("bind source {:?}: a home folder is not supported", src));
  if (src[0] == '/') return sutils::CleanPath(src);
  return sutils::JoinPath({dir, src});
}

Result<ComposeVolume> ShortVolume(const std::string& spec, const std::string& dir) {
  if (spec.empty()) return Err("empty volume");
  // "SOURCE:TARGET[:MODE]"; a bare "TARGET" is an anonymous volume
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the last character so that the final part is closed too.
  // "./data:/var/lib:ro" gives three parts, and "data:" gives "data" and an empty part, which is
  // refused below.
  for (size_t i = 0; i <= spec.size(); ++i) {
    if (i == spec.size() || spec[i] == ':') {
      parts.push_back(spec.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 3) return Err(fmt::format("invalid spec: {}: too many colons", spec));
  ComposeVolume v;
  if (parts.size() == 1) {
    // The source stays empty, which marks the volume as anonymous and exempts it from the check
    // for declared names.
    v.type = "volume";
    v.target = parts[0];
  } else {
    if (parts[0].empty() || parts[1].empty()) return Err(fmt::format("invalid spec: {}: empty section", spec));
    v.target = parts[1];
    if (IsPathSource(parts[0])) {
      v.type = "bind";
      auto src = BindSource(parts[0], dir);
      if (!src) return Err(src.error());
      v.source = *src;
    } else {
      v.type = "volume";
      v.source = parts[0];
    }
  }
  return v;
}

// The type is stated here and not derived from the source, so a bind source "data" without a
// leading dot is taken as a path relative to dir.
Result<ComposeVolume> LongVolume(const YAML::Node& n, const std::string& dir) {
  ComposeVolume v;
  if (!n["type"] || !n["type"].IsScalar()) return Err("volume type is required");
  v.type = n["type"].as<std::string>();
  if (!kVolumeTypes.contains(v.type)) return Err(fmt::format("unsupported volume type {:?}", v.type));
  // A target that is missing or not a scalar leaves the field empty; Load decides whether that is
  // allowed for the type.
  if (n["target"] && n["target"].IsScalar()) v.target = n["target"].as<std::string>();
  if (n["source"] && n["source"].IsScalar()) v.source = n["source"].as<std::string>();
  if (v.type == "bind") {
    if (v.source.empty()) return Err("bind volume without source");
    auto src = BindSource(v.source, dir);
    if (!src) return Err(src.error());
    v.source = *src;
  }
  return v;
}

Result<ComposeProject> Load(const YAML::Node& root, const std::string& dir) {
  static const std::regex kServiceName("^[a-zA-Z0-9][a-zA-Z0-9_.-]*$");
  if (!root.IsMap()) return Err("Top-level object must be a mapping");
  // Keys outside the known set pass only with the "x-" prefix. A key that cannot be read as a
  // string throws, and LoadCompose turns that into an error.
  for (const auto& kv : root) {
    const auto key = kv.first.as<std::string>();
    if (!kTopLevel.contains(key) && !key.starts_with("x-")) {
      return Err(fmt::format("(root) Additional property {} is not allowed", key));
    }
  }
  const YAML::Node services = root["services"];
  if (!services || services.IsNull()) return Err("no service defined");
  if (!services.IsMap()) return Err("services must be a mapping");
  if (services.size() == 0) return Err("no service defined");
  // Collected before any service is read, so the place of the volumes section in the file does not
  // matter. An empty section simply declares nothing.
  std::set<std::string> declared;
  if (const YAML::Node vols = root["volumes"]; vols && !vols.IsNull()) {
    if (!vols.IsMap()) return Err("volumes must be a mapping");
    for (const auto& kv : vols) declared.insert(kv.first.as<std::string>());
  }
  ComposeProject p;
  for (const auto& kv : services) {
    ComposeService s;
    s.name = kv.first.as<std::string>();
    if (!std::regex_match(s.name, kServiceName)) return Err(fmt::format("invalid service name {:?}", s.name));
    const YAML::Node& def = kv.second;
    if (!def.IsMap()) return Err(fmt::format("services.{} must be a mapping", s.name));
    if (!def["image"] && !def["build"]) {
      return Err(fmt::format("service {:?} has neither an image nor a build context specified", s.name));
    }
    if (const YAML::Node vols = def["volumes"]; vols && !vols.IsNull()) {
      if (!vols.IsSequence()) return Err(fmt::format("services.{}.volumes must be a list", s.name));
      for (const auto& vn : vols) {
        Result<ComposeVolume> v = vn.IsScalar() ? ShortVolume(vn.as<std::string>(), dir)
                                 : vn.IsMap()   ? LongVolume(vn, dir)
                                                : Result<ComposeVolume>(Err("invalid volume"));
        if (!v) return Err(fmt::format("services.{}.volumes: {}", s.name, v.error().Text()));
        // Checked here for both forms at once; npipe is the one type that may go without a target.
        if (v->target.empty() && v->type != "npipe") {
          return Err(fmt::format("services.{}.volumes: volume without target", s.name));
        }
        // A named volume such as "db:/data" needs "db" under the top-level volumes. Bind sources
        // are paths and are not looked up.
        if (v->type == "volume" && !v->source.empty() && !declared.contains(v->source)) {
          return Err(fmt::format("service {:?} refers to undefined volume {}: invalid compose project", s.name,
                                 v->source));
        }
        s.volumes.push_back(std::move(*v));
      }
    }
    p.services.push_back(std::move(s));
  }
  return p;
}

}  // namespace

// Covers syntax errors as well as failed conversions deep inside Load, since both throw
// YAML::Exception. The folder dir is used only to build paths; nothing here looks at the disk.
Result<ComposeProject> LoadCompose(const std::string& text, const std::string& dir) {
  try {
    return Load(YAML::Load(text), dir);
  } catch (const YAML::Exception& e) {
    return Err(std::string(e.what()));
  }
}

}  // namespace tvl::osservice::docker
