#pragma once

// Desktop launchers for the program: "Vantorel.desktop" on the user's desktop
// and in the user's applications folder. A repair at start-up points existing
// launchers at the running executable; a command creates the desktop one.
//
// Both are done by a small sh script run as a child process. The executable's
// path reaches the script only through the environment variable
// VNTR_SHORTCUT_TARGET, never on a command line; the script writes it into the
// launcher's Exec line quoted by the desktop-entry rules, so nothing in the
// path is ever run or expanded.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantorel::services::shortcut {

// The environment variable that carries the launcher's target to the scripts.
inline constexpr std::string_view kTargetVariable = "VNTR_SHORTCUT_TARGET";

// Points existing launchers at the target; writes "FIXED=" and the number of
// launchers it changed. An empty target gives "FIXED=0".
extern const std::string_view kRepairScript;
// Writes the desktop launcher for the target and then "OK"; an empty target
// ends with exit code 1 and an error text on stderr.
extern const std::string_view kCreateScript;

// How long the start-up repair may take before its script is killed.
inline constexpr std::chrono::milliseconds kRepairTimeLimit{10000};

// The count a repair script reported: the first line (trimmed) that begins
// with "FIXED=" decides; the rest, trimmed, read as an unsigned decimal number
// with an optional leading "+". Anything else gives 0.
unsigned parse_fixed_count(std::string_view output);

// The running executable, from /proc/self/exe. Io on failure.
core::Result<std::filesystem::path> current_executable();

// The start-up repair for the running executable. Returns the number of
// launchers changed and logs it when not 0. Io when the executable's path is
// unknown, the script cannot be run or does not end in time; General
// "Kısayollar onarılamadı" when it ends with a non-zero code.
boost::asio::awaitable<core::Result<unsigned>> repair_shortcuts();
// The same for a given target and time limit.
boost::asio::awaitable<core::Result<unsigned>> repair_shortcuts_for(std::string target,
                                                                     std::chrono::milliseconds time_limit);

// The command body: creates (or replaces) the desktop launcher for the running
// executable and returns "Masaüstü kısayolu başarıyla oluşturuldu!". Io when
// the executable's path is unknown or the script cannot be run; General
// "Kısayol oluşturulamadı: " and the script's stderr when it fails.
boost::asio::awaitable<core::Result<std::string>> create_desktop_shortcut();
// The same for a given target.
boost::asio::awaitable<core::Result<std::string>> create_desktop_shortcut_for(std::string target);

}  // namespace vantorel::services::shortcut
