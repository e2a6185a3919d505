// Keys of the model runtime's cache of compiled models, one per model file.
#pragma once

namespace tvl::ai {

enum ModelKey : int {
  RETINA_FACE_320 = 0,       // "retina_face_320.xml", face detection
  WEBFACE_R50 = 2,           // "webface_r50.xml", face descriptors
  IMAGE_CLASSIFICATION = 3,  // "image_classification.xml"
  IMG_CLIP_RN50 = 4,         // "img_clip_rn50.xml", image embeddings
  TEXT_CLIP_RN50 = 5,        // "text_clip_rn50.xml", text embeddings
  CLIP_TOKENIZER = 6,        // "clip_tokenizer.xml", runs on "CPU"
};

}  // namespace tvl::ai
