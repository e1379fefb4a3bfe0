/*
 * Turns window, tray, signal and run-loop events into actions on the saved configuration, the
 * players and the shell. Quits from the tray, a signal, a lost page or a restart request share
 * quit_program, while closing the main window either hides it or runs similar steps and lets the
 * close go on. Window geometry is read first, stored in the shared configuration under its write
 * lock, and written to disk from a copy once the lock is released. Most handles may be null, and a
 * step whose handle is missing is skipped.
 */
#include "app/window_events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "services/logging/targets.hpp"
#include "services/player/external_players.hpp"

namespace vantorel::app {

namespace {

namespace config = services::config;
namespace mpv_player = services::mpv_player;
using services::logging::kTargetLib;

// The same floor that restore_window_geometry applies, so a saved size is not below the one
// restored.
constexpr std::uint32_t kMinWidth = 820;
constexpr std::uint32_t kMinHeight = 560;

// physical / scale rounded half away from zero, saturated into [T's range];
// a quotient that is not a number becomes 0.
template <class T>
T scale_saturating(double physical, double scale) {
  // 1500 at scale 1.5 gives 1000, and -3 at scale 2 gives -2. A scale of 0 gives infinity, which
  // saturates below, or for 0 / 0 not a number.
  const double rounded = std::round(physical / scale);
  // Has to come before the range checks: a NaN fails both comparisons and would reach the cast.
  if (std::isnan(rounded)) return 0;
  constexpr auto lowest = std::numeric_limits<T>::min();
  constexpr auto highest = std::numeric_limits<T>::max();
  // The limits are tested before the cast, because converting an out-of-range double to an integer
  // type is undefined behaviour.
  if (rounded <= static_cast<double>(lowest)) return lowest;
  if (rounded >= static_cast<double>(highest)) return highest;
  return static_cast<T>(rounded);
}

void kill_external_players_of(AppState& state) {
  if (state.external_players) services::player::kill_external_players(*state.external_players);
}

void shutdown_players_of(AppHandles& handles) {
  if (handles.mpv) mpv_player::shutdown_player_slots(*handles.mpv);
}

platform::AppWindow* main_window(AppHandles& handles) {
  return handles.shell != nullptr ? handles.shell->window(kMainWindowLabel) : nullptr;
}

// The flip stays in memory and is still announced to the page when saving fails; the failure is
// only logged.
void toggle_notifications(CheckItem& mute_item, AppHandles& handles) {
  if (!handles.state || !handles.state->config) return;
  AppState& state = *handles.state;

  bool was_enabled = false;
  config::AppConfig copy;
  {
    // The flip and the copy happen under one write lock, so the file and the event carry exactly
    // this change. The block ends before the disk write, which would otherwise hold up other users
    // of the configuration.
    auto guard = state.config->write_blocking();
    was_enabled = guard->notifications_enabled;
    guard->notifications_enabled = !was_enabled;
    copy = *guard;
  }
  // Checked while notifications are muted.
  mute_item.set_checked(was_enabled);

  if (state.paths) {
    if (auto saved = config::save_config(state.paths->config_path, copy); !saved) {
      core::log::warn(kTargetLib, "Bildirim ayarı kaydedilemedi: {}", saved.error().display_text());
    }
  }
  if (handles.shell != nullptr) {
    (void)handles.shell->emit(kEventNotificationsChanged, nlohmann::ordered_json(copy.notifications_enabled));
  }
}

void begin_exit_steps(AppHandles& handles) {
  // Set before the optional callback runs, so the callback already finds the flag true.
  handles.exit_steps_begun = true;
  if (handles.exit_steps_begin) handles.exit_steps_begin();
}

// The exit steps of a deliberate quit: geometry, players, the log line, then exit code 0.
void quit_program(AppHandles& handles, const std::string& logged) {
  // Set before any other step, so a signal, a lost page or a restart request arriving during the
  // exit returns early instead of starting it again.
  handles.quitting = true;
  begin_exit_steps(handles);
  if (handles.state) {
    // The geometry is saved while the window can still be queried; a missing window skips only the
    // save.
    if (auto* window = main_window(handles)) (void)save_window_state(*window, *handles.state);
    kill_external_players_of(*handles.state);
  }
  shutdown_players_of(handles);
  core::log::info(kTargetLib, "{}", logged);
  if (handles.shell != nullptr) handles.shell->exit(0);
}

void quit_from_tray(AppHandles& handles) { quit_program(handles, "Uygulama tepsi menüsünden kapatıldı."); }

CloseDecision on_main_close_requested(AppHandles& handles, platform::AppWindow& window) {
  if (!handles.state) return CloseDecision::Proceed;
  // The setting comes from the copy the save took under the write lock, so a
  // lock held elsewhere delays the close but never turns hiding into quitting.
  const auto saved = save_window_state(window, *handles.state);
  // The save yields nothing when the configuration or its paths are missing, and the close then
  // counts as a real one.
  const bool to_tray = saved.has_value() && saved->minimize_to_tray;
  if (to_tray) {
    if (handles.mpv) mpv_player::on_main_window_minimized(*handles.mpv);
    (void)window.hide();
    // Prevent keeps the hidden window alive, so show_main_window can bring it back later.
    return CloseDecision::Prevent;
  }
  begin_exit_steps(handles);
  kill_external_players_of(*handles.state);
  shutdown_players_of(handles);
  return CloseDecision::Proceed;
}

}  // namespace

// Undoes both ways the window can be out of sight, hidden to the tray or minimised, before asking
// for focus. The player is told even when there is no window, as the counterpart of the minimised
// notice sent on hiding.
void show_main_window(AppHandles& handles) {
  if (auto* window = main_window(handles)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  if (handles.mpv) mpv_player::on_main_window_restored(*handles.mpv);
}

// An unknown id is ignored. Only the notifications entry uses `mute_item`.
void handle_tray_menu_event(CheckItem& mute_item, AppHandles& handles, std::string_view id) {
  if (id == kTrayItemToggleNotifications) {
    toggle_notifications(mute_item, handles);
  } else if (id == kTrayItemShow) {
    show_main_window(handles);
  } else if (id == kTrayItemQuit) {
    quit_from_tray(handles);
  }
}

void handle_quit_request(AppHandles& handles, std::string_view signal) {
  if (handles.quitting) return;
  quit_program(handles, fmt::format("Uygulama {} sinyaliyle kapatıldı.", signal));
}

void quit_after_page_lost(AppHandles& handles) {
  if (handles.quitting) return;
  quit_program(handles, "Uygulama, sayfası gösterilemediği için kapatıldı.");
}

void request_restart(AppHandles& handles) {
  if (handles.quitting) return;
  // Set after the check above, so a quit already under way does not become a restart, and before
  // the exit steps, so whatever runs during them can see it.
  handles.restart_requested = true;
  quit_program(handles, "Uygulama güncelleme için yeniden başlatılıyor.");
}

std::vector<TrayMenuItem> tray_menu_items(const AppState* state) {
  bool muted = false;
  if (state != nullptr && state->config) {
    // try_read does not wait: while another holder has the lock, the menu is built at once with
    // the entry shown as not muted.
    if (auto guard = state->config->try_read()) muted = !(*guard)->notifications_enabled;
  }
  return {
      TrayMenuItem{std::string(kTrayItemShow), "Uygulamayı Göster", false, false},
      TrayMenuItem{std::string(kTrayItemToggleNotifications), "Bildirimleri Sessize Al", true, muted},
      TrayMenuItem{std::string(kTrayItemQuit), "Çıkış", false, false},
  };
}

// Events of other windows pass through untouched. For the main window, CloseRequested is the one
// kind that can return Prevent.
CloseDecision on_window_event(AppHandles& handles, platform::AppWindow& window, const WindowEvent& event) {
  if (window.label() != kMainWindowLabel) return CloseDecision::Proceed;

  switch (event.kind) {
    case WindowEventKind::Resized:
      if (handles.mpv) {
        // A size with a zero side is taken as minimised: 1280 by 720 reports the window restored,
        // 0 by 0 reports it minimised.
        if (event.width != 0 && event.height != 0) {
          mpv_player::on_main_window_restored(*handles.mpv);
        } else {
          mpv_player::on_main_window_minimized(*handles.mpv);
        }
      }
      break;
    case WindowEventKind::Moved:
      if (handles.mpv) mpv_player::on_main_window_moved(*handles.mpv);
      break;
    case WindowEventKind::CloseRequested:
      return on_main_close_requested(handles, window);
    case WindowEventKind::Focused:
      if (handles.mpv) mpv_player::on_main_window_focused(*handles.mpv);
      break;
    case WindowEventKind::ScaleFactorChanged:
      if (handles.shell != nullptr) {
        (void)handles.shell->emit(kEventWindowDpiChanged, nlohmann::ordered_json(event.scale_factor));
      }
      // A new scale changes the physical place of the window's content even if the window stays
      // put, so the player gets the same notice as for a move.
      if (handles.mpv) mpv_player::on_main_window_moved(*handles.mpv);
      break;
    case WindowEventKind::Unfocused:
    case WindowEventKind::Destroyed:
    case WindowEventKind::Other:
      break;
  }
  return CloseDecision::Proceed;
}

// Can run for ExitRequested and again for Exit, also after quit_program has done the same work, so
// the functions called here must tolerate being repeated.
void on_run_event(AppHandles& handles, RunEvent event) {
  if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
  handles.exit_steps_begun = true;
  if (handles.state) {
    if (auto* window = main_window(handles)) {
      (void)save_window_state(*window, *handles.state);
      kill_external_players_of(*handles.state);
    }
  }
  shutdown_players_of(handles);
}

// 2400 at scale 1.5 is stored as 1600; 1000 at scale 2 would be 500 and is raised to 820.
std::uint32_t logical_width(std::uint32_t physical, double scale) {
  const auto width = scale_saturating<std::uint32_t>(physical, scale);
  return width <= kMinWidth ? kMinWidth : width;
}

// 1080 at scale 1.5 is stored as 720; 600 at the same scale would be 400 and is raised to 560.
std::uint32_t logical_height(std::uint32_t physical, double scale) {
  const auto height = scale_saturating<std::uint32_t>(physical, scale);
  return height <= kMinHeight ? kMinHeight : height;
}

// No floor applies, since a window on a monitor left of or above the first has negative
// coordinates: -1920 at scale 1.5 becomes -1280.
std::int32_t logical_coordinate(std::int32_t physical, double scale) {
  return scale_saturating<std::int32_t>(physical, scale);
}

// The window is queried before the lock is taken, so the lock is not held during toolkit calls.
// The write lock blocks, so the caller must not already hold it.
std::optional<config::AppConfig> save_window_state(platform::AppWindow& window, const SharedConfig& shared,
                                                   const config::ConfigPaths& paths) {
  if (!shared) return std::nullopt;

  const bool maximized = window.is_maximized().value_or(false);
  // An iconified window's size and position are not the ones to restore.
  const bool minimized = window.is_minimized().value_or(false);
  const double scale = window.scale_factor().value_or(1.0);

  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  // A failed query leaves the pair empty, and the stored size is then kept; the position below
  // works the same way.
  if (auto inner = window.inner_size()) {
    size.emplace(logical_width(inner->width, scale), logical_height(inner->height, scale));
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  if (auto outer = window.outer_position()) {
    position.emplace(logical_coordinate(outer->x, scale), logical_coordinate(outer->y, scale));
  }

  config::AppConfig copy;
  {
    auto guard = shared->write_blocking();
    guard->window_maximized = maximized;
    // A maximised window fills the screen, and storing that size would lose the normal one to
    // return to. The maximised flag itself is stored in either case.
    if (!maximized && !minimized) {
      if (size) {
        guard->window_width = size->first;
        guard->window_height = size->second;
      }
      if (position) {
        guard->window_x = position->first;
        guard->window_y = position->second;
      }
    }
    copy = *guard;
  }

  if (auto saved = config::save_config(paths.config_path, copy); !saved) {
    core::log::warn(kTargetLib, "Pencere durumu kaydedilemedi: {}", saved.error().display_text());
  }
  // Returned even when the write failed, as the close handler needs the tray setting from it
  // regardless of the disk.
  return copy;
}

std::optional<config::AppConfig> save_window_state(platform::AppWindow& window, AppState& state) {
  // Without paths the configuration in memory is left unchanged too.
  if (!state.paths) return std::nullopt;
  return save_window_state(window, state.config, *state.paths);
}

}  // namespace vantorel::app
