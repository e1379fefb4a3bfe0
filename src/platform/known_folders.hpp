#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantorel::platform {

// The folder of the program's own files under the user data folder.
inline constexpr std::string_view kAppFolderName = "Vantorel";

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; none when neither can be had.
std::optional<std::filesystem::path> user_data_dir();

// user_data_dir() joined with `name`, with the current directory as the base
// when no user data folder is known.
std::filesystem::path app_data_dir(std::string_view name);

}  // namespace vantorel::platform
