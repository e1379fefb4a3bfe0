/*
 * Reads regular files whole under a size cap and replaces files through a synced temporary file
 * and a rename. A read gets its descriptor from open_regular_file, which has already checked the
 * type, and then loops to the end of the file. A write holds the target's lock while it makes the
 * folder, fills and syncs the temporary file, renames it and syncs the folder, in that order.
 * State shared by the whole process is the registry of locks and the start mask, which
 * make_new_files_private has to record before the two functions that use it have any effect or
 * value.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>

namespace vantorel::core {

namespace {

// Reads errno, so it must run right after the failed call; the error paths here take the error
// first and close the descriptor afterwards, since close may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A category of its own keeps FileReadError's value 1 from comparing equal to the system error
// numbered 1.
class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vantorel.file_read"; }
  std::string message(int value) const override {
    switch (static_cast<FileReadError>(value)) {
      case FileReadError::NotRegularFile:
        return "Not a regular file";
    }
    return "Unknown file read error";
  }
};

// A file created here and now at `path`, 0600, open for writing. Whatever
// stood at that name (an earlier write's leftover, a link, a FIFO) is removed
// first and never opened; a folder there is left alone and fails the create.
int create_fresh(const FileCalls& calls, const std::filesystem::path& path) {
  (void)::unlink(path.c_str());
  // O_EXCL makes the open fail if something appears at the name again after the unlink, so the
  // bytes never go into a file that was not created here.
  return calls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes `bytes` into a fresh temporary file at `temporary`, synced to disk.
std::error_code write_all(const FileCalls& calls, const std::filesystem::path& temporary, std::string_view bytes) {
  const int fd = create_fresh(calls, temporary);
  if (fd < 0) return last_error();
  std::error_code result;
  // The mode given to open is reduced by the process mask (a mask of 0277 would leave 0400);
  // fchmod sets 0600 whatever the mask is.
  if (::fchmod(fd, 0600) != 0) result = last_error();
  std::size_t done = 0;
  while (!result && done < bytes.size()) {
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
    // from offset 4. After EINTR the same range is offered again.
    const ssize_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = last_error();
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must be on disk before the rename makes it the only copy.
  if (!result && calls.fsync(fd) != 0) result = last_error();
  // close stands first in the condition so that it also runs after an earlier failure; its own
  // error counts only if there was none before.
  if (calls.close(fd) != 0 && !result) result = last_error();
  return result;
}

std::error_code rename_over(const FileCalls& calls, const std::filesystem::path& from,
                            const std::filesystem::path& to) {
  if (calls.rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// Makes a rename in `folder` durable. Failures are ignored: the rename has taken effect either way.
void sync_folder(const FileCalls& calls, const std::filesystem::path& folder) {
  // A bare file name such as "a.json" has an empty parent path, which open cannot take; its folder
  // is the current one.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = calls.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)calls.fsync(fd);
  (void)calls.close(fd);
}

}  // namespace

int FileCalls::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
ssize_t FileCalls::write(int fd, const void* data, std::size_t size) const { return ::write(fd, data, size); }
int FileCalls::fsync(int fd) const { return ::fsync(fd); }
int FileCalls::close(int fd) const { return ::close(fd); }
int FileCalls::rename(const char* from, const char* to) const { return ::rename(from, to); }

const FileCalls& system_file_calls() {
  static const FileCalls calls;
  return calls;
}

const std::error_category& file_read_category() {
  // Error codes compare their categories by address, so all of them must refer to this one object.
  static const FileReadCategory category;
  return category;
}

std::error_code make_error_code(FileReadError error) { return {static_cast<int>(error), file_read_category()}; }

// On success the descriptor belongs to the caller, who must close it; on failure it is already
// closed and `info` is left unwritten.
std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                                                      struct stat* info) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file checked is the one
  // that will be read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(make_error_code(FileReadError::NotRegularFile));
  }
  if (info != nullptr) *info = st;
  return fd;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st {};
  const auto opened = open_regular_file(path, O_RDONLY, 0, &st);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // A file of exactly max_bytes passes; a longer one is refused before its first byte is read.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    // The loop ends at the real end of the file, not at st_size, which is only a hint for the
    // reservation.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
  }
  ::close(fd);
  return out;
}

std::mutex& file_write_lock(const std::filesystem::path& target) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mutex);
  // The normal form lets "a/./b" and "a/b" share a lock, but a relative and an absolute path to
  // one file get two, so writers must name a target alike. Entries are never erased, which keeps
  // the returned reference valid.
  auto& slot = locks[target.lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::error_code create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  // EEXIST is no failure, because another thread or process may have made the folder since the
  // check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

namespace {

constexpr mode_t kPrivateMask = 077;
// The mask the process was started with, once make_new_files_private has run; -1 before.
std::atomic<int> g_start_mask{-1};

}  // namespace

void make_new_files_private() {
  const mode_t start = ::umask(kPrivateMask);
  int expected = -1;
  // A second call (a test starting the program twice in one process) keeps the first start's mask.
  (void)g_start_mask.compare_exchange_strong(expected, static_cast<int>(start));
}

// Does nothing while the recorded mask is still -1.
void restore_start_file_mask() {
  const int start = g_start_mask.load();
  if (start >= 0) (void)::umask(static_cast<mode_t>(start));
}

std::optional<mode_t> start_file_mask() {
  const int start = g_start_mask.load();
  if (start < 0) return std::nullopt;
  return static_cast<mode_t>(start);
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  // A missing full stop is added, so "tmp" and ".tmp" both turn "state.json" into "state.tmp"; an
  // empty extension removes the old one.
  out.replace_extension(std::filesystem::path(std::string(extension)));
  return out;
}

std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temporary,
                                                              std::string_view bytes,
                                                              std::chrono::milliseconds retry_pause,
                                                              const Clock& clock, const FileCalls& calls) {
  // Held until the function returns, so another writer of this target also waits through the retry
  // pause.
  std::lock_guard guard(file_write_lock(target));
  if (target.has_parent_path()) (void)create_private_dir(target.parent_path());

  if (auto ec = write_all(calls, temporary, bytes)) {
    return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::WriteTemporary, ec});
  }
  auto renamed = rename_over(calls, temporary, target);
  // A set error code converts to true, so this branch means that the rename failed.
  if (renamed) {
    clock.sleep_for(retry_pause);
    renamed = rename_over(calls, temporary, target);
  }
  if (!renamed) {
    sync_folder(calls, target.parent_path());
    return {};
  }
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::Rename, renamed});
}

}  // namespace vantorel::core
