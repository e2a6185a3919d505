/*
 * Runs GStreamer's initialisation once per process; concurrent callers wait until it has finished.
 */
#include "core/internal/gstinit/gstinit.h"

#include <gst/gst.h>

#include <mutex>

namespace tvl::core::gstinit {

void InitGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace tvl::core::gstinit
