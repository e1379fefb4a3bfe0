#pragma once

// Whole-file reads, and replacing a file whole: write a fresh temporary
// sibling, then rename it over the target (which replaces whatever stood
// there, a link or a FIFO included, without opening it), with one retry of the
// rename after a pause. One process-wide lock per target is held from the
// temporary write through the rename, so two writers of the same file never
// interleave in its temporary file.
//
// The program's own files are read without blocking on what is not a regular
// file (a FIFO would block the opener, a device could give bytes for ever), and
// never past a cap.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/clock.hpp"

namespace vantorel::core {

// The file calls of the atomic write, swappable so that tests can watch their order.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int open(const char* path, int flags, mode_t mode) const;
  virtual ssize_t write(int fd, const void* data, std::size_t size) const;
  virtual int fsync(int fd) const;
  virtual int close(int fd) const;
  virtual int rename(const char* from, const char* to) const;
};

// The operating system's calls.
const FileCalls& system_file_calls();

struct AtomicWriteFailure {
  enum class Stage { WriteTemporary, Rename };
  Stage stage = Stage::WriteTemporary;
  std::error_code error;  // for Rename: the second attempt's error
};

// `temporary` must lie in the target's folder. It is created afresh: whatever
// stands at that name (a leftover, a link, a FIFO) is removed first and never
// opened; a folder there fails the write. Files are created 0600; a
// missing folder is created (0700 for the last level), a failure there is
// left to the write to report. After two failed renames the temporary file is
// removed and the target keeps its previous content. The temporary file is
// synced before the rename and the folder after it, so that neither the bytes
// nor the new name are lost to a power cut; a folder that cannot be synced
// (some file systems refuse) does not fail the write, whose rename already took.
std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temporary,
                                                              std::string_view bytes,
                                                              std::chrono::milliseconds retry_pause,
                                                              const Clock& clock = system_clock(),
                                                              const FileCalls& calls = system_file_calls());

// Errors of read_whole_file beyond the system's own.
enum class FileReadError { NotRegularFile = 1 };
const std::error_category& file_read_category();
std::error_code make_error_code(FileReadError error);

// A descriptor of the regular file at `path`, opened with `flags` (plus
// O_CLOEXEC, O_NONBLOCK and O_NOCTTY, so that a FIFO or a terminal standing
// there never blocks the opener) and, with O_CREAT, `mode`. Anything but a
// regular file gives FileReadError::NotRegularFile; the caller adds O_NOFOLLOW
// where a link must not be followed. `info`, when given, receives the file's
// status.
std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0,
                                                      struct stat* info = nullptr);

// The whole content of a regular file (a symbolic link to one is followed), at
// most `max_bytes` long. Opened without blocking; anything else (a FIFO, a
// device, a folder) gives FileReadError::NotRegularFile, a longer file
// std::errc::file_too_large, without reading past the cap.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// The lock that serialises writers of `target` within this process.
std::mutex& file_write_lock(const std::filesystem::path& target);

// Creates `dir` and its missing parents; the last level, when created here, gets mode 0700.
std::error_code create_private_dir(const std::filesystem::path& dir);

// The file name with its extension (the part after the last full stop) replaced.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// From this call on, what the process creates without a mode of its own
// choosing is private to the user (file-creation mask 077): the storage, caches
// and cookie jar that WebKit's helper processes create under the data folder
// among them, whenever they create them. The mask the process was started
// with stays the one of the programs it starts (see start_program). Call it
// first thing at start, before any thread or helper process exists.
void make_new_files_private();
// Gives the process back the mask it was started with, before it replaces
// itself with a new start of the program.
void restore_start_file_mask();
// The mask the process was started with, once make_new_files_private has run.
std::optional<mode_t> start_file_mask();

}  // namespace vantorel::core

template <>
struct std::is_error_code_enum<vantorel::core::FileReadError> : std::true_type {};
