#include "app/website_data.hpp"

#include <fcntl.h>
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

// What WebKit left below `root` in earlier runs with a wider mask (its
// storage and cookie jar 0644 in 0755 folders) is made the user's alone: files
// at most 0600, folders at most 0700. Links are not followed. Failures are
// ignored: the folder above is private either way.
void tighten_below(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const mode_t mode = st.st_mode & 07777;
    const mode_t allowed = S_ISREG(st.st_mode) ? 0600 : S_ISDIR(st.st_mode) ? 0700 : mode;
    if ((mode & allowed) != mode) (void)::fchmodat(AT_FDCWD, it->path().c_str(), mode & allowed, AT_SYMLINK_NOFOLLOW);
  }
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
  tighten_below(root);
  return folders;
}

}  // namespace vantorel::app
