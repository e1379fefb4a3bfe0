#include "services/mpv_player/player_manager.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "services/mpv_player/slot_layout.hpp"
#include "services/mpv_player/surface_renderer.hpp"

namespace vantorel::services::mpv_player {

void MpvPlayerManager::set_libmpv_search(LibmpvSearch search) {
  std::lock_guard lock(settings_mutex_);
  search_ = std::move(search);
}

core::Result<std::shared_ptr<const MpvLib>> MpvPlayerManager::libmpv() {
  LibmpvSearch search;
  {
    std::lock_guard lock(settings_mutex_);
    search = search_;
  }
  return load_libmpv(search);  // the process's loaded libraries keep it
}

void MpvPlayerManager::set_live_settings(LiveLoadSettings settings) {
  std::lock_guard lock(settings_mutex_);
  live_settings_ = std::move(settings);
}

LiveLoadSettings MpvPlayerManager::live_settings() const {
  std::lock_guard lock(settings_mutex_);
  return live_settings_;
}

core::Result<void> MpvPlayerManager::run_on_ui_thread(std::function<void()> work) {
  if (std::this_thread::get_id() == ui_thread_) {
    work();
    return {};
  }
  platform::VideoSurfaces* host = surfaces.load();
  if (host == nullptr) {
    return core::fail(core::AppError::general("Ana UI iş parçacığı çağrısı başarısız: ana pencere bağlı değil"));
  }
  return host->run_on_main_thread(std::move(work));
}

core::Result<platform::SurfaceId> MpvPlayerManager::slot_window(const std::string& slot_id) {
  {
    std::lock_guard lock(slots_mutex);
    if (auto it = slots.find(slot_id); it != slots.end()) return it->second.host;
  }
  core::Result<platform::SurfaceId> created = core::fail(core::AppError::general("Ana pencere bulunamadı"));
  auto handed = run_on_ui_thread([this, &created] {
    if (platform::VideoSurfaces* host = surfaces.load()) created = host->create_surface();
  });
  if (!handed) return core::fail(std::move(handed.error()));
  if (!created) return created;
  std::unique_lock lock(slots_mutex);
  if (auto it = slots.find(slot_id); it != slots.end()) {
    // Another caller created the slot meanwhile: its surface stays, ours goes.
    const platform::SurfaceId stored = it->second.host;
    lock.unlock();
    if (*created != stored) {
      (void)run_on_ui_thread([this, id = *created] {
        if (platform::VideoSurfaces* host = surfaces.load()) host->destroy_surface(id);
      });
    }
    return stored;
  }
  PlayerSlot slot;
  slot.host = *created;
  slots.emplace(slot_id, std::move(slot));
  return *created;
}

core::Result<std::shared_ptr<SlotCommandChannel>> MpvPlayerManager::ensure_slot(const std::string& slot_id) {
  auto host = slot_window(slot_id);
  if (!host) return core::fail(std::move(host.error()));
  auto lib = libmpv();  // its own lock, released before the slot lock is taken
  if (!lib) return core::fail(std::move(lib.error()));
  const LiveLoadSettings live = live_settings();
  // One start at a time, from the look at the slot to the new thread's
  // publication: the thread is put in its slot only once its renderer
  // exists, so that no stop can take it (and destroy its instance) before
  // the renderer that keeps the instance alive has been made.
  std::lock_guard one_start(starts_mutex_);
  SlotThreadInputs inputs;
  StopTicket ticket;
  {
    std::lock_guard lock(slots_mutex);
    ticket = ticket_locked(slot_id);
    auto it = slots.find(slot_id);
    if (it == slots.end()) return core::fail(core::AppError::general("Oynatıcı slotu bulunamadı"));
    PlayerSlot& slot = it->second;
    if (slot.worker && slot.worker->running()) return slot.worker->commands;
    if (slot.worker) {
      if (slot.worker->thread.joinable()) slot.worker->thread.detach();  // it has ended
      slot.worker.reset();
    }
    inputs.app_handle = app_handle_;
    inputs.slot_id = slot_id;
    inputs.lib = *lib;
    inputs.volume = slot.volume;
    inputs.muted = slot.muted;
    inputs.live = live;
  }
  auto started = start_slot_thread(std::move(inputs));
  if (!started) return core::fail(std::move(started.error()));
  SlotWorker worker = std::move(*started);
  if (on_slot_thread_started) on_slot_thread_started(slot_id);
  // The new instance draws into the slot's surface.
  if (worker.core != nullptr) {
    auto renderer = std::make_shared<MpvSurfaceRenderer>(*lib, worker.core);
    // A surface that lets go of it later (its GL failed once realised, and
    // so did software) fails the load then: the slot stops, saying why.
    renderer->on_cannot_draw([commands = worker.commands](std::string why) {
      (void)commands->try_push(slot_command::SurfaceLost{std::move(why)});
    });
    core::Result<void> attached = core::fail(core::AppError::general("ana pencere bağlı değil"));
    auto handed = run_on_ui_thread([this, id = *host, renderer = std::move(renderer), &attached]() mutable {
      // The host takes it only while the slot's surface is still there and can draw.
      if (platform::VideoSurfaces* host_surfaces = surfaces.load()) attached = host_surfaces->set_renderer(id, std::move(renderer));
    });
    if (!handed || !attached) {
      // An instance nothing draws would play sound behind an empty box: it
      // ends, and the slot is left without a thread for the next load.
      worker.shut_down();
      const std::string reason = handed ? attached.error().message() : handed.error().message();
      return core::fail(core::AppError::general(fmt::format("mpv görüntüsü video yüzeyine bağlanamadı: {}", reason)));
    }
  }
  std::shared_ptr<SlotCommandChannel> channel = worker.commands;
  bool slot_left = true;
  {
    std::lock_guard lock(slots_mutex);
    if (auto it = slots.find(slot_id); it != slots.end()) {
      slot_left = false;
      // A stop of the slot while its thread started: the thread leaves as
      // a stopped one does, and what was queued for it is dropped as the
      // stop's (its caller's ticket tells it so).
      if (ticket_locked(slot_id) == ticket) {
        it->second.worker = std::move(worker);
        return channel;
      }
    }
  }
  // The slots were shut down meanwhile, or the slot stopped: the thread
  // leaves as a stopped one does.
  std::vector<Leaving> leaving;
  leaving.push_back(Leaving{std::move(worker), *host});
  retire(std::move(leaving));
  if (!slot_left) return channel;
  return core::fail(core::AppError::general("Oynatıcı slotu bulunamadı"));
}

core::Result<void> MpvPlayerManager::send_command(const std::string& slot_id, SlotCommand command) {
  std::shared_ptr<SlotCommandChannel> channel;
  {
    std::lock_guard lock(slots_mutex);
    if (auto it = slots.find(slot_id); it != slots.end() && it->second.worker && it->second.worker->running()) {
      channel = it->second.worker->commands;
    }
  }
  if (channel) (void)channel->try_push(std::move(command));  // a thread that ended meanwhile drops it
  return {};
}

bool MpvPlayerManager::live_unseekable(const std::string& slot_id) {
  std::lock_guard lock(slots_mutex);
  const auto it = slots.find(slot_id);
  if (it == slots.end() || !it->second.worker || !it->second.worker->running()) return false;
  const auto& flag = it->second.worker->live_unseekable;
  return flag && flag->load();
}

MpvPlayerManager::StopTicket MpvPlayerManager::ticket_locked(const std::string& slot_id) const {
  const auto it = slot_stops_.find(slot_id);
  return StopTicket{it == slot_stops_.end() ? 0 : it->second, all_stops_};
}

MpvPlayerManager::StopTicket MpvPlayerManager::stop_ticket(const std::string& slot_id) {
  std::lock_guard lock(slots_mutex);
  return ticket_locked(slot_id);
}

MpvPlayerManager::QueueOutcome MpvPlayerManager::queue_unless_stopped(const std::string& slot_id,
                                                                     const StopTicket& ticket, SlotCommand command) {
  std::lock_guard lock(slots_mutex);
  if (ticket_locked(slot_id) != ticket) return QueueOutcome::DroppedForStop;
  auto it = slots.find(slot_id);
  // Under the lock: a stop cannot come between the check and the queueing.
  if (it == slots.end() || !it->second.worker ||
      it->second.worker->commands->try_push(std::move(command)) != SlotCommandChannel::TryPush::Queued) {
    return QueueOutcome::NoThread;
  }
  return QueueOutcome::Queued;
}

core::Result<void> MpvPlayerManager::set_slot_visible(bool visible, const std::string& slot_id,
                                                      std::optional<bool> above_parent) {
  if (visible) {
    if (auto host = slot_window(slot_id); !host) return core::fail(std::move(host.error()));
  }
  std::vector<SlotLayout> snapshot;
  {
    std::lock_guard lock(slots_mutex);
    auto it = slots.find(slot_id);
    if (it == slots.end()) return {};
    it->second.visible = visible;
    if (above_parent) it->second.above_parent = *above_parent;
    snapshot = layout_snapshot(slots);
  }
  return run_on_ui_thread([this, snapshot = std::move(snapshot)] { sync_slot_windows(*this, snapshot); });
}

core::Result<void> MpvPlayerManager::set_slot_bounds(const std::string& slot_id, SlotRect rect,
                                                     std::optional<bool> above_parent) {
  auto host = slot_window(slot_id);
  if (!host) return core::fail(std::move(host.error()));
  bool show = false;
  bool above = false;
  std::vector<SlotLayout> snapshot;
  {
    std::lock_guard lock(slots_mutex);
    if (auto it = slots.find(slot_id); it != slots.end()) {
      it->second.bounds = rect;
      if (above_parent) it->second.above_parent = *above_parent;
      show = it->second.visible && !main_hidden.load();
      above = it->second.above_parent;
    }
    snapshot = layout_snapshot(slots);
  }
  return run_on_ui_thread([this, id = *host, rect, show, above, snapshot = std::move(snapshot)] {
    apply_slot_bounds(*this, id, rect, show, above, snapshot);
  });
}

namespace {

// Writes into the slot's entry under the lock, then sends to its running thread.
template <class Write>
core::Result<void> remember_then_send(MpvPlayerManager& manager, const std::string& slot_id, Write write,
                                      SlotCommand command) {
  std::shared_ptr<SlotCommandChannel> channel;
  {
    std::lock_guard lock(manager.slots_mutex);
    auto it = manager.slots.find(slot_id);
    if (it == manager.slots.end()) return {};
    write(it->second);
    if (it->second.worker && it->second.worker->running()) channel = it->second.worker->commands;
  }
  if (channel) (void)channel->try_push(std::move(command));
  return {};
}

}  // namespace

core::Result<void> MpvPlayerManager::set_slot_volume(const std::string& slot_id, double volume) {
  return remember_then_send(
      *this, slot_id, [volume](PlayerSlot& slot) { slot.volume = volume; }, slot_command::SetVolume{volume});
}

core::Result<void> MpvPlayerManager::set_slot_mute(const std::string& slot_id, bool muted) {
  return remember_then_send(
      *this, slot_id, [muted](PlayerSlot& slot) { slot.muted = muted; }, slot_command::SetMute{muted});
}

MpvPlayerManager::~MpvPlayerManager() {
  {
    std::lock_guard lock(retiring_mutex_);
    retiring_ends_ = true;
  }
  retiring_changed_.notify_all();
  if (retirer_.joinable()) retirer_.join();
  // Told to end long ago; one still waiting for its renderer to go is left to end alone.
  for (SlotWorker& worker : retired_) {
    if (!worker.thread.joinable()) continue;
    if (worker.running()) {
      worker.thread.detach();
    } else {
      worker.thread.join();
    }
  }
}

void MpvPlayerManager::take_worker(PlayerSlot& slot, std::vector<Leaving>& out) {
  if (!slot.worker) return;
  out.push_back(Leaving{std::move(*slot.worker), slot.host});
  slot.worker.reset();
}

void MpvPlayerManager::retire(std::vector<Leaving> leaving) {
  if (leaving.empty()) return;
  // Every thread is told to stop before anything waits for one: they stop together.
  auto job = std::make_shared<RetireJob>();
  for (Leaving& gone : leaving) {
    auto handled = std::make_shared<std::promise<void>>();
    RetireStep step;
    step.stopped = handled->get_future();
    // (A thread without an instance has nothing drawn to wait for.)
    step.waits = gone.worker.send(slot_command::Stop{std::move(handled)}) && gone.worker.core != nullptr;
    step.host = gone.host;
    step.core = gone.worker.core;
    step.commands = gone.worker.commands;
    job->push_back(std::move(step));
  }
  std::vector<SlotWorker> ended;
  {
    std::lock_guard lock(slots_mutex);
    // Threads retired earlier that have ended by now are joined (at once).
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->running()) {
        ++it;
      } else {
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      }
    }
    for (Leaving& gone : leaving) retired_.push_back(std::move(gone.worker));
  }
  for (SlotWorker& worker : ended) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  if (std::this_thread::get_id() != ui_thread_) {
    finish_retire(*job);
    return;
  }
  // The main thread never waits for a slot thread: a stopping video output
  // may itself be waiting for the main thread.
  {
    std::lock_guard lock(retiring_mutex_);
    retiring_.push_back(std::move(job));
    if (!retirer_.joinable()) {
      retirer_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "player-stops");
        std::unique_lock lock(retiring_mutex_);
        for (;;) {
          retiring_changed_.wait(lock, [this] { return retiring_ends_ || !retiring_.empty(); });
          if (retiring_.empty()) return;
          std::shared_ptr<RetireJob> next = std::move(retiring_.front());
          retiring_.pop_front();
          lock.unlock();
          finish_retire(*next);
          lock.lock();
        }
      });
    }
  }
  retiring_changed_.notify_all();
}

