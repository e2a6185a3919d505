// Image classification: the image squeezed to 260 x 260, RGB, one inference; the
// first class whose value is above 0.6 answers, class 0 meaning "no class".
#pragma once

#include "ai/classify/classify_image.h"
#include "ai/runtime/infer.h"

namespace tvl::ai {

inline constexpr const char* kNoConfidentClass = "没有高于置信度的分类";

class AMD64ClassifyImage : public IClassifyImage {
 public:
  static constexpr int kInputSize = 260;
  static constexpr float kThreshold = 0.6f;

  // Loads the label list unless it is loaded already.
  AMD64ClassifyImage();
  ~AMD64ClassifyImage() override = default;

  // OK with classId, className and prop; 3 "图片读取错误" for an unreadable image;
  // 7 for a path outside the pools; 13 "没有高于置信度的分类" when class 0 or no
  // class comes first above the threshold; 13 with the text of any exception.
  grpc::Status process(const ::ai::ClassificationRequest* request, ::ai::ClassificationResponse* response) override;

  static infer::CompiledModel CompileModel();
};

}  // namespace tvl::ai
