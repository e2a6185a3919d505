/*
 * Maps a MIME type to the media groups that admit it. The group table is written out by hand and a
 * reverse index from top-level type to group names is derived from it, both on first use; a lookup
 * takes the candidates from the index and then checks the subtype against each group.
 */
#include "common/mime/mime.h"

namespace tvl::mime {
namespace {

struct Tables {
  std::map<std::string, Mimes, std::less<>> groups;
  // top-level type -> groups, in a fixed order
  std::map<std::string, std::vector<std::string>, std::less<>> reverse;
};

const Tables& T() {
  static const Tables t = [] {
    Tables t;
    t.groups = {
        {"text", {{"text"}, {}}},
        {"image", {{"image"}, {}}},
        {"audio",
         {{"audio"},
          {"mpeg", "wav", "x-wav", "flac", "aac", "x-ms-wma", "mp4", "x-ape", "aiff", "x-aiff", "ac3", "vnd.dts",
           "AMR", "basic"}}},
        {"video", {{"video"}, {}}},
        {"message", {{"message"}, {}}},
        {"compress",
         {{"application"},
          {"zip", "x-rar-compressed", "vnd.rar", "x-7z-compressed", "x-tar", "gzip", "x-compressed", "x-bzip",
           "x-bzip2", "x-xz"}}},
        {"image-video", {{"image", "video"}, {}}},
        {"doc",
         {{"application"},
          {"pdf", "msword", "vnd.openxmlformats-officedocument.wordprocessingml.document", "excel", "vnd.ms-excel",
           "vnd.openxmlformats-officedocument.spreadsheetml.sheet", "mspowerpoint", "vnd.ms-powerpoint",
           "vnd.openxmlformats-officedocument.presentationml.presentation"}}},
        {"bt", {{"application"}, {"x-bittorrent"}}},
        {"ebook", {{"application"}, {"epub+zip", "x-mobipocket-ebook", "vnd.amazon.mobi8-ebook", "vnd.ms-htmlhelp"}}},
        {"software",
         {{"application"},
          {"x-apple-diskimage", "x-msdos-program", "x-msi", "vnd.android.package-archive", "vnd.symbian.install",
           "java-archive", "x-silverlight-app"}}},
    };
    // The map iterates in name order, which fixes the order of results: "image" lists image, then
    // image-video. A group with two top-level types is entered under both.
    for (const auto& [name, m] : t.groups) {
      for (const auto& top : m.MimeGroups) t.reverse[top].push_back(name);
    }
    return t;
  }();
  return t;
}

}  // namespace

const std::map<std::string, Mimes, std::less<>>& MimeTable() { return T().groups; }

std::vector<std::string> MimeToMediaType(std::string_view mime_type) {
  std::vector<std::string> out{std::string(kAll)};
  if (mime_type.empty()) return out;
  size_t slash = mime_type.find('/');
  // Without a slash, `slash` is npos and the whole text becomes the top-level type.
  std::string_view top = mime_type.substr(0, slash);
  std::string_view sub;
  if (slash != std::string_view::npos) {
    sub = mime_type.substr(slash + 1);
    // Drops anything from a second slash on: "a/b/c" has the subtype "b".
    sub = sub.substr(0, sub.find('/'));
  }
  auto it = T().reverse.find(top);
  if (it == T().reverse.end()) return out;
  for (const auto& group : it->second) {
    const Mimes& m = T().groups.at(group);
    // "application/zip" tries bt, compress, doc, ebook and software, and only compress holds
    // "zip", so the result is all, compress. A bare "audio" yields just all, because the empty
    // subtype is not in that group's set.
    if (m.MimeDetails.empty() || m.MimeDetails.contains(sub)) out.push_back(group);
  }
  return out;
}

}  // namespace tvl::mime
