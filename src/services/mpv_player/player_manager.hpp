#pragma once

// The player manager: the embedded player slots (each a video surface in the
// main window with a thread of its own that owns one libmpv instance), the
// libmpv library once loaded, and the main window's state that the slot
// surfaces follow. Built once at start-up and shared for the whole run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "platform/video_surfaces.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/live_load.hpp"
#include "services/mpv_player/slot_command.hpp"
#include "services/mpv_player/slot_thread.hpp"

namespace vantorel::services::mpv_player {

// Where the page wants a slot's video: device pixels relative to the top-left
// corner of the main window's client area.
using SlotRect = platform::SurfaceRect;

struct PlayerSlot {
  std::optional<SlotWorker> worker;  // the slot thread, once one started
  platform::SurfaceId host = 0;      // the slot's video surface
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
  ~MpvPlayerManager();
  MpvPlayerManager(const MpvPlayerManager&) = delete;
  MpvPlayerManager& operator=(const MpvPlayerManager&) = delete;

  core::EventSink* app_handle() const { return app_handle_; }
  std::thread::id main_thread() const { return ui_thread_; }
  bool main_window_minimized() const { return main_hidden.load(); }

  // Where libmpv is searched for; set before the first slot starts.
  void set_libmpv_search(LibmpvSearch search);
  // The loaded libmpv: the one this process already loaded from a candidate
  // of the search, or a fresh search (a failure keeps nothing, so the next
  // call searches again).
  core::Result<std::shared_ptr<const MpvLib>> libmpv();

  // What every slot thread's live loads use.
  void set_live_settings(LiveLoadSettings settings);
  LiveLoadSettings live_settings() const;

  // The slots by identifier ("main", "squad-0" ...), behind their lock.
  std::mutex slots_mutex;
  std::map<std::string, PlayerSlot> slots;

  // The main window is minimised or hidden: every slot surface stays hidden.
  std::atomic<bool> main_hidden{false};
  // The main window's video surfaces, once attached; cleared at shutdown.
  std::atomic<platform::VideoSurfaces*> surfaces{nullptr};
  // A layout pass is running (a nested one returns at once).
  std::atomic<bool> layout_busy{false};

  // Runs `work` on the main thread and waits for it; at once when called there.
  core::Result<void> run_on_ui_thread(std::function<void()> work);

  // The slot's surface, creating the slot and its hidden surface when the
  // slot does not exist yet.
  core::Result<platform::SurfaceId> slot_window(const std::string& slot_id);
  // A sending handle of the slot's running thread, starting the thread (and
  // creating the slot) when there is none; the new thread draws into the
  // slot's surface. Blocks while a thread starts: never the main thread.
  // When the surface cannot take the new instance's renderer, the thread
  // ends again and the load fails.
  core::Result<std::shared_ptr<SlotCommandChannel>> ensure_slot(const std::string& slot_id);
  // Queues one message for the slot's running thread; a slot without one drops it.
  core::Result<void> send_command(const std::string& slot_id, SlotCommand command);
  // Whether the slot's thread plays a live stream it cannot seek back in
  // (a slot without the seekable cache); false for a slot without a thread.
  bool live_unseekable(const std::string& slot_id);

  // The stops a slot has been given so far (its own and stops of every
  // slot). A load takes it when it arrives and queues its message with
  // `queue_unless_stopped`, so that a stop handled while the load was still
  // starting the slot's thread is not undone by the load landing after it.
  struct StopTicket {
    std::uint64_t slot_stops = 0;
    std::uint64_t all_stops = 0;
    bool operator==(const StopTicket&) const = default;
  };
  StopTicket stop_ticket(const std::string& slot_id);
  // Queues `command` for the slot's running thread unless the slot was
  // stopped after `ticket` was taken.
  enum class QueueOutcome { Queued, DroppedForStop, NoThread };
  QueueOutcome queue_unless_stopped(const std::string& slot_id, const StopTicket& ticket, SlotCommand command);
  // Records whether the page wants the slot shown (and above or below the
  // page, when given) and lays the surfaces out again.
  core::Result<void> set_slot_visible(bool visible, const std::string& slot_id, std::optional<bool> above_parent);
  // Stores the page's box (and layer, when given) for the slot, creating the
  // slot and its hidden surface when missing, and places the surface on the
  // main thread: shown when the slot is visible and the main window is not
  // minimised, otherwise moved and sized while hidden.
  core::Result<void> set_slot_bounds(const std::string& slot_id, SlotRect rect, std::optional<bool> above_parent);
  // Remembers the volume (0 to 100) or mute flag in the slot's entry, also
  // without a running thread, then sends it to the thread if one runs. A slot
  // without an entry remembers nothing.
  core::Result<void> set_slot_volume(const std::string& slot_id, double volume);
  core::Result<void> set_slot_mute(const std::string& slot_id, bool muted);
  // Stops playback in one slot and hides its surface. The slot's thread
  // leaves the slot: its surface lets go of the instance's renderer, then
  // the thread stops (the page gets its blank record), destroys the
  // instance and ends, giving back its memory. The next load starts a new one.
  core::Result<void> stop_slot(const std::string& slot_id);
  // The same for every slot; reports nothing.
  void stop_all_slots();
  // How long a stop waits for the stopped threads to stop playing (all of
  // them together) before their renderers leave the surfaces all the same.
  std::chrono::milliseconds stop_limit{3000};
  // Called by ensure_slot on its own thread once a new slot thread has
  // started and before its renderer is made, with no lock of the slots held
  // (tests hold the start there).
  std::function<void(const std::string& slot_id)> on_slot_thread_started;
  // Under slots_mutex: the threads stopped so far and not yet joined
  // (shutdown tells each to end, as its stop may not have yet, and joins them).
  std::vector<SlotWorker> take_retired_locked() { return std::exchange(retired_, {}); }

