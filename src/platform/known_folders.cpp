/*
 * Works out data folder paths from the environment on each call; no folder is created.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

namespace vantorel::platform {

std::optional<std::filesystem::path> user_data_dir() {
  // An empty value fails the '/' test too and counts as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::filesystem::path app_data_dir(std::string_view name) {
  // An absolute `name` would replace the base entirely.
  return user_data_dir().value_or(std::filesystem::path(".")) / std::filesystem::path(name);
}

}  // namespace vantorel::platform
