#include "app/website_data.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::app {

namespace {

// Creates `dir` (its last level 0700) and makes sure it is a folder of its own
// with mode 0700.
std::error_code make_private(const std::filesystem::path& dir) {
  if (auto ec = core::create_private_dir(dir)) return ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

platform::WebsiteDataFolders prepare_website_data_folders(const std::filesystem::path& app_dir) {
  const auto root = app_dir / "webkit";
  platform::WebsiteDataFolders folders{root / "data", root / "cache"};
  for (const auto& dir : {root, folders.data, folders.cache}) {
    if (auto ec = make_private(dir)) {
      core::log::warn(services::logging::kTargetLib,
                      "Web görünümü veri klasörü hazırlanamadı ({}): {}. Site verileri yalnızca bellekte tutulacak.",
                      dir.string(), ec.message());
      return {};
    }
  }
  return folders;
}

}  // namespace vantorel::app
