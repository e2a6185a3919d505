// The core server's entry: prepares the process, then runs the server command line.
#pragma once

#include <string>
#include <vector>

namespace tvl::core {

// Start-up in order: error-reporting setting, systemd scope and CPU groups, message
// catalogues, the generated server configuration (written, not loaded), the LED
// handler; then the server's command line:
//   run [--config <file>]   serve the configuration until SIGINT/SIGTERM (exit 0)
//   version                 print the version (exit 0)
// No command prints the usage and fails with status 1 after the preparation; an
// unknown command or argument prints it and ends with status 2 before anything is
// prepared. No failure before the command line stops the process.
int Main(int argc, char** argv);

// "--print-routes": prints the routes of the core module, one a line (method, path,
// checks, the file and line of the row or registration, and a forward's OS route),
// and returns 0. Prepares nothing and serves nothing; log entries go to standard error.
int PrintRoutes();

// The command line alone (after the preparation); `config_file` is the generated one.
int ServerCommand(const std::vector<std::string>& args, const std::string& config_file);

}  // namespace tvl::core
