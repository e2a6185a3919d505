// The board pictures of the login page: the board maker's asset files when present,
// else our built-in logo and favicon; and the one way the device routes send a
// picture file.
//
// Picture replies carry the content type detected from their first bytes ("image/png"
// for PNG) and "X-Content-Type-Options: nosniff". Every function may be called from
// any handler thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::core::assets {

inline constexpr std::string_view kOEMAssetsLogo = "/oem/manufacturer-assets-logo.png";
inline constexpr std::string_view kOEMAssetsFavicon = "/oem/manufacturer-assets-favicon.png";

// The content type of a body from its first bytes: "image/png", "image/jpeg",
// "image/gif", "image/webp", "image/bmp", "image/x-icon", else
// "application/octet-stream".
std::string DetectContentType(std::string_view head);

// Opens the appliance file at `path` (through RootPath) and answers it as the body,
// streamed and closed at the end, with its detected content type. False, and nothing
// answered, when it is not a regular file that opens.
bool ServePicture(web::Context& ctx, std::string_view path);

// A built-in picture's Base64 text decoded, read as a PNG image and encoded again as
// PNG (default compression). Errors: the text is not Base64, the bytes are not a PNG
// image, the encoder fails.
Result<std::string> BuiltinPNG(std::string_view base64_text);
// The two built-in pictures as BuiltinPNG gives them (made once, then kept).
const Result<std::string>& BuiltinLogo();
const Result<std::string>& BuiltinFavicon();

// Where the asset routes take their built-in pictures; each unset member takes the
// program's own (BuiltinLogo, BuiltinFavicon).
struct Env {
  std::function<Result<std::string>()> logo;
  std::function<Result<std::string>()> favicon;
};
// Set before serving (tests replace it).
void SetEnv(Env env);

// GET /tvl/assets/mainboard/logo and /tvl/assets/mainboard/favicon: the board maker's
// asset file byte for byte when it is there, else the built-in picture; HTTP 404
// without a body when even that cannot be made.
void MainboardLogo(web::Context& ctx);
void MainboardFavicon(web::Context& ctx);

}  // namespace tvl::core::assets
