// The entry of an app's main routine.
//
//   int main() { return tvl::sdk::Run([] { auto app = tvl::sdk::NewApp(); ...; app->StartWebServer(); }); }
//
// Runs `main_routine`; a start-up failure (utils::StartupError) or any other exception
// that escapes it is written to the SDK's log at fatal level with its text, and the
// result is 1, so the OS service's supervisor starts the app again; 0 otherwise.
#pragma once

#include <functional>

namespace tvl::sdk {

int Run(const std::function<void()>& main_routine);

}  // namespace tvl::sdk
