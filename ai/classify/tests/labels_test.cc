// The label list: taken line by line as written, loaded once per process, and tried
// again on every call until the file can be opened. (Its own binary: the list is
// process-wide.)
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ai/classify/classify_image.h"
#include "ai/testdata/testdata.h"

namespace tvl::ai {
namespace {

TEST(Labels, RetriedUntilFoundThenLoadedOnce) {
  testing::TempDir dir;
  const std::string path = dir / "labels.txt";

  IClassifyImage::initializeLabels(path);
  EXPECT_FALSE(IClassifyImage::initialized);
  EXPECT_EQ(IClassifyImage::getLabel(1), "");

  // Carriage returns stay, empty lines are labels, the last line needs no newline.
  std::ofstream(path) << "none\r\nperson\r\n\ncat";
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { IClassifyImage::initializeLabels(path); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(IClassifyImage::initialized);
  EXPECT_EQ(IClassifyImage::labels, (std::vector<std::string>{"none\r", "person\r", "", "cat"}));
  EXPECT_EQ(IClassifyImage::getLabel(3), "cat");
  EXPECT_EQ(IClassifyImage::getLabel(4), "");
  EXPECT_EQ(IClassifyImage::getLabel(UINT64_MAX), "");

  std::ofstream(path) << "changed\n";
  IClassifyImage::initializeLabels(path);
  EXPECT_EQ(IClassifyImage::getLabel(0), "none\r");
}

}  // namespace
}  // namespace tvl::ai
