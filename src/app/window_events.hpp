#pragma once

// The program's answers to what the shell reports on the main thread: the
// tray menu, events of the main window, and the end of the event loop. They bring the main window forward, mute notifications, quit, keep
// the player windows in step with the main window, close to the tray, and
// save the main window's geometry before exit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "platform/shell.hpp"
#include "services/config/app_config.hpp"
#include "services/config/config_file.hpp"
#include "services/mpv_player/player_manager.hpp"

namespace vantorel::app {

inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::string_view kTrayItemShow = "show";
inline constexpr std::string_view kTrayItemToggleNotifications = "toggle-notifications";
inline constexpr std::string_view kTrayItemQuit = "quit";

inline constexpr std::string_view kEventNotificationsChanged = "notifications-changed";
inline constexpr std::string_view kEventWindowDpiChanged = "window-dpi-changed";

// What the handlers reach. `state` and `mpv` are null until setup has built them.
struct AppHandles {
  platform::Shell* shell = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<services::mpv_player::MpvPlayerManager> mpv;
  // Set once a quit from the tray or a system request has run the exit steps.
  bool quitting = false;
  // Set as the steps that end the program begin, whatever began them (a
  // quit, a close of the main window that ends it, the end of the loop).
  bool exit_steps_begun = false;
  // The quit was asked for to start the program again (after an update).
  bool restart_requested = false;
  // Called on the main thread as the steps that end the program begin (a
  // quit, or a close of the main window that ends it), before the first of
  // them: the program starts the time limit on its exit here.
  std::function<void()> exit_steps_begin;
};

// Shows, un-minimises and focuses window "main" (each failure ignored), then
// lets the player windows reappear.
void show_main_window(AppHandles& handles);

// ---- tray ------------------------------------------------------------------

using platform::CheckItem;

// "toggle-notifications", "show" or "quit"; any other id does nothing.
void handle_tray_menu_event(CheckItem& mute_item, AppHandles& handles, std::string_view id);

using platform::TrayMenuItem;

// The three menu items in their order. The mute mark is the negation of
// `notifications_enabled`, read without waiting: no state, or a lock that is
// taken at this instant, leaves it unchecked.
std::vector<TrayMenuItem> tray_menu_items(const AppState* state);

// ---- system requests -------------------------------------------------------------

// A request of the system to end the program (SIGTERM, SIGINT, SIGHUP, named
// by `signal`) quits as the tray's "quit" does, with its own log line; once
// the program is quitting, further requests do nothing.
void handle_quit_request(AppHandles& handles, std::string_view signal);

// The user answered the message that says the page cannot be shown (its
// process kept ending): the program quits as the tray's "quit" does, with
// its own log line. Does nothing once the program is quitting.
void quit_after_page_lost(AppHandles& handles);

// The page asks for a restart (after an update): the quit steps run as for
// the tray's quit, with their own log line, and the program starts again once
// the event loop has ended. Does nothing once the program is quitting.
void request_restart(AppHandles& handles);

// ---- main window -------------------------------------------------------------

using platform::CloseDecision;
using platform::WindowEvent;
using platform::WindowEventKind;

// Handles events of window "main" only; everything else is ignored. The
// answer matters only for CloseRequested: Prevent when the window was hidden
// to the tray instead of closing.
CloseDecision on_window_event(AppHandles& handles, platform::AppWindow& window, const WindowEvent& event);

// ---- event loop ----------------------------------------------------------------

enum class RunEvent { ExitRequested, Exit, Other };

// Both ending events save the geometry of "main" and stop every player; the
// exit itself is never prevented.
void on_run_event(AppHandles& handles, RunEvent event);

// ---- geometry ------------------------------------------------------------------

// Logical size from physical pixels: divided by the scale, rounded half away
// from zero, limited to 0..4294967295, then at least 820 by 560.
std::uint32_t logical_width(std::uint32_t physical, double scale);
std::uint32_t logical_height(std::uint32_t physical, double scale);
// Logical coordinate from physical pixels: the same rounding, limited to int32.
std::int32_t logical_coordinate(std::int32_t physical, double scale);

// Writes the window's maximised flag and, unless it is maximised or
// minimised, its logical size and position into the configuration (waiting
// for the write lock), then saves a copy taken under the lock after releasing
// it. A failed save is logged. Returns that copy, also when the file could
// not be written; nullopt only without a configuration.
std::optional<services::config::AppConfig> save_window_state(platform::AppWindow& window, const SharedConfig& config,
                                                             const services::config::ConfigPaths& paths);
std::optional<services::config::AppConfig> save_window_state(platform::AppWindow& window, AppState& state);

}  // namespace vantorel::app
