// The codec handler: media probing and transcoding (also a task processor).
#pragma once

#include <string>
#include <vector>

#include "common/osentity/media.h"
#include "os/internal/osservice/os_service.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::osservice {

class CodecService : public OSService {
 public:
  // ffprobe's description of a file of the session's space. Every failure (missing
  // file, ffprobe failing, unreadable output) is "error.codec.query_media_info_fail".
  virtual Result<osentity::FFProbeInfo> GetVideoInfo(const vfs::Session& session, const std::string& path) = 0;
  // The file's streams by kind with the scale levels of each video stream and which
  // of them are transcoded already. Probe failures as GetVideoInfo.
  virtual Result<osentity::MediaInfo> GetStreamList(const vfs::Session& session, const std::string& path) = 0;
  // Queues a transcoding task for the request's owner triple (which must be set).
  // A finished result fails with "error.codec.video_trans_complete".
  virtual Status AddTranscodingTask(const osentity::PlayParam& param) = 0;
  // The absolute path of the finished result of the request, or "" (also on a bad
  // identifier or owner).
  virtual std::string GetTranscodingFile(const osentity::PlayParam& param) = 0;
  // Deletes the finished results (".mkv") of the files; no paths: "path empty".
  // Files without a cache folder are skipped; single deletions are not reported.
  virtual Status CleanCache(const vfs::Session& session, const std::vector<std::string>& paths) = 0;
};

}  // namespace tvl::osservice
