#include "os/internal/pkg/utils/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/sutils/path.h"
#include "common/sutils/root.h"

namespace tvl::osutils {

std::string ResolveApplianceLinks(const std::string& path) {
  // Walk the parts; a link restarts the walk at its target (absolute targets are
  // appliance paths, relative ones start at the link's folder). Missing parts are
  // taken as they stand.
  std::vector<std::string> todo;
  std::string rest = sutils::CleanPath("/" + path);
  std::string done = "/";
  int links = 0;
  auto push_parts = [&todo](const std::string& p) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= p.size(); ++i) {
      if (i == p.size() || p[i] == '/') {
        if (i > start) parts.push_back(p.substr(start, i - start));
        start = i + 1;
      }
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_parts(rest);
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.erase(todo.begin());
    if (part == ".") continue;
    if (part == "..") {
      done = sutils::CleanPath(done + "/..");
      continue;
    }
    const std::string next = sutils::JoinPath({done, part});
    struct stat st{};
    if (lstat(sutils::RootPath(next).c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++links > 40) {
      done = next;
      continue;
    }
    std::string target(4096, '\0');
    ssize_t n = readlink(sutils::RootPath(next).c_str(), target.data(), target.size());
    if (n <= 0) {
      done = next;
      continue;
    }
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') done.assign(1, '/');
    push_parts(target);
  }
  return done;
}

}  // namespace tvl::osutils
