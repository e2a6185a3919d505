/*
 * Hands the given function to SafeGo and drops the name unused.
 */
#include "os/internal/osservice/background.h"

#include "common/concurrent/safe_go.h"

namespace tvl::osservice {

void RunInBackground(std::string, std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); }

}  // namespace tvl::osservice
