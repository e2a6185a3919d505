/*
 * Reads blocks from the descriptor and cuts them into lines, keeping an unfinished line in pending
 * until a later block completes it. An overlong line is discarded up to its line end, so memory
 * stays bounded.
 */
#include "common/sutils/lines.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tvl::sutils {

void ReadLines(int fd, const std::function<void(std::string_view)>& on_line) {
  std::string pending;
  bool skipping = false;  // inside a line longer than kMaxReadLine: dropped whole
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is not the end of the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        // The limit counts the bytes before the line end: 65536 pass, 65537 do not.
        if (pending.size() + piece.size() > kMaxReadLine) {
          pending.clear();
          skipping = true;
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) on_line(pending + '\n');
      pending.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // An overlong last line without a line end is dropped too.
  if (!skipping && !pending.empty()) on_line(pending);
}

}  // namespace tvl::sutils
