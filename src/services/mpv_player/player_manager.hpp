#pragma once

// The player manager: the embedded player slots (each a video surface in the
// main window with a thread of its own that owns one libmpv instance), the
// libmpv library once loaded, and the main window's state that the slot
// surfaces follow. Built once at start-up and shared for the whole run.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/live_load.hpp"
#include "services/mpv_player/slot_command.hpp"
#include "services/mpv_player/slot_thread.hpp"

namespace vantorel::services::mpv_player {

// Where the page wants a slot's video: device pixels relative to the top-left
// corner of the main window's client area.
struct SlotRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const SlotRect&) const = default;
};

struct PlayerSlot {
  std::optional<SlotWorker> worker;  // the slot thread, once one started
  double volume = 100.0;             // handed to a newly started thread
  bool muted = false;
  std::optional<SlotRect> bounds;
  bool visible = false;
  bool above_parent = false;
};

class MpvPlayerManager {
 public:
  explicit MpvPlayerManager(std::thread::id ui_thread, core::EventSink* app_handle = nullptr)
      : app_handle_(app_handle), ui_thread_(ui_thread) {}
  MpvPlayerManager(const MpvPlayerManager&) = delete;
  MpvPlayerManager& operator=(const MpvPlayerManager&) = delete;

  core::EventSink* app_handle() const { return app_handle_; }
  std::thread::id main_thread() const { return ui_thread_; }
  bool main_window_minimized() const { return main_hidden.load(); }

  // Where libmpv is searched for; set before the first slot starts.
  void set_libmpv_search(LibmpvSearch search);
  // The loaded libmpv: the cached one, or a fresh search that is cached on
  // success (a failure leaves nothing cached, so the next call searches again).
  core::Result<std::shared_ptr<const MpvLib>> libmpv();

  // What every slot thread's live loads use.
  void set_live_settings(LiveLoadSettings settings);
  LiveLoadSettings live_settings() const;

  // The slots by identifier ("main", "squad-0" ...), behind their lock.
  std::mutex slots_mutex;
  std::map<std::string, PlayerSlot> slots;

  // The main window is minimised or hidden: every slot surface stays hidden.
  std::atomic<bool> main_hidden{false};

 private:
  core::EventSink* app_handle_;
  std::thread::id ui_thread_;
  mutable std::mutex mpv_lib_mutex_;  // never held together with slots_mutex
  std::shared_ptr<const MpvLib> mpv_lib_;
  LibmpvSearch search_ = LibmpvSearch::for_process(std::nullopt, false);
  LiveLoadSettings live_settings_;
};

// Window hooks: keep the player windows in step with the main window.
void on_main_window_restored(MpvPlayerManager& manager);
void on_main_window_minimized(MpvPlayerManager& manager);
void on_main_window_moved(MpvPlayerManager& manager);
void on_main_window_focused(MpvPlayerManager& manager);

// Stops every slot thread (Shutdown, then waits for it). Never fails and may
// be repeated.
void shutdown_player_slots(MpvPlayerManager& manager);

}  // namespace vantorel::services::mpv_player
