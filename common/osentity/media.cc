/*
 * Works out the encoder's output size and bit rate for a video stream and builds the key of a
 * playback.
 */
#include "common/osentity/media.h"

#include <cmath>
#include <limits>

namespace tvl::osentity {

int64_t VideoStream::AlignUp(int64_t value, int64_t step) {
  if (step <= 0) return value;
  int64_t rem = value % step;
  if (rem == 0) return value;
  // The remainder of a negative value is negative or 0 in C++: -5 with step 4 has rem -1 and gives
  // -4.
  if (value < 0) return value - rem;  // toward +inf for negatives
  return value + (step - rem);
}

std::tuple<int64_t, int64_t, int64_t> VideoStream::GetWidthAndHeight(int64_t i) const {
  if (i < 0 || i >= static_cast<int64_t>(ScaleList.size())) {
    return {AlignUp(OriginWidth, kVideoWidthAlign), AlignUp(OriginHeight, kVideoHeightAlign), kDefaultVideoBps};
  }
  const VideoScale& level = ScaleList[static_cast<size_t>(i)];
  int64_t h = level.Height;
  int64_t w = OriginWidth;
  // A stream whose height is unknown (0) cannot be scaled by ratio: keep its width.
  if (OriginHeight > 0) {
    // 1920x1080 at level height 480 gives 853.3, cut to 853 and then aligned to 1024x480.
    double scaled = static_cast<double>(OriginWidth) * (static_cast<double>(h) / static_cast<double>(OriginHeight));
    // Half the int64 range leaves AlignUp room to add its step without overflow.
    constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
    if (std::isfinite(scaled) && std::fabs(scaled) < kMax) w = static_cast<int64_t>(scaled);  // truncates toward 0
  }
  return {AlignUp(w, kVideoWidthAlign), AlignUp(h, kVideoHeightAlign), level.MaxBps};
}

std::string PlayerEntity::String() const { return UGN.Owner() + "-" + UGN.Namespace + "-" + DeviceID; }

}  // namespace tvl::osentity
