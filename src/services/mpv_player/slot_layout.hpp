#pragma once

// Where the slot surfaces go: the page's wishes (box, visibility, above or
// below the page) turned into surface placements. A pass touches a surface
// only when its place, size, visibility or stacking differ from what is
// wanted, so repeating a pass with nothing changed does no widget work.

#include <optional>
#include <string>
#include <vector>

#include "services/mpv_player/player_manager.hpp"

namespace vantorel::services::mpv_player {

// One slot as the layout sees it.
struct SlotLayout {
  std::string slot_id;
  platform::SurfaceId host = 0;
  std::optional<SlotRect> bounds;
  bool visible = false;
  bool above_parent = false;
};

// Every slot of the (locked) slot map.
std::vector<SlotLayout> layout_snapshot(const std::map<std::string, PlayerSlot>& slots);

// The layout pass; main thread only. It takes a fresh snapshot when the slot
// lock is free at once and otherwise uses `snapshot` (no snapshot: no pass).
// Shown slots of each layer are stacked by identifier in ascending byte
// order, the first on top; the backdrop shows under the page's lower layer
// while that layer holds a surface; everything hides while the main window
// is minimised or hidden.
void sync_slot_windows(MpvPlayerManager& manager, const std::optional<std::vector<SlotLayout>>& snapshot);

// The main-thread body of the bounds command: a surface that is not to be
// shown still takes its new place and size while hidden; then a layout pass.
void apply_slot_bounds(MpvPlayerManager& manager, platform::SurfaceId host, SlotRect rect, bool show,
                       bool above_parent, const std::vector<SlotLayout>& snapshot);

}  // namespace vantorel::services::mpv_player
