// sdk-example: the smallest app on the SDK, in the calling order every app follows.
// It is not installed on the appliance; the tests lay its descriptor into the preset
// folder and let the OS service's launcher start it.
//
// It learns its record from the OS service and keeps one table, "faas_example" (id,
// ufi), in every space of its record and in each new space; it empties that table of
// a space when asked to clear its data. It wants to hear of every video that appears
// in its spaces (answering each with the file's UFI), and its routes read and write
// the caller's files and probe a video through the SDK's abilities:
//   GET  /read?ufi=...    the file's text as data (64 KiB reads to its end)
//   POST /write?ufi=...   the body becomes the file (created or truncated)
//   GET  /probe?ufi=...   the video's duration, size and bit rate
// Replies are the envelope; failures "A00500" with the error's text.
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db/handle.h"
#include "common/web/context.h"
#include "sdk/ability/file_event_monitor.h"
#include "sdk/ability/system_event_monitor.h"
#include "sdk/app.h"
#include "sdk/dto/dto.h"
#include "sdk/entry.h"
#include "sdk/migrator.h"
#include "sdk/restjson/restjson.h"

namespace {

using tvl::Status;
namespace sdk = tvl::sdk;

constexpr size_t kReadBuffer = 64 * 1024;

void Fail(tvl::web::Context& ctx, const std::string& why) {
  ctx.JSON(200, nlohmann::json(sdk::restjson::ErrorResJsonWithMsg(why)));
}
template <class T>
void Ok(tvl::web::Context& ctx, T data) {
  ctx.JSON(200, nlohmann::json(sdk::restjson::OkResJson(std::move(data))));
}

std::shared_ptr<sdk::ability::GenericFS> Space(tvl::web::Context& ctx) {
  return sdk::GetApp()->Ability->fs->NewFSFromCtx(ctx);
}

void Read(tvl::web::Context& ctx) {
  auto f = Space(ctx)->Open(ctx.Query("ufi"));
  if (!f) return Fail(ctx, f.error().msg);
  std::string text, buf(kReadBuffer, '\0');
  for (;;) {
    auto r = (*f)->Read(buf);
    if (!r) {
      (void)(*f)->Close();
      return Fail(ctx, r.error().msg);
    }
    text.append(buf.data(), static_cast<size_t>(r->n));
    if (r->eof || r->n == 0) break;
  }
  (void)(*f)->Close();
  Ok(ctx, text);
}

void Write(tvl::web::Context& ctx) {
  auto body = ctx.Body();
  if (!body) return Fail(ctx, body.error().msg);
  auto f = Space(ctx)->OpenFile(ctx.Query("ufi"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f) return Fail(ctx, f.error().msg);
  auto w = (*f)->Write(*body);
  auto closed = (*f)->Close();
  if (!w) return Fail(ctx, w.error().msg);
  if (!closed) return Fail(ctx, closed.error().msg);
  Ok(ctx, *w);
}

void Probe(tvl::web::Context& ctx) {
  auto ffmpeg = sdk::GetApp()->Ability->ffmpeg;
  auto info = ffmpeg->GetBasicInfo(sdk::dto::NewUserNamespaceFromContext(ctx), ctx.Query("ufi"));
  if (!info) return Fail(ctx, info.error().msg);
  Ok(ctx, *info);
}

// Empties the app's table of a space.
class Cleaner : public sdk::ability::ICleanup {
 public:
  Status Cleanup(sdk::dto::UserGroupNamespace ugn) override {
    return sdk::GetApp()->Ability->fs->NewFS(std::move(ugn))->Exec([](tvl::db::Handle& h) -> Status {
      auto r = h.Exec("DELETE FROM faas_example");
      return r ? tvl::Ok() : tvl::Err(r.error());
    });
  }
};

Status InitSchema(tvl::db::Handle& h) {
  auto r = h.Exec("CREATE TABLE IF NOT EXISTS faas_example (id bigserial PRIMARY KEY, ufi text NOT NULL DEFAULT '')");
  return r ? tvl::Ok() : tvl::Err(r.error());
}

}  // namespace

int main(int argc, char** argv) {
  return sdk::Run(argc, argv, [] {
    auto app = sdk::NewApp();
    app->Server()->GET("/read", Read);
    app->Server()->POST("/write", Write);
    app->Server()->GET("/probe", Probe);
    sdk::ability::PreferOptions video;
    video.MediaType = "video";
    video.FileEventType = sdk::dto::kFileAdded;
    video.Description = "new videos";
    video.Handler = [](const sdk::dto::FileEvent& ev) {
      return sdk::ability::ConsumeResult{sdk::ability::kConsumeDone, ev.UFI};
    };
    std::vector<sdk::ability::PreferOptions> prefs{video};
    app->WithFileEventMonitor(prefs);
    // Every space of the record is migrated before the app serves.
    auto migrator = std::make_shared<sdk::ModelMigrator>(InitSchema, nullptr);
    app->WithSystemEventMonitor(
        {sdk::ability::WithMigrationOption(migrator), sdk::ability::WithCleanupOption(std::make_shared<Cleaner>())});
    app->WithFFmpeg();
    app->StartWebServer();
  });
}
