#include "services/mpv_player/player_manager.hpp"

namespace vantorel::services::mpv_player {

void on_main_window_restored(MpvPlayerManager& manager) { manager.main_window_minimized_ = false; }
void on_main_window_minimized(MpvPlayerManager& manager) { manager.main_window_minimized_ = true; }

// With no slots there is nothing to lay out, raise or stop yet.
void on_main_window_moved(MpvPlayerManager&) {}
void on_main_window_focused(MpvPlayerManager&) {}
void shutdown_player_slots(MpvPlayerManager&) {}

}  // namespace vantorel::services::mpv_player
