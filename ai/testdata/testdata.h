// Shared fixtures of the AI tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ai/runtime/settings.h"

namespace tvl::ai::testing {

// A fresh folder under the system's temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvl-ai-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The generator script in the source tree.
inline std::string ModelScript() {
  const char* src = std::getenv("TARVELLE_SOURCE_DIR");
  std::string root = src ? src : ".";
  return root + "/ai/testdata/make_models.py";
}

// Writes the small test models, the tokenizer files and a three-line label list
// into folder. Throws when the generator fails.
inline void MakeModels(const std::string& folder) {
  std::string cmd = "/usr/bin/python3 '" + ModelScript() + "' '" + folder + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("model generator failed: " + cmd);
}

// A picture of one colour (blue, green, red) written as PNG.
inline void WriteSolid(const std::string& path, int width, int height, cv::Scalar bgr) {
  cv::Mat img(height, width, CV_8UC3, bgr);
  if (!cv::imwrite(path, img)) throw std::runtime_error("cannot write " + path);
}

// Points the process-wide settings at a model folder and one pool root.
inline void UseFolders(const std::string& model_dir, const std::string& pool_root) {
  AiSettings s;
  s.model_dir = model_dir;
  s.pool_roots = {pool_root};
  SetAiSettings(s);
}

}  // namespace tvl::ai::testing
