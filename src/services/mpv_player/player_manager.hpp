#pragma once

// The embedded player slots and the main window they follow. Until playback
// exists the manager only tracks the main window's minimised state; the slot
// map is empty.

#include <atomic>
#include <mutex>
#include <thread>

namespace vantorel::services::mpv_player {

class MpvPlayerManager {
 public:
  explicit MpvPlayerManager(std::thread::id main_thread) : main_thread_(main_thread) {}

  std::thread::id main_thread() const { return main_thread_; }
  bool main_window_minimized() const { return main_window_minimized_.load(); }

 private:
  friend void on_main_window_restored(MpvPlayerManager&);
  friend void on_main_window_minimized(MpvPlayerManager&);
  std::thread::id main_thread_;
  std::atomic<bool> main_window_minimized_{false};
};

// Window hooks: keep the player windows in step with the main window.
void on_main_window_restored(MpvPlayerManager& manager);
void on_main_window_minimized(MpvPlayerManager& manager);
void on_main_window_moved(MpvPlayerManager& manager);
void on_main_window_focused(MpvPlayerManager& manager);

// Stops every slot and destroys its windows.
void shutdown_player_slots(MpvPlayerManager& manager);

}  // namespace vantorel::services::mpv_player
