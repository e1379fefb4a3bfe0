#pragma once

// A folder made fresh (mkdtemp) that a display test's program takes as its
// data folder, runtime folder and home, so that nothing it writes (settings,
// caches, desktop shortcuts) leaves the test's own folder.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

// The program's own folder in `data_dir` (owner only), holding the given
// configuration and channel cache as the program would find them at start.
inline void seed_app_folder(const std::string& data_dir, const std::string& config_json, const std::string& cache_json) {
  const auto app_dir = std::filesystem::path(data_dir) / "Vantorel";
  std::filesystem::create_directories(app_dir);
  std::filesystem::permissions(app_dir, std::filesystem::perms::owner_all);
  std::ofstream(app_dir / "config.json") << config_json;
  std::ofstream(app_dir / "cache.json") << cache_json;
}

}  // namespace vantorel::test::integration
