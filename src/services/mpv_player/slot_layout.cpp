/*
 * Turns the stored wishes of the slots into calls on the main window's video surfaces. A pass
 * copies the slot map, sorts the slots that can be shown into those above and those below the
 * page, hides the others, then places and stacks each layer before it settles the backdrop. The
 * bounds path first places a surface that stays hidden and then runs the same pass. Both work from
 * copied slots, so no surface call is made under a slot lock taken here.
 */
#include "services/mpv_player/slot_layout.hpp"

#include <algorithm>
#include <mutex>

namespace vantorel::services::mpv_player {

using platform::SurfaceId;
using platform::SurfaceLayer;
using platform::VideoSurfaces;

std::vector<SlotLayout> layout_snapshot(const std::map<std::string, PlayerSlot>& slots) {
  std::vector<SlotLayout> out;
  out.reserve(slots.size());
  for (const auto& [id, slot] : slots) out.push_back({id, slot.host, slot.bounds, slot.visible, slot.above_parent});
  return out;
}

namespace {

// Clears the busy flag when the pass ends by any path.
struct BusyGuard {
  std::atomic<bool>& flag;
  ~BusyGuard() { flag.store(false); }
};

SurfaceLayer layer_of(bool above) { return above ? SurfaceLayer::Above : SurfaceLayer::Below; }

// An identifier the surfaces have no state for is passed over, as is a surface already hidden.
void hide_if_visible(VideoSurfaces& surfaces, SurfaceId id) {
  const auto state = surfaces.surface_state(id);
  if (state && state->visible) surfaces.hide_surface(id);
}

void hide_everything(VideoSurfaces& surfaces, const std::vector<SlotLayout>& slots) {
  for (const SlotLayout& slot : slots) {
    if (slot.host != 0) hide_if_visible(surfaces, slot.host);
  }
  if (surfaces.backdrop_shown()) surfaces.set_backdrop_shown(false);
}

// Shows each slot of one layer at its box and stacks the layer: ascending
// identifiers from the top down.
void lay_out_layer(VideoSurfaces& surfaces, std::vector<const SlotLayout*> shown, SurfaceLayer layer) {
  std::sort(shown.begin(), shown.end(),
            [](const SlotLayout* a, const SlotLayout* b) { return a->slot_id < b->slot_id; });  // byte order
  // The boxes are dereferenced unchecked: the caller passes only slots that have one.
  for (const SlotLayout* slot : shown) {
    const auto state = surfaces.surface_state(slot->host);
    const bool in_place =
        state && state->visible && state->rect == *slot->bounds && state->above == (layer == SurfaceLayer::Above);
    if (!in_place) surfaces.show_surface(slot->host, *slot->bounds, layer);
  }
  std::vector<SurfaceId> bottom_to_top;
  bottom_to_top.reserve(shown.size());
  // Restacking takes the lowest surface first, so the sorted list is walked backwards: "main" and
  // "squad-0" become squad-0, main, which leaves "main" on top.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) bottom_to_top.push_back((*it)->host);
  if (surfaces.stacking(layer) != bottom_to_top) surfaces.restack(layer, bottom_to_top);
}

}  // namespace

void sync_slot_windows(MpvPlayerManager& manager, const std::optional<std::vector<SlotLayout>>& snapshot) {
  // The guard is made only after this test; made earlier, a nested call returning here would clear
  // the flag of the pass still running.
  if (manager.layout_busy.exchange(true)) return;
  BusyGuard guard{manager.layout_busy};

  std::vector<SlotLayout> slots;
  // Trying instead of waiting keeps the main thread from blocking on a holder that may itself wait
  // for the main thread. The lock ends with this if statement.
  if (std::unique_lock lock(manager.slots_mutex, std::try_to_lock); lock.owns_lock()) {
    slots = layout_snapshot(manager.slots);
  } else if (snapshot) {
    slots = *snapshot;
  } else {
    return;
  }
  VideoSurfaces* surfaces = manager.surfaces.load();
  if (surfaces == nullptr) return;

  if (manager.main_hidden.load() || !surfaces->main_window_shown()) {
    hide_everything(*surfaces, slots);
    return;
  }
  const auto client = surfaces->client_size();
  if (!client) return;

  std::vector<const SlotLayout*> above;
  std::vector<const SlotLayout*> below;
  for (const SlotLayout& slot : slots) {
    if (slot.host == 0 || !surfaces->surface_state(slot.host)) continue;
    // A box of 0 by 720 counts as not shown, even when the slot is marked visible.
    const bool shown = slot.visible && slot.bounds && slot.bounds->width >= 1 && slot.bounds->height >= 1;
    if (!shown) {
      hide_if_visible(*surfaces, slot.host);
      continue;
    }
    (slot.above_parent ? above : below).push_back(&slot);
  }
  lay_out_layer(*surfaces, above, SurfaceLayer::Above);
  lay_out_layer(*surfaces, below, SurfaceLayer::Below);

  // Decided from the slots kept for the lower layer, so it goes once the last of them is hidden.
  const bool backdrop = !below.empty() && client->width >= 1 && client->height >= 1;
  if (surfaces->backdrop_shown() != backdrop) surfaces->set_backdrop_shown(backdrop);
}

void apply_slot_bounds(MpvPlayerManager& manager, SurfaceId host, SlotRect rect, bool show, bool above_parent,
                       const std::vector<SlotLayout>& snapshot) {
  VideoSurfaces* surfaces = manager.surfaces.load();
  if (!show && host != 0 && surfaces != nullptr) {
    if (const auto state = surfaces->surface_state(host)) {
      // With an empty box or a hidden main window the surface keeps its old place and is at most
      // hidden.
      if (rect.width < 1 || rect.height < 1 || !surfaces->main_window_shown()) {
        if (state->visible) surfaces->hide_surface(host);
      } else if (state->visible || state->rect != rect || state->above != above_parent) {
        surfaces->place_hidden(host, rect, layer_of(above_parent));
      }
    }
  }
  sync_slot_windows(manager, snapshot);
}

}  // namespace vantorel::services::mpv_player
