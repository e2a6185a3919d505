/*
 * Keeps the process-wide settings in one function-local static, built with its defaults on first
 * use, and joins file names to the model folder.
 */
#include "ai/runtime/settings.h"

#include <utility>

namespace tvl::ai {
namespace {
AiSettings& Mutable() {
  static AiSettings settings;
  return settings;
}
}  // namespace

const AiSettings& Settings() { return Mutable(); }

void SetAiSettings(AiSettings settings) { Mutable() = std::move(settings); }

std::string ModelPath(const std::string& file) {
  const std::string& dir = Settings().model_dir;
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

}  // namespace tvl::ai
