// The group-space level each row of the core's route table needs, as the tests of
// the checks expect it: the rows that change something in the space they are
// addressed to need write (or remove, for the rows that remove files); every other row
// with a login check needs read on a group space it names. Rename and copy pass with
// read: the copy and move task checks write on its target itself.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/osentity/account.h"

namespace tvl::core::tvlcore::testing {

inline const std::set<std::string>& WriteRows() {
  static const std::set<std::string> rows = {
      // LAN shares of the space
      "POST /tvl/fs/samba/main/config", "POST /tvl/fs/samba/sub/config", "POST /tvl/fs/samba/remove",
      "POST /tvl/fs/samba/disable", "POST /tvl/fs/webdav/start", "POST /tvl/fs/webdav/stop",
      "POST /tvl/fs/share/vuser/create", "POST /tvl/fs/share/vuser/delete", "POST /tvl/fs/share/vuser/enable",
      "POST /tvl/fs/share/vuser/disable", "POST /tvl/fs/netatalk/enable", "POST /tvl/fs/netatalk/disable",
      "POST /tvl/fs/ftp/enable", "POST /tvl/fs/ftp/disable", "POST /tvl/fs/sftp/enable", "POST /tvl/fs/sftp/disable",
      "POST /tvl/fs/dlna/enable", "POST /tvl/fs/dlna/disable", "POST /tvl/fs/nfs/enable", "POST /tvl/fs/nfs/disable",
      // transcodes, events, sync spaces
      "POST /tvl/fs/vod/cache/clean", "POST /tvl/fs/vod/trans/add", "POST /tvl/event/trigger",
      "POST /tvl/event/clean", "POST /tvl/sync/space/add", "POST /tvl/sync/space/remove",
      "POST /tvl/sync/space/modify",
      // downloads, key-values, apps, cameras, tasks
      "POST /tvl/download/uri", "POST /tvl/download/bt", "POST /tvl/download/bt/file", "POST /tvl/download/pause",
      "POST /tvl/download/unpause", "POST /tvl/kv/put", "POST /tvl/kv/delete",
      "POST /tvl/app/config", "POST /tvl/app/cleanup",
      "POST /tvl/nvr/camera/add", "POST /tvl/nvr/camera/update",
      "POST /tvl/nvr/camera/stream/start", "POST /tvl/nvr/camera/stream/stop", "POST /tvl/task/pause",
      "POST /tvl/task/resume", "POST /tvl/task/cancel", "POST /tvl/task/retry", "POST /tvl/task/remove",
      "POST /tvl/task/clear",
      // the space's settings, notices, message attachments
      "POST /tvl/user/space/config", "POST /tvl/notify/read", "POST /tvl/notify/clear", "POST /tvl/msg/resource",
      // mounts of cloud drives and shares into the space
      "POST /tvl/v2/fs/helper/baidu/verify", "POST /tvl/v2/fs/helper/baidu/verify/cancel",
      "POST /tvl/v2/fs/helper/google/verify", "POST /tvl/v2/fs/helper/google/verify/cancel",
      "POST /tvl/v2/fs/helper/alipan/verify", "POST /tvl/v2/fs/helper/alipan/verify/cancel",
      "POST /tvl/v2/fs/helper/samba/assemble", "POST /tvl/v2/fs/helper/destroy", "POST /tvl/v2/fs/restore/meta",
      // files
      "POST /tvl/v2/fs/common/ext", "POST /tvl/v2/fs/common/ext/clear", "POST /tvl/v2/fs/object",
      "POST /tvl/v2/fs/chtimes", "POST /tvl/v2/fs/mkdir", "POST /tvl/v2/fs/mkdir/all", "POST /tvl/v2/fs/trash/restore",
      "POST /tvl/v2/fs/chunk/sfs/start", "POST /tvl/v2/fs/chunk/sfs/upload", "POST /tvl/v2/fs/chunk/sfs/concat",
      "POST /tvl/v2/fs/chunk/sfs/abort", "POST /tvl/v2/file/write", "POST /tvl/v2/file/write/at",
      "POST /tvl/v2/file/sync", "POST /tvl/v2/file/truncate", "POST /tvl/v2/file/write/string",
      "POST /tvl/v2/fs/archiver/extract", "POST /tvl/v2/fs/archiver/compress", "POST /tvl/v2/fs/scanner/add",
      "POST /tvl/v2/fs/scanner/del", "POST /tvl/v2/fs/scanner/trigger",
      // the storage self-test writes its trees
      "POST /tvl/v2/bench/sfs/prepare", "POST /tvl/v2/bench/sfs/do/test",
  };
  return rows;
}
inline const std::set<std::string>& RemoveRows() {
  // The download removal may delete the download's files, the camera removal its
  // recordings.
  static const std::set<std::string> rows = {"POST /tvl/v2/fs/remove", "POST /tvl/v2/fs/remove/all",
                                             "POST /tvl/v2/fs/trash/move", "POST /tvl/v2/fs/trash/empty",
                                             "POST /tvl/download/remove", "POST /tvl/nvr/camera/del"};
  return rows;
}

// The bits a row ("METHOD /path") needs on a group space: 4 remove, 2 write, 1 read.
inline osconst::VFSPerm SpaceLevel(const std::string& key) {
  if (RemoveRows().count(key)) return 4;
  if (WriteRows().count(key)) return 2;
  return 1;
}

// A concrete path for a row's path (its parameters filled in).
inline std::string ConcretePath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == ':' || path[i] == '*') {
      out += "x1";
      while (i < path.size() && path[i] != '/') ++i;
    } else {
      out += path[i++];
    }
  }
  return out;
}

}  // namespace tvl::core::tvlcore::testing
