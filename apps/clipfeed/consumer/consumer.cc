/*
 * Turns file events into changes of a space's video index: each handler reaches the space through
 * the event's UGN, does its database work inside Exec and maps the outcome to a status. A new file
 * is probed before any database work, so a failed probe leaves no trace. A rename takes the upload
 * path when its source has no row.
 */
#include "apps/clipfeed/consumer/consumer.h"

#include <charconv>
#include <string>

#include "apps/clipfeed/model/model.h"
#include "apps/clipfeed/video/video.h"
#include "sdk/log/log.h"

namespace tvl::clipfeed::consumer {
namespace {

using sdk::ability::ConsumeResult;
using sdk::ability::kConsumeDone;
using sdk::ability::kConsumeFail;
using sdk::ability::kConsumeRetry;

ConsumeResult Done(std::string_view text = kOK) { return {kConsumeDone, std::string(text)}; }

}  // namespace

double ParseDuration(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  // Both checks are needed: "N/A" fails at its first character, while "12.5s" parses as 12.5 but
  // stops before the end. Either counts as 0.
  if (ec != std::errc() || at != end) return 0;
  return v;
}

ConsumeResult Consumer::VideoUpload(const dto::FileEvent& ev) const {
  sdk::log::Infof("短视频上传检测: {}", ev.UFI);
  const auto probe = ability_->ffmpeg;
  if (!probe) return {kConsumeFail, std::string(kNotEnabled)};
  auto info = probe->GetBasicInfo(ev.UGN, ev.UFI);
  if (!info) {
    sdk::log::Errorf("视频信息无法获取: {}", info.error().msg);
    return {kConsumeFail, info.error().msg};
  }
  // Text that counts as 0 passes this test, so such a video is indexed and its raw text stored.
  if (ParseDuration(info->Duration) > kMaxDuration) return Done(kSkip);
  model::ClipFeed row;
  row.UFI = ev.UFI;
  row.Name = model::NameOfUFI(ev.UFI);
  row.Duration = info->Duration;
  row.BitRate = info->BitRate;
  auto st = ability_->fs->NewFS(ev.UGN)->Exec([&](db::Handle& h) { return video::VideoEntity{h, row}.Add(); });
  if (!st) {
    sdk::log::Errorf("短视频添加失败: {}", st.error().msg);
    return {kConsumeFail, st.error().msg};
  }
  return Done();
}

ConsumeResult Consumer::VideoUFIUpdate(const dto::FileEvent& ev) const {
  sdk::log::Infof("短视频重命名: {}", ev.UFI);
  auto fs = ability_->fs->NewFS(ev.UGN);
  bool indexed = false;
  auto looked = fs->Exec([&](db::Handle& h) -> Status {
    auto found = video::IfVideoEntityExistByUFI(h, ev.SrcUFI);
    if (!found) return Err(found.error());
    indexed = *found;
    return Ok();
  });
  // A failed lookup is treated like a missing row, and the new UFI is probed afresh.
  if (!looked || !indexed) return VideoUpload(ev);
  auto st = fs->Exec([&](db::Handle& h) { return video::UpdateUFI(h, ev.SrcUFI, ev.UFI); });
  if (!st) {
    sdk::log::Errorf("短视频重命名失败: {}", st.error().msg);
    return {kConsumeFail, st.error().msg};
  }
  return Done();
}

ConsumeResult Consumer::VideoDelete(const dto::FileEvent& ev) const {
  sdk::log::Infof("短视频删除检测: {}", ev.UFI);
  auto st = ability_->fs->NewFS(ev.UGN)->Exec([&](db::Handle& h) { return video::DeleteByUFI(h, ev.UFI); });
  // Repeating a deletion does no harm, because an unindexed UFI also answers done.
  if (!st) return {kConsumeRetry, st.error().msg};
  return Done();
}

}  // namespace tvl::clipfeed::consumer
