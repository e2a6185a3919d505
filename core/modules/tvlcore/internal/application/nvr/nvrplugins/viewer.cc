// The HDMI viewer: the relayed stream decoded and shown full screen on the local
// Wayland desktop.
#include <fmt/format.h>

#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/pipeline.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/plugins.h"

namespace tvl::core::nvrplugins {
namespace {

struct ViewerSettings {
  std::string Type;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("type", &ViewerSettings::Type));
  }
};

}  // namespace

Result<std::string> ViewerSink(std::string_view type, std::string_view codec) {
  if (type != kViewTypeRaw) return Err(fmt::format(fmt::runtime(kErrUnknownViewType), type));
  // An empty chain is the sign for a codec that cannot be unpacked. The view type was checked
  // first, so with both wrong the type is the one reported.
  const std::string chain = DepayChain(codec);
  if (chain.empty()) return Err(fmt::format(fmt::runtime(kErrCodec), codec));
  return "application/x-rtp, payload=96 ! " + chain + " ! mppvideodec ! queue  ! waylandsink fullscreen=true ";
}

Status HDMIViewerPlugin::Assemble(std::string_view raw) {
  // An empty text is not valid JSON, so it is read as an empty object. The type is only stored
  // here; an unknown one comes to light in StartViewing.
  auto s = jsonrec::Parse<ViewerSettings>(raw.empty() ? std::string_view("{}") : raw);
  if (!s) return Err(s.error());
  Type = s->Type;
  return {};
}

Status HDMIViewerPlugin::StartViewing(const Ctx& ctx) {
  // The codec is taken from the context's cache, and the sink is built before anything starts, so
  // a bad type or codec returns without launching a pipeline.
  auto sink = ViewerSink(Type, CachedVideoCodec(ctx));
  if (!sink) return Err(sink.error());
  auto key = nvrpkg::StartSubPipelineWithCMD(ctx, *sink);
  if (!key) return Err(key.error());
  return {};
}

}  // namespace tvl::core::nvrplugins
