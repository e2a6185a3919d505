// Background tasks of the container, through the common library's SafeGo: a crash
// is reported with the "[PANIC]" line and ends only its own task.
#pragma once

#include <functional>
#include <string>

namespace tvl::osservice {

// Starts fn on a detached task of its own (name is for the reader of the code).
void RunInBackground(std::string name, std::function<void()> fn);

}  // namespace tvl::osservice
