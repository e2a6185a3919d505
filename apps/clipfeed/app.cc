/*
 * Connects the short-video app to its host: it hands the file system ability to the route table
 * and builds the preferences that pass video file events to the consumer. Each handler holds its
 * own shared pointer, so the consumer lives as long as one of them does.
 */
#include "apps/clipfeed/app.h"

#include <string>
#include <string_view>

#include "apps/clipfeed/cmd/routes.h"
#include "apps/clipfeed/i18n/i18n.h"

namespace tvl::clipfeed {
namespace {

constexpr std::string_view kMediaVideo = "video";

}  // namespace

void addRouter(web::App& server, std::shared_ptr<const sdk::ability::FS> fs) { cmd::AddRoutes(server, std::move(fs)); }

std::vector<sdk::ability::PreferOptions> addEvent(std::shared_ptr<const consumer::Consumer> c) {
  using sdk::ability::PreferOptions;
  auto pref = [](int64_t type, std::string_view key, sdk::ability::FileEventHandler handler) {
    PreferOptions p;
    p.MediaType = std::string(kMediaVideo);
    p.FileEventType = type;
    p.Description = i18n::TrDefault(key);
    p.Priority = sdk::ability::kPriorityLow;
    p.Handler = std::move(handler);
    return p;
  };
  std::vector<PreferOptions> prefs;
  prefs.push_back(pref(sdk::dto::kFileAdded, i18n::kUploadEvent, [c](const auto& ev) { return c->VideoUpload(ev); }));
  // A move carries the same description as an upload; only the event type and the handler tell the
  // two apart.
  prefs.push_back(pref(sdk::dto::kFileMoved, i18n::kUploadEvent, [c](const auto& ev) { return c->VideoUFIUpdate(ev); }));
  prefs.push_back(pref(sdk::dto::kFileRemoved, i18n::kDeleteEvent, [c](const auto& ev) { return c->VideoDelete(ev); }));
  return prefs;
}

}  // namespace tvl::clipfeed
