// The pieces of the short-video app's start (main.cc): its routes and its file-event
// preferences.
#pragma once

#include <memory>
#include <vector>

#include "apps/clipfeed/consumer/consumer.h"
#include "common/web/app.h"
#include "sdk/ability/file_event_monitor.h"
#include "sdk/ability/fs.h"

namespace tvl::clipfeed {

// The seven routes (apps/clipfeed/cmd/routes.h).
void addRouter(web::App& server, std::shared_ptr<const sdk::ability::FS> fs);

// The three file-event preferences, in this order: a new video (VideoUpload), a moved
// or renamed one (VideoUFIUpdate), a deleted one (VideoDelete), each of low priority
// and described in the localizer's default language.
std::vector<sdk::ability::PreferOptions> addEvent(std::shared_ptr<const consumer::Consumer> c);

}  // namespace tvl::clipfeed
