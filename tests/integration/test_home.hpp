#pragma once

// A folder made fresh (mkdtemp) that a display test's program takes as its
// data folder, runtime folder and home, so that nothing it writes (settings,
// caches, desktop shortcuts) leaves the test's own folder.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vantorel::test::integration {

// The folder's path, with XDG_DATA_HOME, XDG_RUNTIME_DIR and HOME set to it;
// empty when it could not be made.
inline std::string fresh_test_home(const std::string& name) {
  std::string folder = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (mkdtemp(folder.data()) == nullptr) return {};
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("HOME", folder.c_str(), 1);
  return folder;
}

}  // namespace vantorel::test::integration
