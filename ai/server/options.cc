/*
 * Turns the command line into an AiSettings in one pass from left to right, starting from the
 * struct's defaults. The first bad argument ends the pass with an error, so a caller never gets
 * half-read settings. A repeated option overwrites its earlier value, except --pool-root, which
 * collects.
 */
#include "ai/server/options.h"

#include <charconv>

#include "common/sutils/root.h"

namespace tvl::ai {
namespace {
constexpr const char* kSpacesRoot = "/home";

// The whole text must be one number above zero: "12x", "", "+5" and values too large for T are
// refused. out is written only on success.
template <class T>
bool ParsePositive(const std::string& text, T& out) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return false;
  out = v;
  return true;
}
}  // namespace

Result<AiSettings> ParseOptions(const std::vector<std::string>& args) {
  AiSettings s;
  bool roots_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Taking the value advances i, so the loop does not read it again as an option. The next
    // argument is taken whatever it looks like, even if it starts with dashes.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Err("missing value for " + a);
      return args[++i];
    };
    if (a == "--listen") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return Err("empty value for --listen");
      s.listen = *v;
    } else if (a == "--model-dir") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      s.model_dir = *v;
    } else if (a == "--pool-root") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty() || (*v)[0] != '/') return Err("--pool-root must be an absolute path: " + *v);
      // The first --pool-root replaces the default roots; later ones add to the list.
      if (!roots_given) s.pool_roots.clear();
      roots_given = true;
      s.pool_roots.push_back(*v);
    } else if (a == "--model-idle-seconds") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (!ParsePositive(*v, s.model_idle_seconds)) return Err("bad value for " + a + ": " + *v);
    } else if (a == "--max-calls" || a == "--max-pixels" || a == "--max-image-bytes") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // The type of the chosen field sets the range that ParsePositive accepts.
      bool ok = a == "--max-calls"    ? ParsePositive(*v, s.max_calls_in_flight)
                : a == "--max-pixels" ? ParsePositive(*v, s.max_image_pixels)
                                      : ParsePositive(*v, s.max_image_bytes);
      if (!ok) return Err("bad value for " + a + ": " + *v);
    } else {
      return Err("unknown argument: " + a);
    }
  }
  // Decided after the loop, since only then is it known that no root was given.
  if (!roots_given) s.pool_roots = {sutils::RootPath(kSpacesRoot)};
  return s;
}

}  // namespace tvl::ai
