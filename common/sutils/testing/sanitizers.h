// What a test may measure in a build under the sanitizers.
#pragma once

namespace tvl::sutils::testing {

// False in builds under AddressSanitizer or ThreadSanitizer (make sanitize,
// make sanitize-thread): their allocators hold freed blocks back for a while and add
// shadow memory, so a process's resident size no longer tells what the code keeps.
// Tests check their memory bounds only where this is true; everything else they check
// holds in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresHold = false;
#else
inline constexpr bool kMemoryFiguresHold = true;
#endif

}  // namespace tvl::sutils::testing
