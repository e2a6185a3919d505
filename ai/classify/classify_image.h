// Base of the classification pipeline and its process-wide label list, loaded once
// from "model/classification_labels.txt" (one label a line, taken whole).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "ai/proto/ai_service.pb.h"

namespace tvl::ai {

class IClassifyImage {
 public:
  virtual ~IClassifyImage() = default;
  virtual grpc::Status process(const ::ai::ClassificationRequest* request, ::ai::ClassificationResponse* response) = 0;

  // Loads the label list once per process. A file that cannot be opened is logged
  // ("Unable to open file: <path>") and leaves the list unloaded, so the next call
  // tries again. Concurrent callers wait for one load (std::call_once).
  static void initializeLabels(const std::string& path);
  // The label of index; the empty text when the list is not loaded or the index is
  // past its end. The reference stays valid for the whole run.
  static const std::string& getLabel(std::uint64_t index);

  static std::vector<std::string> labels;
  static std::atomic<bool> initialized;  // set after labels is filled
  static const std::string emptyString;

 private:
  static std::once_flag labels_once_;
};

}  // namespace tvl::ai
