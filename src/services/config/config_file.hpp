#pragma once

// config.json on disk: the configuration folder, the one-time migration from
// the earlier product's folder, loading with repair, and whole-record saves.

#include <filesystem>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "services/config/app_config.hpp"

namespace vantorel::services::config {

inline constexpr std::string_view kLegacyFolderName = "Pellucast";

struct ConfigPaths {
  std::filesystem::path config_path;
  std::filesystem::path cache_path;
  std::filesystem::path followed_cache_path;

  static ConfigPaths in_dir(const std::filesystem::path& dir);
};

// The configuration folder (user data folder + "Vantorel", private to the
// user), created when missing; a failure is logged and the path kept.
std::filesystem::path config_dir();

// Copies the legacy config.json into place when there is none yet.
void migrate_legacy_config(const std::filesystem::path& config_path);

// At start: the program's own files in `dir` (config, caches, their temporary
// files, backups and the log) that are regular files lose every permission
// beyond the owner's reading and writing (0644 becomes 0600, 0400 stays);
// links, folders and other names are left alone.
void tighten_own_file_modes(const std::filesystem::path& dir);

// The record to start with; never fails. A file that cannot be read (not a
// regular file, larger than 16 MiB, not UTF-8) or does not parse is moved
// aside first, to config.corrupted.TIME.json or, when a backup of the same
// second exists, config.corrupted.TIME.N.json; no backup is ever replaced.
// When it cannot be moved, later saves to `config_path` are refused so that
// the only copy is never replaced.
AppConfig load_config(const std::filesystem::path& config_path, const core::Clock& clock = core::system_clock());

// Writes the whole record (pretty form) through config.tmp and a rename.
core::Result<void> save_config(const std::filesystem::path& path, const AppConfig& config,
                               const core::Clock& clock = core::system_clock());

// Test hook: forgets which paths load_config protected.
void reset_protected_paths_for_tests();

}  // namespace vantorel::services::config
