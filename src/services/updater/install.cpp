/*
 * Replaces the program's folder by renaming whole folders, not by overwriting files one by one.
 * install_package() checks the target, has tar unpack into a staging folder, checks the result,
 * clears an old kept copy and then swaps. The staging and kept folders take their names from two
 * helpers, and the cleanup functions find leftovers through the same helpers, so a change of
 * naming reaches both sides.
 */
#include "services/updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "core/process_runner.hpp"
#include "core/work_folder.hpp"
#include "core/unicode.hpp"

namespace vantorel::services::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnFolderPrefix = "vantorel";
constexpr std::string_view kPreviousSuffix = ".previous-update";

core::AppError not_writable(const fs::path& folder) {
  return core::AppError::update(
      fmt::format("Program klasörüne yazılamıyor ({}); güncelleme için yazma izni gerekli", folder.string()));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Swaps the two folders' names in one step where the file system allows it;
// elsewhere moves the old one aside, then the new one in (and back on failure).
core::Result<void> swap_into_place(const fs::path& staging, const fs::path& program_dir, const fs::path& previous) {
  // The exchange leaves no moment at which program_dir is missing. If moving the old content on to
  // `previous` then fails, that content is deleted and the install still counts as done.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) == 0) {
    // `staging` now holds the previous content.
    if (::rename(staging.c_str(), previous.c_str()) != 0) remove_quietly(staging);
    return {};
  }
  // EINVAL and ENOSYS mean that the file system or the kernel has no exchange, so only these two
  // go on to plain renames; an error such as EACCES ends here with both folders unmoved.
  if (errno != EINVAL && errno != ENOSYS) return core::fail(core::AppError::from_errno(errno));
  if (::rename(program_dir.c_str(), previous.c_str()) != 0) return core::fail(core::AppError::from_errno(errno));
  if (::rename(staging.c_str(), program_dir.c_str()) != 0) {
    // The rename back may overwrite errno, so the cause of the failure is kept first.
    const int err = errno;
    (void)::rename(previous.c_str(), program_dir.c_str());
    return core::fail(core::AppError::from_errno(err));
  }
  return {};
}

core::Result<void> check_unpacked(const fs::path& staging, const InstallTarget& target) {
  std::error_code ec;
  // symlink_status does not follow links, so a link under the executable's name is refused even
  // when it leads to a runnable file.
  const auto status = fs::symlink_status(staging / target.executable_name, ec);
  if (ec || status.type() != fs::file_type::regular ||
      (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return core::fail(core::AppError::update(
        fmt::format("Güncelleme paketinde çalıştırılabilir '{}' dosyası yok", target.executable_name)));
  }
  // The new folder gets the access rights of the one it replaces.
  const auto mode = fs::status(target.program_dir, ec).permissions();
  // mkdtemp makes folders with mode 0700, which would shut other users out. Failing to read or set
  // the mode does not fail the check.
  if (!ec) fs::permissions(staging, mode, fs::perm_options::replace, ec);
  return {};
}

}  // namespace

fs::path previous_install_dir(const fs::path& program_dir) {
  // A trailing slash makes filename() empty, so "/opt/vantorel/" is first cut to "/opt/vantorel";
  // both forms give "/opt/vantorel.previous-update".
  const fs::path dir = program_dir.filename().empty() ? program_dir.parent_path() : program_dir;
  return dir.parent_path() / (dir.filename().string() + std::string(kPreviousSuffix));
}

