#pragma once

#include <filesystem>
#include <optional>

namespace vantorel::platform {

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; none when neither can be had.
std::optional<std::filesystem::path> user_data_dir();

// user_data_dir() joined with `name`, with the current directory as the base
// when no user data folder is known.
std::filesystem::path app_data_dir(std::string_view name);

}  // namespace vantorel::platform
