#include "services/config/config_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/known_folders.hpp"
#include "services/logging/logging.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::config {

namespace fs = std::filesystem;
namespace log = core::log;
using logging::kTargetConfig;

namespace {

constexpr std::chrono::milliseconds kRenameRetryPause{50};
// Reading stops here: a longer config.json is not one the program wrote.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;
// Backups of one second's repairs: the plain name, then ".1" to this.
constexpr int kMaxBackupCounter = 99;
constexpr std::string_view kBackupPrefix = "config.corrupted.";
constexpr std::string_view kBackupSuffix = ".json";

std::mutex g_protected_mutex;
std::set<fs::path> g_protected;

void protect(const fs::path& path) {
  std::lock_guard lock(g_protected_mutex);
  g_protected.insert(path.lexically_normal());
}

bool is_protected(const fs::path& path) {
  std::lock_guard lock(g_protected_mutex);
  return g_protected.contains(path.lexically_normal());
}

// The file's bytes, or the error that kept them from being read as UTF-8 text.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = core::read_whole_file(path, kMaxConfigBytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!core::unicode::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Renames `from` to `to` unless `to` exists; false with errno set otherwise.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check first, as well as it can be done there.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// A moved-aside file keeps at most the owner's reading and writing (0600); a
// folder keeps its mode within 0700, so that it can still be opened; anything
// else (a link, a FIFO) is left as it is.
void make_backup_private(const fs::path& backup) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) return;
  const mode_t mode = st.st_mode & 07777;
  const mode_t allowed = S_ISREG(st.st_mode) ? 0600 : S_ISDIR(st.st_mode) ? 0700 : mode;
  if ((mode & allowed) != mode) (void)::fchmodat(AT_FDCWD, backup.c_str(), mode & allowed, AT_SYMLINK_NOFOLLOW);
}

// Renames the damaged file to config.corrupted.TIME.json, or to
// config.corrupted.TIME.N.json when an earlier repair of the same second
// holds that name; an existing backup is never replaced. True when it moved.
bool move_aside(const fs::path& config_path, const core::Clock& clock) {
  const std::string stamp = core::format_local_time(clock.now(), "%Y%m%d_%H%M%S");
  fs::path backup;
  std::error_code ec;
  for (int counter = 0; counter <= kMaxBackupCounter; ++counter) {
    const std::string middle = counter == 0 ? stamp : stamp + "." + std::to_string(counter);
    backup = core::with_extension(config_path, "corrupted." + middle + ".json");
    if (rename_without_replacing(config_path, backup)) {
      ec.clear();
      break;
    }
    ec = std::error_code(errno, std::generic_category());
    if (ec != std::errc::file_exists && ec != std::errc::directory_not_empty) break;
  }
  if (ec) {
    log::error(kTargetConfig, "Yapılandırma dosyası yedeklenemedi: {}. Dosyanın üzerine yazılmayacak.", ec.message());
    protect(config_path);
    return false;
  }
  make_backup_private(backup);
  log::info(kTargetConfig, "Bozuk yapılandırma '{}' yoluna yedeklendi.", backup.string());
  return true;
}

bool is_own_file_name(const std::string& name) {
  static constexpr std::string_view kNames[] = {
      "config.json",         "config.tmp",      "cache.json",
      "followed_cache.json", "cache.cache.tmp", "followed_cache.followed.tmp",
      logging::kLogFileName, logging::kOldLogFileName,
  };
  for (std::string_view own : kNames) {
    if (name == own) return true;
  }
  return name.size() > kBackupPrefix.size() + kBackupSuffix.size() && name.starts_with(kBackupPrefix) &&
         name.ends_with(kBackupSuffix);
}

void save_defaults_after_repair(const fs::path& config_path, const AppConfig& defaults, const core::Clock& clock) {
  if (auto saved = save_config(config_path, defaults, clock); !saved) {
    log::error(kTargetConfig, "Varsayılan yapılandırma kaydedilemedi: {}", saved.error().display_text());
  }
}

}  // namespace

ConfigPaths ConfigPaths::in_dir(const fs::path& dir) {
  return ConfigPaths{dir / "config.json", dir / "cache.json", dir / "followed_cache.json"};
}

fs::path config_dir() {
  const fs::path dir = platform::app_data_dir(platform::kAppFolderName);
  std::error_code ec = core::create_private_dir(dir);
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) log::warn(kTargetConfig, "Vantorel konfigürasyon klasörü oluşturulamadı: {}", ec.message());
  return dir;
}

void tighten_own_file_modes(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_own_file_name(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Only taken away: a file the user made read-only stays so.
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 0600) == mode) continue;
    // No link is followed at the change either, should the name have been replaced since. Failures are ignored.
    (void)::fchmodat(AT_FDCWD, path.c_str(), mode & 0600, AT_SYMLINK_NOFOLLOW);
  }
}

void migrate_legacy_config(const fs::path& config_path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(config_path, ec))) return;
  const fs::path legacy = platform::app_data_dir(kLegacyFolderName) / "config.json";
  if (!fs::exists(legacy, ec)) return;
  fs::copy_file(legacy, config_path, ec);
  if (ec) {
    log::warn(kTargetConfig, "Eski yapılandırma kopyalanamadı: {}", ec.message());
    return;
  }
  fs::permissions(config_path, fs::perms::owner_read | fs::perms::owner_write, ec);
}

AppConfig load_config(const fs::path& config_path, const core::Clock& clock) {
  std::error_code ec;
  const auto status = fs::symlink_status(config_path, ec);
  if (status.type() == fs::file_type::not_found) {
    AppConfig defaults = AppConfig::defaults();
    (void)save_config(config_path, defaults, clock);  // a failed save logs for itself
    return defaults;
  }

  auto text = read_text(config_path);
  if (!text) {
    log::warn(kTargetConfig, "Yapılandırma dosyası okunamadı: {}. Varsayılan kullanılıyor.", text.error());
    // Keep the user's settings and sign-in out of the way of later saves.
    move_aside(config_path, clock);
    return AppConfig::defaults();
  }

  auto parsed = AppConfig::from_json_text(*text);
  if (parsed) return std::move(*parsed);

  log::error(kTargetConfig, "Yapılandırma dosyası bozuk veya geçersiz JSON! Otomatik kurtarma başlatılıyor: {}",
             parsed.error().to_string());
  AppConfig defaults = AppConfig::defaults();
  if (move_aside(config_path, clock)) save_defaults_after_repair(config_path, defaults, clock);
  return defaults;
}

core::Result<void> save_config(const fs::path& path, const AppConfig& config, const core::Clock& clock) {
  if (is_protected(path)) {
    return core::fail(core::AppError::io(
        std::make_error_code(std::errc::operation_not_permitted),
        "Okunamayan yapılandırma dosyası yedeklenemediği için üzerine yazılmadı: " + path.string()));
  }
  const std::string text = config.to_pretty_json();
  auto written = core::write_file_atomically(path, core::with_extension(path, "tmp"), text, kRenameRetryPause, clock);
  if (written) return {};
  if (written.error().stage == core::AtomicWriteFailure::Stage::Rename) {
    log::error(kTargetConfig, "Yapılandırma dosyası atomik olarak yazılamadı: {}", written.error().error.message());
  }
  return core::fail(core::AppError::io(written.error().error));
}

void reset_protected_paths_for_tests() {
  std::lock_guard lock(g_protected_mutex);
  g_protected.clear();
}

}  // namespace vantorel::services::config