core::Result<void> check_installable(const InstallTarget& target) {
  const fs::path& dir = target.program_dir;
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  // A link is refused because a rename would move the link itself and not the folder behind it.
  if (ec || !dir.is_absolute() || status.type() != fs::file_type::directory || dir.filename().empty()) {
    return core::fail(core::AppError::update(fmt::format("Program klasörü bulunamadı ({})", dir.string())));
  }
  // The swap replaces the whole folder: it must be the program's own, never a
  // shared one such as a system bin folder or a build tree.
  if (!core::unicode::to_lower(dir.filename().string()).starts_with(kOwnFolderPrefix)) {
    return core::fail(core::AppError::update(
        fmt::format("Program kendi klasöründe kurulu değil ({}); güncelleme yapılamaz", dir.string())));
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return core::fail(not_writable(dir));
  // Creating the staging folder and renaming both change entries of the parent, so write access to
  // the program's folder alone is not enough.
  if (::access(dir.parent_path().c_str(), W_OK | X_OK) != 0) return core::fail(not_writable(dir.parent_path()));
  return {};
}

boost::asio::awaitable<core::Result<void>> install_package(InstallTarget target, fs::path package) {
  if (auto ok = check_installable(target); !ok) co_return ok;
  // Staging shares the program folder's parent because rename cannot cross file systems, which a
  // general temp folder could require.
  auto staging_folder =
      core::WorkFolder::create(target.program_dir.parent_path(), staging_folder_prefix(target.program_dir));
  if (!staging_folder) co_return core::fail(not_writable(target.program_dir.parent_path()));
  const fs::path staging = staging_folder->path();

  core::ProcessSpec spec;
  spec.program = target.tar_program;
  // The last two options make root's tar behave like an ordinary user's: files belong to whoever
  // runs it and modes follow the umask.
  spec.args = {"-x", "-z", "-f", package.string(), "-C", staging.string(), "--no-same-owner",
               "--no-same-permissions"};
  spec.discard_stdout = true;
  spec.capture_stderr = true;
  spec.max_stdout_bytes = 64 * 1024;
  auto unpacked = co_await core::run_process(std::move(spec));
  if (!unpacked || unpacked->exit_code != 0) {
    remove_quietly(staging);
    std::string why = unpacked ? unpacked->stderr_data : unpacked.error().message();
    if (const auto end = why.find('\n'); end != std::string::npos) why.resize(end);
    co_return core::fail(core::AppError::update(fmt::format("Güncelleme paketi açılamadı: {}", why)));
  }
  if (auto ok = check_unpacked(staging, target); !ok) {
    remove_quietly(staging);
    co_return ok;
  }
  const fs::path previous = previous_install_dir(target.program_dir);
  // rename cannot replace a folder that has content. The old copy goes only now, when the new
  // content has passed its check.
  remove_quietly(previous);  // left by an install whose program never started
  if (auto swapped = swap_into_place(staging, target.program_dir, previous); !swapped) {
    remove_quietly(staging);
    co_return core::fail(core::AppError::update(
        fmt::format("Yeni sürüm yerine konamadı: {}", swapped.error().message())));
  }
  co_return core::Result<void>{};
}

std::string staging_folder_prefix(const fs::path& program_dir) {
  const fs::path dir = program_dir.filename().empty() ? program_dir.parent_path() : program_dir;
  return "." + dir.filename().string() + ".update-";
}

std::size_t remove_stale_staging_folders(const fs::path& program_dir, const core::Clock& clock) {
  // Without this cut, parent_path() of "/opt/vantorel/" would be the program's folder itself, and
  // the search would run inside it.
  const fs::path dir = program_dir.filename().empty() ? program_dir.parent_path() : program_dir;
  const std::string prefix = staging_folder_prefix(dir);
  const core::WorkFolderKind kind{[&prefix](std::string_view name) { return core::is_made_name(name, prefix); }, {}};
  return core::remove_left_over_folders(dir.parent_path(), kind, clock.now() - kStaleStagingFolderAge);
}

bool remove_previous_install(const fs::path& program_dir) {
  const fs::path previous = previous_install_dir(program_dir);
  // The name rule of check_installable() guards this recursive delete too: for "/usr/bin" the name
  // is "bin.previous-update" and nothing is touched.
  if (!core::unicode::to_lower(previous.filename().string()).starts_with(kOwnFolderPrefix)) return false;
  std::error_code ec;
  if (fs::symlink_status(previous, ec).type() != fs::file_type::directory) return false;
  fs::remove_all(previous, ec);
  return true;
}

}  // namespace vantorel::services::updater
