#include "os/internal/pkg/libvips/libvips.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace tvl::libvips {
namespace {

// Once the environment is prepared, starting the library adds no variable: the
// environment array stays where it is, so a thread copying it for a program it starts
// never reads a freed one.
TEST(LibvipsStart, AddsNothingToAPreparedEnvironment) {
  ::unsetenv("VIPSHOME");
  PrepareEnvironment();
  const char* home = std::getenv("VIPSHOME");
  ASSERT_NE(home, nullptr);
  EXPECT_NE(std::string(home), "");
  char** before = environ;
  ASSERT_TRUE(Start());
  EXPECT_EQ(environ, before);
  EXPECT_STREQ(std::getenv("VIPSHOME"), home);
  Shutdown();
}

}  // namespace
}  // namespace tvl::libvips
