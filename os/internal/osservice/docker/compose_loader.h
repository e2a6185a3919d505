// A compose-file loader for what the container handler relies on: the services of a
// project and, for each, its volumes with their type and source.
//
// It reads the Compose file format (YAML): a mapping with "services" (a mapping of
// service name to service mapping) and the optional top-level "version", "name",
// "networks", "volumes", "configs", "secrets", "include" and "x-*" extensions. A
// service needs an "image" or a "build". Its "volumes" are a list in the short syntax
// ("SOURCE:TARGET[:MODE]" or a bare "TARGET") or the long syntax (a mapping with
// "type", "source", "target"). A short-syntax source that is a path ("/", ".", "~")
// is a bind; any other source names a volume, which the top-level "volumes" must
// declare. Relative bind sources are taken from the compose file's folder, as
// nerdctl takes them.
//
// Refused (with the reason): text that is no YAML mapping, unknown top-level keys, no
// services, a bad service name or definition, a volume without target, an unknown
// volume type, an undeclared named volume, and a bind source holding "$" (variables
// are filled in by nerdctl from its environment, so the handler could not check where
// such a path leads).
#pragma once

#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::osservice::docker {

struct ComposeVolume {
  std::string type;    // "bind", "volume", "tmpfs", "npipe", "cluster"
  std::string source;  // bind: an absolute, cleaned path; volume: its name ("" anonymous)
  std::string target;
};

struct ComposeService {
  std::string name;
  std::vector<ComposeVolume> volumes;
};

struct ComposeProject {
  std::vector<ComposeService> services;  // in file order
};

// Loads compose text; `dir` is the folder relative bind sources start from (an
// appliance path).
Result<ComposeProject> LoadCompose(const std::string& text, const std::string& dir);

}  // namespace tvl::osservice::docker
