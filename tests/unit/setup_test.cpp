#include "app/setup.hpp"

#include <gtest/gtest.h>

using vantorel::app::is_development_build;

TEST(Setup, DevelopmentBuildsAreRecognisedByADebugFolderInAnyCase) {
  struct Case {
    const char* path;
    bool development;
  };
  const Case cases[] = {
      {"/home/u/src/vantorel/build/Debug/vantorel", true},
      {"/home/u/DEBUG/x/vantorel", true},
      {"C:\\src\\target\\debug\\vantorel", true},
      {"/usr/bin/vantorel", false},
      {"/opt/debugger/vantorel", false},
      {"/home/u/debug", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_development_build(std::filesystem::path(c.path)), c.development) << c.path;
  EXPECT_FALSE(is_development_build(vantorel::core::fail(vantorel::core::AppError::general("no path"))));
}
