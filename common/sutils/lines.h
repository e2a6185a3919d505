// Reading a pipe (a child's output, a monitor that runs for ever) line by line.
//
// No stdio: a FILE blocked in a read holds its lock, and the process's exit flushes
// every FILE (fflush(nullptr)) under those locks, so a reader waiting on an idle pipe
// through stdio holds the exit for ever. Reads here go straight to read(2).
#pragma once

#include <functional>
#include <string_view>

namespace tvl::sutils {

// The longest line handed on; a longer one is dropped whole.
inline constexpr size_t kMaxReadLine = 65536;

// Reads `fd` until its end (or a read error) and hands on each line with its line end;
// the last one without, when the input does not end with one. The descriptor stays
// open (the caller closes it). Blocks the calling thread.
void ReadLines(int fd, const std::function<void(std::string_view)>& on_line);

}  // namespace tvl::sutils
