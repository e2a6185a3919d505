// Small helpers of the core server: directories, file tests, masking of contact
// details before they are shown, a free local port, and 32 KiB copy buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::core::utils {

// Creates each missing directory (with its parents, mode 0755 under the process
// umask). Paths where anything but a directory stands are skipped; failures are
// ignored: a directory that cannot be made is simply missing afterwards. The process
// umask is left as it is (022): creators that need another mode set it themselves.
void RawEnsureDirExist(const std::vector<std::string>& paths);

// True when `path` exists (following symbolic links) and is not a directory.
bool RawFileExists(const std::string& path);

// "*" for every byte but the last four; four bytes or fewer come back unchanged.
std::string MaskMobile(std::string_view s);

// Masks the part before the one "@": "abc@x" -> "a*c@x", "ab@x" -> "a*@x"; a local
// part of one byte or none, and a text without exactly one "@", come back unchanged.
std::string MaskEmail(std::string_view s);

// A TCP port on the loopback address that was free a moment ago (not reserved).
Result<int> GetFreePort();

inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Process-wide pool of 32 KiB buffers. Get makes one when the pool is empty; Put
// hands one back (buffers of another size are dropped). Any thread.
class CopyBufferPool {
 public:
  using Buffer = std::unique_ptr<std::vector<uint8_t>>;
  static CopyBufferPool& Instance();
  Buffer Get();
  void Put(Buffer b);

 private:
  static constexpr size_t kMaxIdle = 256;
  std::mutex mu_;
  std::vector<Buffer> idle_;
};

}  // namespace tvl::core::utils
