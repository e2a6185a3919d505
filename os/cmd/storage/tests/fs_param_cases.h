// The parameter errors of the file routes: each request and the code that answers it,
// shared by the tests on the real pool file system and on its test double.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tvl::storageroutes::testing {

struct ParamCase {
  std::string method, path;
  std::optional<std::string> body;
  std::string code;
};

inline const std::vector<ParamCase>& FSParamCases() {
  static const std::vector<ParamCase> cases{
      {"POST", "/file/infos", "not json", "A00500"},
      {"POST", "/file/infos/total", "not json", "A00400"},
      {"GET", "/file/info/by/inode?inode=0", {}, "A00400"},
      {"GET", "/file/info/by/inode?inode=abc", {}, "A00400"},
      {"GET", "/file/info/by/inode", {}, "A00400"},
      {"POST", "/file/info/by/path", {}, "A00400"},
      {"POST", "/file/infos/by/inodes", "{\"a\":1}", "A00500"},
      {"POST", "/file/infos/map/by/inodes", "[\"x\"]", "A00500"},
      {"POST", "/subdir/filepath/by/dirinode?inode=1x", {}, "A00400"},
      {"POST", "/inode/exist", {}, "A00400"},
      {"POST", "/path/to/inode", {}, "A00400"},
      {"GET", "/inode/to/path?inode=", {}, "A00400"},
      {"POST", "/rename/trash", "{\"paths\":[]}", "A00400"},
      {"POST", "/trash/file/restore", "{", "A00400"},
      {"POST", "/trash/file/mv", "{\"OldPath\":\"a\"}", "A00400"},
      {"POST", "/trash/file/remove", "{}", "A00400"},
      {"POST", "/file/remove", {}, "A00400"},
      {"POST", "/file/remove/all", {}, "A00400"},
      {"POST", "/file/chtimes?path=/f&atime=5", {}, "A00400"},
      {"POST", "/file/chtimes?path=/f&atime=5&mtime=0", {}, "A00400"},
      {"POST", "/file/chtimes?atime=5&mtime=5", {}, "A00400"},
  };
  return cases;
}

}  // namespace tvl::storageroutes::testing
