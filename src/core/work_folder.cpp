/*
 * Makes locked scratch folders and clears away the ones no program holds any more.
 * WorkFolder::create makes a folder and locks it; the object's end removes the tree, then drops
 * the lock. The clean-up lists the parent, picks folders by name, and for each checks owner and
 * age, tries the same lock without waiting, inspects the content and only then deletes. That flock
 * is what tells a folder in use from an abandoned one, so it must be held through every deleting
 * step.
 */
#include "core/work_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantorel::core {

namespace fs = std::filesystem;

namespace {

// Deeper trees than this are not the program's: they are left alone.
constexpr int kMaxDepth = 64;

// Owns one descriptor; copying is deleted because two owners would close the same number twice.
// The negative result of a failed open may be passed in and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Strictly before: a time equal to the cutoff counts as too recent. Writing to a file does not
// move its folder's modification time, so files need a check of their own.
bool changed_before(const struct stat& st, std::chrono::system_clock::time_point cutoff) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return changed < cutoff;
}

// The names in the folder open as `dir`, without "." and ".."; nothing when it cannot be read.
std::optional<std::vector<std::string>> names_in(int dir) {
  // closedir also closes the descriptor given to fdopendir, so the listing gets a copy and `dir`
  // stays usable for the caller's next calls.
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return std::nullopt;
  }
  // The copy shares its position with `dir`, which an earlier listing left at the end.
  ::rewinddir(listing);
  // Names are collected before they are acted on, so remove_contents does not delete from a folder
  // while readdir walks it.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Whether everything in the folder open as `dir` is this user's and what `kind` allows.
bool holds_only_its_own(int dir, const WorkFolderKind& kind, std::chrono::system_clock::time_point cutoff, int depth) {
  const auto names = names_in(dir);
  if (!names || depth > kMaxDepth) return false;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::getuid()) return false;
    // With `kind.file` set the folder must be flat: a subfolder or link fails S_ISREG. Without it
    // subfolders are walked, and a socket, pipe or device refuses the whole folder.
    if (kind.file) {
      if (!S_ISREG(st.st_mode) || !kind.file(name) || !changed_before(st, cutoff)) return false;
    } else if (S_ISDIR(st.st_mode)) {
      const Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !holds_only_its_own(sub.get(), kind, cutoff, depth + 1)) return false;
    } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return false;
    }
  }
  return true;
}

// Empties the folder open as `dir`; a link is removed itself, never followed.
bool remove_contents(int dir, int depth) {
  const auto names = names_in(dir);
  if (!names || depth > kMaxDepth) return false;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      const Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !remove_contents(sub.get(), depth + 1)) return false;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return false;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Removes the folder `name` in the folder open as `parent` when it is a left-over of this user's.
bool remove_left_over(int parent, const std::string& name, const WorkFolderKind& kind,
                      std::chrono::system_clock::time_point cutoff) {
  const Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;  // a link, not a folder, or gone
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      !changed_before(st, cutoff)) {
    return false;
  }
  // A running program holds the lock of the folder it uses.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The whole tree is inspected before anything goes, so one foreign entry deep inside leaves all
  // of it in place. `folder` keeps the lock until after the last unlinkat.
  if (!holds_only_its_own(folder.get(), kind, cutoff, 0) || !remove_contents(folder.get(), 0)) return false;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

fs::path temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// With prefix `app-`, `app-a1B2c3` passes; `app-a1B2c` (five characters) and `app-a1B2c_` do not.
bool is_made_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view tail = name.substr(prefix.size());
  if (tail.size() != 6) return false;
  for (char c : tail) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

Result<WorkFolder> WorkFolder::create(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in `pattern`, which then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(AppError::from_errno(errno));
  const int lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close and rmdir may overwrite errno.
    const int err = errno;
    if (lock >= 0) ::close(lock);
    (void)::rmdir(pattern.c_str());
    return fail(AppError::from_errno(err));
  }
  return WorkFolder(fs::path(pattern), lock);
}

// The source is left with an empty path and -1, which its destructor skips; otherwise it would
// remove the folder under its new owner.
WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}

WorkFolder::~WorkFolder() {
  // Removal comes before the close that releases the lock, so another program's clean-up cannot
  // lock a half-removed folder.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  if (lock_ >= 0) ::close(lock_);
}

std::size_t remove_left_over_folders(const fs::path& parent, const WorkFolderKind& kind,
                                     std::chrono::system_clock::time_point cutoff) {
  const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  const auto names = names_in(dir.get());
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    // An unset `kind.name` matches no folder, so nothing is removed.
    if (kind.name && kind.name(name) && remove_left_over(dir.get(), name, kind, cutoff)) ++removed;
  }
  return removed;
}

}  // namespace vantorel::core
