// Settings of the AI server, set once by main before the server accepts calls and
// read without locks afterwards (tests set them before they run a pipeline).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvl::ai {

// Model file names below the model folder.
inline constexpr const char* kRetinaFaceModel = "retina_face_320.xml";
inline constexpr const char* kWebfaceModel = "webface_r50.xml";
inline constexpr const char* kClassificationModel = "image_classification.xml";
inline constexpr const char* kImageClipModel = "img_clip_rn50.xml";
inline constexpr const char* kTextClipModel = "text_clip_rn50.xml";
inline constexpr const char* kClipTokenizerModel = "clip_tokenizer.xml";
inline constexpr const char* kClassificationLabels = "classification_labels.txt";

struct AiSettings {
  // Address the gRPC server listens on; loopback unless the installation says otherwise.
  std::string listen = "127.0.0.1:40051";
  // Folder of the models, the label list and the runtime's "cache/" folder.
  std::string model_dir = "model";
  // Image paths must lie below one of these folders (the pools' mount roots).
  std::vector<std::string> pool_roots;
  // Calls served at once; more are answered RESOURCE_EXHAUSTED.
  int max_calls_in_flight = 16;
  // Largest image accepted, in pixels and in bytes of the file.
  std::int64_t max_image_pixels = 64LL * 1024 * 1024;
  std::int64_t max_image_bytes = 256LL * 1024 * 1024;
};

// The process-wide settings. Defaults until SetAiSettings is called.
const AiSettings& Settings();

// Replaces the settings. Call before any pipeline runs; not thread-safe.
void SetAiSettings(AiSettings settings);

// "<model_dir>/<file>", e.g. ModelPath("retina_face_320.xml") -> "model/retina_face_320.xml".
std::string ModelPath(const std::string& file);

}  // namespace tvl::ai
