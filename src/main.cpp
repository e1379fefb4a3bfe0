// Start-up: the logger first, then the configuration folder, migration and the
// loaded (or repaired) configuration.

#include <fmt/format.h>

#include "services/config/config_file.hpp"
#include "services/logging/logging.hpp"

int main() {
  using namespace vantorel;
  services::logging::init_logger();

  const auto dir = services::config::config_dir();
  const auto paths = services::config::ConfigPaths::in_dir(dir);
  services::config::migrate_legacy_config(paths.config_path);
  const auto config = services::config::load_config(paths.config_path);

  fmt::print("Vantorel: configuration loaded from {} ({} favourite channels).\n", paths.config_path.string(),
             config.favorites.size());
  fmt::print("The desktop window is not part of this build yet.\n");
  return 0;
}