void MpvPlayerManager::finish_retire(RetireJob& job) {
  // Playback stops first: a render context freed while its video output
  // still runs waits for that output, which waits for the main thread.
  const auto deadline = std::chrono::steady_clock::now() + stop_limit;
  std::vector<std::pair<platform::SurfaceId, mpv_handle*>> drawn;
  for (RetireStep& step : job) {
    if (step.waits) (void)step.stopped.wait_until(deadline);
    if (step.host != 0 && step.core != nullptr) drawn.emplace_back(step.host, step.core);
  }
  if (!drawn.empty()) {
    (void)run_on_ui_thread([this, drawn] {
      platform::VideoSurfaces* host_surfaces = surfaces.load();
      if (host_surfaces == nullptr) return;
      for (const auto& [host, core] : drawn) {
        const auto renderer = std::dynamic_pointer_cast<MpvSurfaceRenderer>(host_surfaces->renderer(host));
        if (renderer && renderer->core() == core) (void)host_surfaces->set_renderer(host, nullptr);
      }
    });
  }
  for (RetireStep& step : job) (void)step.commands->try_push(slot_command::Shutdown{});
}

core::Result<void> MpvPlayerManager::stop_slot(const std::string& slot_id) {
  std::vector<SlotLayout> snapshot;
  std::vector<Leaving> leaving;
  {
    std::lock_guard lock(slots_mutex);
    ++slot_stops_[slot_id];
    auto it = slots.find(slot_id);
    if (it == slots.end()) return {};
    it->second.visible = false;
    it->second.above_parent = false;
    take_worker(it->second, leaving);
    snapshot = layout_snapshot(slots);
  }
  (void)run_on_ui_thread([this, snapshot = std::move(snapshot)] { sync_slot_windows(*this, snapshot); });
  retire(std::move(leaving));
  return {};
}

