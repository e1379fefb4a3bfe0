#include "services/config/config_file.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/known_folders.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::config {

namespace fs = std::filesystem;
namespace log = core::log;
using logging::kTargetConfig;

namespace {

constexpr std::chrono::milliseconds kRenameRetryPause{50};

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
  auto bytes = core::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!core::unicode::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Renames the damaged file to config.corrupted.TIME.json; true when it moved.
bool move_aside(const fs::path& config_path, const core::Clock& clock) {
  const std::string stamp = core::format_local_time(clock.now(), "%Y%m%d_%H%M%S");
  const fs::path backup = core::with_extension(config_path, "corrupted." + stamp + ".json");
  std::error_code ec;
  fs::rename(config_path, backup, ec);
  if (ec) {
    log::error(kTargetConfig, "Yapılandırma dosyası yedeklenemedi: {}. Dosyanın üzerine yazılmayacak.", ec.message());
    protect(config_path);
    return false;
  }
  fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write, ec);
  log::info(kTargetConfig, "Bozuk yapılandırma '{}' yoluna yedeklendi.", backup.string());
  return true;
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
