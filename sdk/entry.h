// The entry of an app's main routine.
//
//   int main(int argc, char** argv) {
//     return tvl::sdk::Run(argc, argv, [] { auto app = tvl::sdk::NewApp(); ...; app->StartWebServer(); });
//   }
//
// Runs `main_routine`; a start-up failure (utils::StartupError) or any other exception
// that escapes it is written to the SDK's log at fatal level with its text, and the
// result is 1, so the OS service's supervisor starts the app again; 0 otherwise.
#pragma once

#include <functional>

namespace tvl::sdk {

int Run(const std::function<void()>& main_routine);

// The same for the program's command line: an app takes no arguments (its settings
// come from the environment the launcher gives it), so any argument prints the usage
// on standard error and ends with status 2 before `main_routine` runs.
int Run(int argc, char** argv, const std::function<void()>& main_routine);

}  // namespace tvl::sdk
