#pragma once

// Log targets of the program's own modules, each defined here once. A
// record's target is this literal text, not something derived from file names.

#include <string_view>

namespace vantorel::core::log {

inline constexpr std::string_view kTargetLib = "vantorel_lib";
inline constexpr std::string_view kTargetConfig = "vantorel_lib::services::config";
inline constexpr std::string_view kTargetLogging = "vantorel_lib::services::logging";
inline constexpr std::string_view kTargetPolling = "vantorel_lib::services::polling";
inline constexpr std::string_view kTargetSound = "vantorel_lib::services::sound";
inline constexpr std::string_view kTargetShortcut = "vantorel_lib::services::shortcut";
inline constexpr std::string_view kTargetPlayer = "vantorel_lib::services::player";
inline constexpr std::string_view kTargetMpvPlayer = "vantorel_lib::services::mpv_player";
inline constexpr std::string_view kTargetHlsPipe = "vantorel_lib::services::hls_pipe";
inline constexpr std::string_view kTargetChat = "vantorel_lib::services::chat";
inline constexpr std::string_view kTargetUpdater = "vantorel_lib::services::updater";

}  // namespace vantorel::core::log
