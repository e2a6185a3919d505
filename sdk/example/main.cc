// sdk-example: the smallest app on the SDK, in the calling order every app follows.
// It is not installed on the appliance; the tests lay its descriptor into the preset
// folder and let the OS service's launcher start it.
//
// It learns its record from the OS service, wants to hear of every video that appears
// in its spaces (answering each with the file's UFI), and serves its health and icon
// routes on the address of its record until SIGINT or SIGTERM.
#include <vector>

#include "sdk/ability/file_event_monitor.h"
#include "sdk/app.h"
#include "sdk/dto/dto.h"
#include "sdk/entry.h"

int main() {
  return tvl::sdk::Run([] {
    auto app = tvl::sdk::NewApp();
    tvl::sdk::ability::PreferOptions video;
    video.MediaType = "video";
    video.FileEventType = tvl::sdk::dto::kFileAdded;
    video.Description = "new videos";
    video.Handler = [](const tvl::sdk::dto::FileEvent& ev) {
      return tvl::sdk::ability::ConsumeResult{tvl::sdk::ability::kConsumeDone, ev.UFI};
    };
    std::vector<tvl::sdk::ability::PreferOptions> prefs{video};
    app->WithFileEventMonitor(prefs);
    app->StartWebServer();
  });
}
