#pragma once

// Private working folders in shared places (the temporary folder, the folder
// that holds the program's own): each made fresh by mkdtemp (0700), locked
// (flock) by the program for as long as it uses it, and removed with what it
// holds when done. A program that ends before it can remove one (a forced
// exit, a crash, SIGKILL) leaves it behind; the next start removes such
// left-overs, and nothing else: only this user's own folders (never a link),
// named as the program names them, unchanged for a while, locked by no
// program, and holding only what the program puts there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace vantorel::core {

// The temporary folder: $TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path temp_folder();

// Whether `name` is `prefix` followed by six letters or digits, as mkdtemp
// completes a name ending in "XXXXXX".
bool is_made_name(std::string_view name, std::string_view prefix);

class WorkFolder {
 public:
  // A new folder in `parent` named `prefix` and six characters of mkdtemp's,
  // locked until this object ends. Fails with the system's error.
  static Result<WorkFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Removes the folder (whatever then stands at its path) and drops the lock.
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  WorkFolder(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
  std::filesystem::path path_;
  int lock_ = -1;
};

// What one kind of working folder looks like.
struct WorkFolderKind {
  // The folders' own names.
  std::function<bool(std::string_view name)> name;
  // The names of the regular files such a folder holds and nothing else, each
  // unchanged for as long as the folder. Unset: the folder holds a whole tree
  // (an unpacked package), of files, folders and links of this user's, the
  // links never followed.
  std::function<bool(std::string_view name)> file;
};

// Removes the folders of `kind` in `parent` that are left over: this user's,
// not links, unchanged since before `cutoff` (their files too), not locked,
// and holding only what `kind` allows. Everything is looked at through
// descriptors opened without following links, so nothing outside them is
// touched. Returns how many were removed.
std::size_t remove_left_over_folders(const std::filesystem::path& parent, const WorkFolderKind& kind,
                                     std::chrono::system_clock::time_point cutoff);

}  // namespace vantorel::core
