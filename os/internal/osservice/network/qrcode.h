// The factory address screen's picture: a QR code (error correction M, the encoding
// mode chosen from the text) scaled to a square of `symbol` pixels, black modules on
// white with the usual four-module quiet zone, copied into the centre of a fully
// transparent RGBA canvas, as PNG bytes. An empty text gives the empty canvas.
#pragma once

#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::osservice::network {

Result<std::string> QrcodePNG(const std::string& text, int symbol, int width, int height);

}  // namespace tvl::osservice::network
