// Shared inside the download manager.
#pragma once

#include <functional>

namespace tvl::core::aria2 {

// Starts fn on a background task (SafeGo) counted for WaitIdleForTest.
void Go(std::function<void()> fn);

}  // namespace tvl::core::aria2
