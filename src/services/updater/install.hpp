#pragma once

// Putting a verified package in place of the program's folder. The package is
// a gzip-compressed tar archive of the folder's new content. It is unpacked
// into a new folder beside the program's, which is then swapped into place in
// one rename; the previous content stays beside it, under the name
// previous_install_dir() gives, until the new program has started and removes
// it. Until the swap, the program's folder is not touched at all.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace vantorel::services::updater {

struct InstallTarget {
  // The folder the program runs from; it is replaced whole.
  std::filesystem::path program_dir;
  // The program file the package must hold at its top level.
  std::string executable_name;
  // The tar program that unpacks the package.
  std::filesystem::path tar_program = "/usr/bin/tar";
};

// Where the previous content is kept after an install: "<folder>.previous-update"
// beside the program's folder.
std::filesystem::path previous_install_dir(const std::filesystem::path& program_dir);

// Whether an install could put a new folder in place: the program's folder
// is one of its own (its name starts with the product's package name) and
// both it and the folder around it may be written. The error says which
// condition failed.
core::Result<void> check_installable(const InstallTarget& target);

// Unpacks `package` beside the program's folder and swaps it in. On any
// failure before the swap, what was unpacked is removed and the program's
// folder is as it was.
boost::asio::awaitable<core::Result<void>> install_package(InstallTarget target, std::filesystem::path package);

// Removes the content an earlier install kept, once the new program runs.
// Returns true when there was such a folder.
bool remove_previous_install(const std::filesystem::path& program_dir);

// The folder a package is unpacked into lies beside the program's folder,
// named "." and the folder's name, ".update-" and mkdtemp's six characters,
// and is locked while the install uses it.
std::string staging_folder_prefix(const std::filesystem::path& program_dir);
// An unpacking folder unchanged for longer than this and locked by no program is left over.
inline constexpr std::chrono::minutes kStaleStagingFolderAge{1};

// At start: removes the unpacking folders that installs ended mid-way (a
// forced exit, a crash) left beside `program_dir`: this user's folders (never
// a link), named as above, unchanged for more than a minute, not locked and
// holding only this user's files, folders and links (never followed).
// Returns how many were removed.
std::size_t remove_stale_staging_folders(const std::filesystem::path& program_dir,
                                         const core::Clock& clock = core::system_clock());

}  // namespace vantorel::services::updater