void MpvPlayerManager::stop_all_slots() {
  std::vector<SlotLayout> snapshot;
  std::vector<Leaving> leaving;
  {
    std::lock_guard lock(slots_mutex);
    ++all_stops_;
    for (auto& [id, slot] : slots) {
      slot.visible = false;
      slot.above_parent = false;
      take_worker(slot, leaving);
    }
    snapshot = layout_snapshot(slots);
  }
  if (!snapshot.empty() || surfaces.load() != nullptr) {
    (void)run_on_ui_thread([this, snapshot = std::move(snapshot)] { sync_slot_windows(*this, snapshot); });
  }
  retire(std::move(leaving));
}

std::string slot_id_or_main(const std::optional<std::string>& slot_id) {
  if (!slot_id) return "main";
  const std::string_view trimmed = core::unicode::trim(*slot_id);
  return trimmed.empty() ? std::string("main") : std::string(trimmed);
}

core::Result<void> attach_main_window(MpvPlayerManager& manager, platform::VideoSurfaces* surfaces) {
  manager.surfaces.store(surfaces);
  return manager.run_on_ui_thread([&manager] { sync_slot_windows(manager, std::nullopt); });
}

namespace {

// The hooks' shared part: a snapshot under the lock, then a pass on the main thread.
void relayout(MpvPlayerManager& manager) {
  std::vector<SlotLayout> snapshot;
  {
    std::lock_guard lock(manager.slots_mutex);
    snapshot = layout_snapshot(manager.slots);
  }
  if (snapshot.empty() && manager.surfaces.load() == nullptr) return;
  (void)manager.run_on_ui_thread([&manager, snapshot = std::move(snapshot)] { sync_slot_windows(manager, snapshot); });
}

}  // namespace

