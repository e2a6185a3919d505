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
  // The model cache's eviction interval and idle limit, in seconds.
  std::int64_t model_idle_seconds = 300;
};

// The most memory one call in flight adds to the server, for a pixel limit of
// max_pixels, beyond the compiled models and the networks they keep for concurrent
// requests. The picture is decoded once, straight from its file, and everything a
// pipeline derives from it has the size of the model's input, whatever the
// picture's proportions; what follows the picture is at most 12 bytes a pixel (its
// three colour bytes, a copy turned as the file's orientation asks, and a
// progressive JPEG's coefficients), the rest is a fixed part (the model's input
// and outputs, the aligned faces, the text of a TextClip call). The server's peak
// is then at most its warm idle size plus max_calls_in_flight times this bound.
inline std::int64_t CallMemoryBound(std::int64_t max_pixels) { return 12 * max_pixels + (32LL << 20); }

// The process-wide settings. Defaults until SetAiSettings is called.
const AiSettings& Settings();

// Replaces the settings. Call before any pipeline runs; not thread-safe.
void SetAiSettings(AiSettings settings);

// "<model_dir>/<file>", e.g. ModelPath("retina_face_320.xml") -> "model/retina_face_320.xml".
std::string ModelPath(const std::string& file);

}  // namespace tvl::ai