 private:
  core::EventSink* app_handle_;
  std::thread::id ui_thread_;
  mutable std::mutex settings_mutex_;  // never held together with slots_mutex
  LibmpvSearch search_ = LibmpvSearch::for_process(std::nullopt, false);
  LiveLoadSettings live_settings_;
  // Guarded by slots_mutex: stops by slot (also of slots without an entry),
  // and stops of every slot at once.
  std::map<std::string, std::uint64_t> slot_stops_;
  std::uint64_t all_stops_ = 0;
  StopTicket ticket_locked(const std::string& slot_id) const;
  // A slot thread taken out of its slot by a stop, with the slot's surface.
  struct Leaving {
    SlotWorker worker;
    platform::SurfaceId host = 0;
  };
  // Guarded by slots_mutex: threads stopped and not yet joined.
  std::vector<SlotWorker> retired_;
  // Under slots_mutex: takes the slot's thread (running or ended) out of it.
  static void take_worker(PlayerSlot& slot, std::vector<Leaving>& out);
  // What is left of a stop once every stop was sent: per leaving thread its
  // stop's answer, its surface and instance, and its channel.
  struct RetireStep {
    std::future<void> stopped;
    bool waits = false;
    platform::SurfaceId host = 0;
    mpv_handle* core = nullptr;
    std::shared_ptr<SlotCommandChannel> commands;
  };
  using RetireJob = std::vector<RetireStep>;
  // Takes each leaving thread out of playing: every one is told to stop
  // first; once they stopped (their video outputs gone; all of them within
  // stop_limit), their renderers leave the slots' surfaces on the main
  // thread (only those renderers: a newer thread's may be there already),
  // then they are told to end. They are kept to be joined. On the main
  // thread only the sending is done: the waiting goes to the retiring
  // thread. Not while holding slots_mutex.
  void retire(std::vector<Leaving> leaving);
  void finish_retire(RetireJob& job);
  // The retiring thread and its queue (made at the first stop on the main thread).
  std::mutex retiring_mutex_;
  std::condition_variable retiring_changed_;
  std::deque<std::shared_ptr<RetireJob>> retiring_;
  bool retiring_ends_ = false;
  std::thread retirer_;
  // Held by ensure_slot from its look at the slot to the new thread's
  // publication (never by the main thread, never inside slots_mutex).
  std::mutex starts_mutex_;
};

// The optional slot identifier of a page command, trimmed; blank means "main".
std::string slot_id_or_main(const std::optional<std::string>& slot_id);

// Hands the main window's video surfaces to the manager and lays them out once.
core::Result<void> attach_main_window(MpvPlayerManager& manager, platform::VideoSurfaces* surfaces);

// Window hooks: keep the player windows in step with the main window.
void on_main_window_restored(MpvPlayerManager& manager);
void on_main_window_minimized(MpvPlayerManager& manager);
void on_main_window_moved(MpvPlayerManager& manager);
void on_main_window_focused(MpvPlayerManager& manager);

// Stops every slot thread (Shutdown, then waits for it), then destroys every
// slot surface on the main thread. Never fails and may be repeated.
void shutdown_player_slots(MpvPlayerManager& manager);

}  // namespace vantorel::services::mpv_player
