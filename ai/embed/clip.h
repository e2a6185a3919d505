// Image and text embeddings of one CLIP model pair, both scaled to unit length so
// that images and texts can be compared.
#pragma once

#include <cstddef>

#include <grpcpp/support/status.h>

#include "ai/proto/ai_service.pb.h"
#include "ai/runtime/infer.h"

namespace tvl::ai {

class IClip {
 public:
  virtual ~IClip() = default;
  virtual grpc::Status textClip(const ::ai::TextClipRequest* request, ::ai::VectorResponse* response) = 0;
  virtual grpc::Status imageClip(const ::ai::ImageClipRequest* request, ::ai::VectorResponse* response) = 0;
};

class AMD64Clip : public IClip {
 public:
  static constexpr int kImageSize = 224;

  AMD64Clip() = default;
  ~AMD64Clip() override = default;

  // Tokenizer then text model. OK with the unit vector, or 13 with an exception's text.
  grpc::Status textClip(const ::ai::TextClipRequest* request, ::ai::VectorResponse* response) override;
  // The image squeezed to 224 x 224 (bicubic), RGB, CLIP-normalised. OK with the
  // unit vector; 3 "图片读取错误" for an unreadable image; 7 for a path outside the
  // pools; 13 with an exception's text.
  grpc::Status imageClip(const ::ai::ImageClipRequest* request, ::ai::VectorResponse* response) override;

  // Scales values to unit L2 length in place. With no values or a zero norm it
  // writes "L2 norm is zero, cannot normalize" to standard error, leaves them
  // unchanged and returns false.
  static bool normalize(float* values, std::size_t n);

  static infer::CompiledModel CompileImageModel();
  static infer::CompiledModel CompileTokenizer();
  static infer::CompiledModel CompileTextModel();
};

}  // namespace tvl::ai
