// Embeddings with the small test models: the image model gives the three pooled
// CLIP-normalised channels, the text model the 77 token ids as floats; both replies
// are scaled to unit length. (The pooled mean of 50,176 float values is only
// close to the exact one, hence the tolerance on image vectors.)
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "ai/embed/clip.h"
#include "ai/testdata/testdata.h"

namespace tvl::ai {
namespace {

// Covers the scaled result and the two inputs without a usable norm, no values and all zeros,
// which must come back unchanged with false.
TEST(ClipNormalize, UnitLengthAndTheZeroCase) {
  struct Case {
    const char* name;
    std::vector<float> in, want;
    bool ok;
  } cases[] = {
      {"3, 4", {3, 4}, {0.6f, 0.8f}, true},
      {"all zero stays", {0, 0, 0}, {0, 0, 0}, false},
      {"empty", {}, {}, false},
      {"negative", {0, -2}, {0, -1}, true},
  };
  for (auto& c : cases) {
    ::testing::internal::CaptureStderr();
    bool ok = AMD64Clip::normalize(c.in.data(), c.in.size());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(c.in, c.want) << c.name;
    // Success must print nothing, so the captured text is compared in both outcomes.
    EXPECT_EQ(err, c.ok ? "" : "L2 norm is zero, cannot normalize\n") << c.name;
  }
}

// GoogleTest builds a new fixture object for each test, so each has its own folders and may delete
// a model file without disturbing the others.
class Clip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "pool");
    testing::MakeModels(dir_ / "model");
    testing::UseFolders(dir_ / "model", dir_ / "pool");
  }
  testing::TempDir dir_;
};

TEST_F(Clip, ImageVectorIsTheNormalisedChannels) {
  const double mean[3] = {0.48145466, 0.4578275, 0.40821073};
  const double scale[3] = {0.26862954, 0.26130258, 0.27577711};
  // The expected colour in RGB order; the picture below is written with the same colour as BGR {0,
  // 128, 255}. A missing channel swap would put the values in the wrong slots.
  const int rgb[3] = {255, 128, 0};
  double want[3], norm = 0;
  for (int c = 0; c < 3; ++c) {
    // Gives about 1.930, 0.169 and -1.480, with a norm near 2.438, so the reply should start with
    // about 0.792, 0.069 and -0.607.
    want[c] = (rgb[c] / 255.0 - mean[c]) / scale[c];
    norm += want[c] * want[c];
  }
  norm = std::sqrt(norm);
  // Both shapes must give the same vector; black borders around the wide picture would pull the
  // channel means down.
  for (auto [cols, rows] : {std::pair{224, 224}, std::pair{1000, 200}}) {  // squeezed, no borders
    testing::WriteSolid(dir_ / "pool/p.png", cols, rows, {0, 128, 255});
    ::ai::ImageClipRequest req;
    req.set_path(dir_ / "pool/p.png");
    ::ai::VectorResponse resp;
    auto st = AMD64Clip().imageClip(&req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.feature_size(), 1024);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(resp.feature(c), want[c] / norm, 2e-4) << cols << " channel " << c;
    // The slot after the three channels is zero, so they alone make up the norm.
    EXPECT_EQ(resp.feature(3), 0.0f);
  }

  ::ai::ImageClipRequest missing;
  missing.set_path(dir_ / "pool/missing.png");
  ::ai::VectorResponse resp;
  auto st = AMD64Clip().imageClip(&missing, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "图片读取错误");
}

// The ids of "Hello" have a norm of about 896.05, so the first value is 518 / 896.05, about 0.578.
// The empty text still gives two ids, hence a vector that can be scaled and not the zero case.
TEST_F(Clip, TextVectorIsTheNormalisedTokenIds) {
  struct Case {
    const char* text;
    std::vector<double> ids;
  } cases[] = {
      {"Hello", {518, 515, 519}},
      {"", {518, 519}},
  };
  for (const auto& c : cases) {
    ::ai::TextClipRequest req;
    req.set_text(c.text);
    ::ai::VectorResponse resp;
    auto st = AMD64Clip().textClip(&req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.feature_size(), 1024);
    double norm = 0, sum_sq = 0;
    // The listed ids are enough for the norm because the positions after them hold zero.
    for (double id : c.ids) norm += id * id;
    norm = std::sqrt(norm);
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_NEAR(resp.feature(i), c.ids[i] / norm, 1e-6) << c.text;
    EXPECT_EQ(resp.feature(c.ids.size()), 0.0f);
    // Summing the whole reply also catches stray values behind the positions checked one by one.
    for (float f : resp.feature()) sum_sq += f * f;
    EXPECT_NEAR(sum_sq, 1.0, 1e-6);
  }
}

// The tokenizer is loaded on the text path alone, so its absence must not reach image requests.
TEST_F(Clip, MissingTokenizerFailsTextButNotImages) {
  std::filesystem::remove(dir_ / "model/clip_tokenizer.xml");
  testing::WriteSolid(dir_ / "pool/p.png", 16, 16, {0, 128, 255});
  ::ai::TextClipRequest treq;
  treq.set_text("cat");
  ::ai::VectorResponse tresp;
  auto st = AMD64Clip().textClip(&treq, &tresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("clip_tokenizer"), std::string::npos) << st.error_message();

  ::ai::ImageClipRequest ireq;
  ireq.set_path(dir_ / "pool/p.png");
  ::ai::VectorResponse iresp;
  EXPECT_TRUE(AMD64Clip().imageClip(&ireq, &iresp).ok());
}

}  // namespace
}  // namespace tvl::ai
