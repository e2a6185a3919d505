// Environment files of KEY=VALUE lines (the installation's "/tarvelle/app/tarvelle.env").
#pragma once

#include <string>

namespace tvl::sutils {

// Puts the KEY=VALUE lines of the file into the process environment; a variable that
// is already set keeps its value; a missing or unreadable file is ignored. Lines may
// be blank, "#" comments, or carry "export " and single or double quotes around the
// value. Call at start, before other threads read the environment.
void LoadEnvFile(const std::string& path);

}  // namespace tvl::sutils
