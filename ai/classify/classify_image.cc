/*
 * Fills the process-wide label list from a text file and answers lookups by class index. The
 * acquire load in both functions pairs with the release store made after the list is filled, so a
 * thread that sees the flag set may read the list without a lock.
 */
#include "ai/classify/classify_image.h"

#include <fstream>
#include <stdexcept>

#include "ai/runtime/log.h"

namespace tvl::ai {

std::vector<std::string> IClassifyImage::labels;
std::atomic<bool> IClassifyImage::initialized{false};
const std::string IClassifyImage::emptyString;
std::once_flag IClassifyImage::labels_once_;

namespace {
// Thrown inside call_once so that a failed load leaves the flag unset.
struct LabelFileMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

void IClassifyImage::initializeLabels(const std::string& path) {
  if (initialized.load(std::memory_order_acquire)) return;
  try {
    std::call_once(labels_once_, [&] {
      std::ifstream file(path);
      if (!file) throw LabelFileMissing(path);
      std::vector<std::string> loaded;
      std::string line;
      while (std::getline(file, line)) loaded.push_back(line);
      // Lines are gathered in a local first, so the shared list goes from empty to complete in one
      // step.
      labels = std::move(loaded);
      initialized.store(true, std::memory_order_release);
    });
  } catch (const LabelFileMissing&) {
    log(ERROR, "Unable to open file: %s", path.c_str());
  }
}

const std::string& IClassifyImage::getLabel(std::uint64_t index) {
  if (!initialized.load(std::memory_order_acquire)) return emptyString;
  if (index >= labels.size()) return emptyString;
  return labels[index];
}

}  // namespace tvl::ai
