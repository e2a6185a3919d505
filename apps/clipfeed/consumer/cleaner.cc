/*
 * Walks the index of one space page by page and passes each video whose file is gone to the
 * consumer as a removal event. The transaction that reads a page ends before the core is asked
 * about its rows, so it is not held open during those requests.
 */
#include "apps/clipfeed/consumer/cleaner.h"

#include <vector>

#include "apps/clipfeed/model/model.h"
#include "apps/clipfeed/video/video.h"
#include "common/tvlerrors/codes.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"

namespace tvl::clipfeed::consumer {
namespace {

// True only when the core says that the file does not exist.
bool Gone(const dto::UserGroupNamespace& ugn, const std::string& ufi) {
  auto r = sdk::restclient::GetRequest<bool>(ugn, sdk::restclient::GetCoreServiceURL() + std::string(kExistsRoute),
                                             {{"ufi", ufi}});
  return r.Code == codes::kSuccess && r.Data.has_value() && !*r.Data;
}

}  // namespace

bool Cleaner::Lock(const std::string& key) {
  std::lock_guard lock(mu_);
  return locks_.insert(key).second;
}

void Cleaner::Unlock(const std::string& key) {
  std::lock_guard lock(mu_);
  locks_.erase(key);
}

Status Cleaner::Cleanup(dto::UserGroupNamespace ugn) {
  const std::string key = ugn.String();
  if (!Lock(key)) return Ok();
  // Frees the key on every way out, exceptions included; a key left behind would make later
  // clean-ups of the space return at once.
  struct Release {
    Cleaner* c;
    const std::string& key;
    ~Release() { c->Unlock(key); }
  } release{this, key};
  auto fs = fs_->NewFS(ugn);
  uint64_t cursor = 0;
  for (;;) {
    std::vector<model::ClipFeed> rows;
    auto st = fs->Exec([&](db::Handle& h) -> Status {
      auto page = video::ListAfterID(h, cursor, kCleanupPage);
      if (!page) return Err(page.error());
      rows = std::move(*page);
      return Ok();
    });
    if (!st || rows.empty()) break;
    for (const auto& row : rows) {
      // Advances for kept rows too, or the next read would return them again and the loop would
      // not end.
      cursor = row.ID;
      if (!Gone(fs->GetUGN(), row.UFI)) continue;
      dto::FileEvent ev;
      ev.UGN = fs->GetUGN();
      ev.UFI = row.UFI;
      ev.Action = dto::kFileRemoved;
      consumer_->VideoDelete(ev);
    }
  }
  return Ok();
}

}  // namespace tvl::clipfeed::consumer