void on_main_window_restored(MpvPlayerManager& manager) {
  manager.main_hidden = false;
  relayout(manager);
}

void on_main_window_minimized(MpvPlayerManager& manager) {
  manager.main_hidden = true;
  relayout(manager);
}

void on_main_window_moved(MpvPlayerManager& manager) {
  if (manager.main_hidden.load()) return;
  relayout(manager);
}

void on_main_window_focused(MpvPlayerManager& manager) {
  if (manager.main_hidden.load()) return;
  relayout(manager);
}

void shutdown_player_slots(MpvPlayerManager& manager) {
  std::vector<PlayerSlot> taken;
  std::vector<SlotWorker> retired;
  {
    std::lock_guard lock(manager.slots_mutex);
    for (auto& [id, slot] : manager.slots) taken.push_back(std::move(slot));
    manager.slots.clear();
    retired = manager.take_retired_locked();
  }
  // The surfaces let go of each instance's render context before the
  // instance itself is destroyed by its thread (also a renderer that reached
  // its surface after its thread was stopped).
  if (manager.surfaces.load() != nullptr) {
    (void)manager.run_on_ui_thread([&manager, &taken] {
      platform::VideoSurfaces* surfaces = manager.surfaces.load();
      if (surfaces == nullptr) return;
      for (PlayerSlot& slot : taken) {
        if (slot.host != 0 && surfaces->renderer(slot.host)) (void)surfaces->set_renderer(slot.host, nullptr);
      }
    });
  }
  // Every thread gets its Shutdown before the first join, so they end
  // together; also a stopped one whose stop has not told it to end yet.
  for (PlayerSlot& slot : taken) {
    if (slot.worker) (void)slot.worker->send(slot_command::Shutdown{});
  }
  for (SlotWorker& worker : retired) (void)worker.send(slot_command::Shutdown{});
  std::vector<platform::SurfaceId> hosts;
  for (PlayerSlot& slot : taken) {
    if (slot.worker && slot.worker->thread.joinable()) slot.worker->thread.join();
    if (slot.host != 0) hosts.push_back(slot.host);
  }
  for (SlotWorker& worker : retired) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  // Every slot thread has ended before the surfaces it drew into go.
  if (manager.surfaces.load() == nullptr) return;
  (void)manager.run_on_ui_thread([&manager, &hosts] {
    platform::VideoSurfaces* surfaces = manager.surfaces.exchange(nullptr);
    if (surfaces == nullptr) return;
    for (platform::SurfaceId id : hosts) surfaces->destroy_surface(id);
    if (surfaces->backdrop_shown()) surfaces->set_backdrop_shown(false);
  });
}

}  // namespace vantorel::services::mpv_player
