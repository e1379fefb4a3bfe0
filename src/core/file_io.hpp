#pragma once

// Whole-file reads, and replacing a file whole: write a temporary sibling, then rename it over the
// target, with one retry of the rename after a pause. One process-wide lock
// per target is held from the temporary write through the rename, so two
// writers of the same file never interleave in its temporary file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/clock.hpp"

namespace vantorel::core {

struct AtomicWriteFailure {
  enum class Stage { WriteTemporary, Rename };
  Stage stage = Stage::WriteTemporary;
  std::error_code error;  // for Rename: the second attempt's error
};

// `temporary` must lie in the target's folder. Files are created 0600; a
// missing folder is created (0700 for the last level), a failure there is
// left to the write to report. After two failed renames the temporary file is
// removed and the target keeps its previous content.
std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temporary,
                                                              std::string_view bytes,
                                                              std::chrono::milliseconds retry_pause,
                                                              const Clock& clock = system_clock());

// The whole content of a file (regular files and anything readable).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The lock that serialises writers of `target` within this process.
std::mutex& file_write_lock(const std::filesystem::path& target);

// Creates `dir` and its missing parents; the last level, when created here, gets mode 0700.
std::error_code create_private_dir(const std::filesystem::path& dir);

// The file name with its extension (the part after the last full stop) replaced.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace vantorel::core
