/*
 * Turns playback requests from the page into calls on the slot manager. Numbers are checked first:
 * bounds and volume are repaired, while a seek that is not finite is refused before the manager is
 * asked anything. A command for one slot resolves its optional id with slot_id_or_main, and
 * null_or then turns the manager's outcome into the answer.
 */
#include "commands/player.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vantorel::commands::player {

namespace mpv = services::mpv_player;
namespace slot_command = mpv::slot_command;

namespace {

using Json = nlohmann::ordered_json;

// A live stream without the seekable cache cannot go back: libmpv would
// refuse the seek and play on, telling no one.
core::AppError no_seek_back() { return core::AppError::invalid_input("Bu görünümde canlı yayın geri sarılamaz"); }

// An error is moved through unchanged; success carries no value of its own and becomes JSON null.
CommandResult null_or(core::Result<void> done) {
  if (!done) return core::fail(std::move(done.error()));
  return Json(nullptr);
}

std::int32_t saturate(double value) {
  // NaN compares false with both limits and would reach the cast, which is undefined for a value
  // an int32 cannot hold. Both limits are exact as doubles, so 3e9 gives 2147483647.
  if (std::isnan(value)) return 0;
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  if (value <= kLow) return std::numeric_limits<std::int32_t>::min();
  if (value >= kHigh) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

}  // namespace

// Position and size are rounded separately, so the right edge can differ from the rounded sum: at
// scale 1, x 0.5 and width 0.5 give 1 and 1, an edge at 2 rather than 1. A negative position is
// kept; only the sizes stop at 0.
mpv::SlotRect device_rect(double x, double y, double width, double height, double scale_factor) {
  const double s = std::isfinite(scale_factor) && scale_factor > 0.0 ? scale_factor : 1.0;
  // std::round rounds halves away from zero.
  return {saturate(std::round(x * s)), saturate(std::round(y * s)), std::max(saturate(std::round(width * s)), 0),
          std::max(saturate(std::round(height * s)), 0)};
}

double clamp_volume(double volume) {
  // std::clamp would hand NaN back unchanged. Infinities are caught here too, so minus infinity
  // gives 100 whereas -5 gives 0.
  if (!std::isfinite(volume)) return 100.0;
  return std::clamp(volume, 0.0, 100.0);
}

CommandResult mpv_set_bounds(Manager& manager, double x, double y, double width, double height, double scale_factor,
                             const std::optional<std::string>& slot_id, std::optional<bool> above_parent) {
  return null_or(manager.set_slot_bounds(mpv::slot_id_or_main(slot_id), device_rect(x, y, width, height, scale_factor),
                                         above_parent));
}

CommandResult mpv_set_visible(Manager& manager, bool visible, const std::optional<std::string>& slot_id,
                              std::optional<bool> above_parent) {
  return null_or(manager.set_slot_visible(visible, mpv::slot_id_or_main(slot_id), above_parent));
}

CommandResult mpv_set_pause(Manager& manager, bool paused, const std::optional<std::string>& slot_id) {
  return null_or(manager.send_command(mpv::slot_id_or_main(slot_id), slot_command::SetPause{paused}));
}

CommandResult mpv_set_volume(Manager& manager, double volume, const std::optional<std::string>& slot_id) {
  return null_or(manager.set_slot_volume(mpv::slot_id_or_main(slot_id), clamp_volume(volume)));
}

CommandResult mpv_set_mute(Manager& manager, bool muted, const std::optional<std::string>& slot_id) {
  return null_or(manager.set_slot_mute(mpv::slot_id_or_main(slot_id), muted));
}

CommandResult mpv_seek_live(Manager& manager, const std::optional<std::string>& slot_id) {
  return null_or(manager.send_command(mpv::slot_id_or_main(slot_id), slot_command::SeekLive{}));
}

CommandResult mpv_seek_relative(Manager& manager, double delta_secs, const std::optional<std::string>& slot_id) {
  // NaN < 0.0 is false, so without this test NaN would slip past the rewind check below and be
  // queued.
  if (!std::isfinite(delta_secs)) return core::fail(core::AppError::invalid_input("Geçersiz sarma süresi"));
  const std::string slot = mpv::slot_id_or_main(slot_id);
  // Only a backward step is refused: on such a stream -10 fails, while 10 or 0 is still queued.
  if (delta_secs < 0.0 && manager.live_unseekable(slot)) return core::fail(no_seek_back());
  return null_or(manager.send_command(slot, slot_command::SeekRelative{delta_secs}));
}

CommandResult mpv_seek_behind_live(Manager& manager, double behind_secs, const std::optional<std::string>& slot_id) {
  if (!std::isfinite(behind_secs)) return core::fail(core::AppError::invalid_input("Geçersiz canlı farkı"));
  // Any distance behind the edge lies behind the position of such a stream.
  const std::string slot = mpv::slot_id_or_main(slot_id);
  // Tested before the clamp, so on such a stream 0 and negative distances are refused too,
  // although elsewhere -5 is queued as 0.
  if (manager.live_unseekable(slot)) return core::fail(no_seek_back());
  return null_or(manager.send_command(slot, slot_command::SeekBehindLive{std::max(behind_secs, 0.0)}));
}

CommandResult mpv_update_live_url(Manager& manager, const std::string& url, const std::optional<std::string>& slot_id,
                                  const services::kick_api::UrlPolicy& policy) {
  // A refused URL returns before the manager is called, so the slot gets no message.
  auto valid = services::kick_api::validate_stream_url(url, policy);
  if (!valid) return core::fail(std::move(valid.error()));
  return null_or(
      manager.send_command(mpv::slot_id_or_main(slot_id), slot_command::UpdateLiveUrl{std::move(valid->normalized)}));
}

CommandResult mpv_stop(Manager& manager, const std::optional<std::string>& slot_id) {
  return null_or(manager.stop_slot(mpv::slot_id_or_main(slot_id)));
}

CommandResult mpv_stop_all(Manager& manager) {
  manager.stop_all_slots();
  return Json(nullptr);
}

}  // namespace vantorel::commands::player
