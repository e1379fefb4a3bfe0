#include "services/mpv_player/player_manager.hpp"

#include <vector>

namespace vantorel::services::mpv_player {

void MpvPlayerManager::set_libmpv_search(LibmpvSearch search) {
  std::lock_guard lock(mpv_lib_mutex_);
  search_ = std::move(search);
}

core::Result<std::shared_ptr<const MpvLib>> MpvPlayerManager::libmpv() {
  std::lock_guard lock(mpv_lib_mutex_);
  if (mpv_lib_) return mpv_lib_;
  auto loaded = load_libmpv(search_);
  if (!loaded) return core::fail(std::move(loaded.error()));
  mpv_lib_ = *loaded;
  return mpv_lib_;
}

void MpvPlayerManager::set_live_settings(LiveLoadSettings settings) {
  std::lock_guard lock(mpv_lib_mutex_);
  live_settings_ = std::move(settings);
}

LiveLoadSettings MpvPlayerManager::live_settings() const {
  std::lock_guard lock(mpv_lib_mutex_);
  return live_settings_;
}

void on_main_window_restored(MpvPlayerManager& manager) { manager.main_hidden = false; }
void on_main_window_minimized(MpvPlayerManager& manager) { manager.main_hidden = true; }

// The slot surfaces follow the main window by themselves; nothing to re-lay out yet.
void on_main_window_moved(MpvPlayerManager&) {}
void on_main_window_focused(MpvPlayerManager&) {}

void shutdown_player_slots(MpvPlayerManager& manager) {
  std::vector<SlotWorker> workers;
  {
    std::lock_guard lock(manager.slots_mutex);
    for (auto& [id, slot] : manager.slots) {
      if (slot.worker) {
        workers.push_back(std::move(*slot.worker));
        slot.worker.reset();
      }
    }
  }
  // Every thread gets its Shutdown before the first join, so they end together.
  for (SlotWorker& worker : workers) (void)worker.send(slot_command::Shutdown{});
  for (SlotWorker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace vantorel::services::mpv_player
