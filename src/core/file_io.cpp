#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace vantorel::core {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code result;
  if (::fchmod(fd, 0600) != 0) result = last_error();
  std::size_t done = 0;
  while (!result && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = last_error();
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must be on disk before the rename makes it the only copy.
  if (!result && ::fsync(fd) != 0) result = last_error();
  if (::close(fd) != 0 && !result) result = last_error();
  return result;
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::mutex& file_write_lock(const std::filesystem::path& target) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mutex);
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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::filesystem::path(std::string(extension)));
  return out;
}

std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temporary,
                                                              std::string_view bytes,
                                                              std::chrono::milliseconds retry_pause,
                                                              const Clock& clock) {
  std::lock_guard guard(file_write_lock(target));
  if (target.has_parent_path()) (void)create_private_dir(target.parent_path());

  if (auto ec = write_all(temporary, bytes)) {
    return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::WriteTemporary, ec});
  }
  if (!rename_over(temporary, target)) return {};
  clock.sleep_for(retry_pause);
  auto second = rename_over(temporary, target);
  if (!second) return {};
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::Rename, second});
}

}  // namespace vantorel::core
