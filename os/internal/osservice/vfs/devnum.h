// Device numbers in the two forms the system meets: the user-space form that stat(2)
// reports (glibc's dev_t, major and minor spread over 64 bits) and the kernel's
// internal 32-bit form that a super block carries (major in the top 12 bits, minor in
// the low 20). The monitor's device map holds the kernel form, so that an entry looked
// up with a number from the kernel and one filled from stat agree for every major and
// minor, not only for small ones.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>

namespace tvl::vfs {

inline constexpr uint32_t kKernelMinorBits = 20;
inline constexpr uint32_t kKernelMinorMask = (1u << kKernelMinorBits) - 1;

// The kernel form of a stat device number. Majors above 4095 or minors above 2^20-1
// do not exist in the kernel; their extra bits are dropped as the kernel would.
inline uint32_t KernelDev(dev_t st_dev) {
  return ((static_cast<uint32_t>(major(st_dev)) & 0xfffu) << kKernelMinorBits) |
         (static_cast<uint32_t>(minor(st_dev)) & kKernelMinorMask);
}

// The stat form of a kernel device number.
inline dev_t UserDev(uint32_t kdev) { return makedev(kdev >> kKernelMinorBits, kdev & kKernelMinorMask); }

}  // namespace tvl::vfs
