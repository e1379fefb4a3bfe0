#pragma once

// Playback statistics and live catch-up. At the end of every loop round the
// slot thread decides whether a sample is due; a sample reads the player's
// state, measures how far live playback lags, steers the speed between 1.0
// and 1.04 to catch up with the live edge, works out the live and past-stream
// timelines, and sends the page one `MpvStats` record as "mpv:stats".
//
// The sample itself is split in two: the libmpv reads (`read_sample`) and a
// pure function of those readings and the slot state (`plan_sample`), so the
// formulas are testable without a player.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "services/hls_pipe/types.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/slot_state.hpp"

namespace vantorel::services::mpv_player {

inline constexpr const char* MPV_STATS_EVENT = "mpv:stats";

// Catch-up speed, and the latency thresholds that start and stop it.
inline constexpr double CATCH_UP_SPEED = 1.04;
inline constexpr double CATCH_UP_START_SECS = 2.6;
inline constexpr double CATCH_UP_STOP_SECS = 1.6;
// Through the pipe, whose edge is known, the thresholds stand above one
// entry's duration (nothing plays nearer than one whole entry): a session
// more than half a second past that is pulled back to a fifth of a second.
inline constexpr double PIPE_CATCH_UP_START_ABOVE_STEP_SECS = 0.5;
inline constexpr double PIPE_CATCH_UP_STOP_ABOVE_STEP_SECS = 0.2;

struct MpvStats {
  std::string slot_id;
  double latency_sec = 0.0;
  double cache_duration = 0.0;
  double fps = 0.0;
  double bitrate = 0.0;
  bool is_buffering = false;
  bool is_paused = false;
  bool is_playing = false;
  std::int64_t video_height = 0;
  double playback_speed = 1.0;
  std::string dvr_mode = "live";
  bool is_timeshifted = false;
  double behind_live_secs = 0.0;
  double ram_back_secs = 0.0;
  double vod_position_secs = 0.0;
  double vod_duration_secs = 0.0;
  double stream_uptime_secs = 0.0;
  std::optional<std::string> error;

  // The JSON object, keys in field order; a float that is not finite is null.
  nlohmann::ordered_json serialize() const;

  // The record of a slot with nothing loaded; `error` set makes it an error record.
  static MpvStats blank(std::string slot_id, std::optional<std::string> error = std::nullopt);
};

// Sends the record as "mpv:stats"; the shell's error is returned (callers drop it).
core::Result<void> emit_mpv_stats(core::EventSink* app_handle, const MpvStats& stats);

struct SeekableRange {
  std::optional<double> start;
  std::optional<double> end;
};

// What a sample takes from a pipe session's shared status.
struct PipeSnapshot {
  std::optional<double> uptime_secs;
  std::optional<std::string> error;
  double media_clock_secs = 0.0;
  double latency_offset_secs = 0.65;
  bool has_update = false;
  // The live edge now, in seconds of the stream the pipe sends (0 at the
  // start of its first entry): where the pipe last saw it, moved on with the
  // clock since; absent when the pipe has not placed it.
  std::optional<double> edge_secs;
  // The newest entry's duration: the nearest the player can follow the edge.
  double edge_step_secs = 0.0;
  // Seconds of media the pipe has completely written to the player.
  double written_secs = 0.0;
  // When the pipe last saw the edge move (a new entry in its playlist).
  std::optional<hls_pipe::MonoClock::time_point> edge_seen_at;
  // Where the newest entries sent start on the stream's time line and on
  // the pipe's axis, oldest first.
  std::vector<hls_pipe::EntryStamp> entry_stamps;
};

// Where the live edge the pipe saw stands on the player's time axis, whose
// first position is the start of the pipe's first entry: the media played
// since then says where playback stands on the pipe's axis, and a count
// beyond what the pipe has written (plus the entry on its way) cannot be a
// real one. None when the pipe has not placed its edge or the position does
// not lie on that axis.
std::optional<double> pipe_edge_position(const PipeSnapshot& pipe, std::optional<double> position,
                                         std::optional<double> first_pos);

// How far back a live seek can go: the cache's seekable start, else the
// first position, else `otherwise` (the position or the edge). After the
// stream's time stamps started over, only what lies on the new line: from
// where it started (at most `otherwise`).
double live_back_limit(const SlotThreadState& state, const SeekableRange& range, double otherwise);

// The pipe's own delay added to the latency: 1.1 s for whole TS segments,
// 0.65 s for the low-latency modes.
double pipe_latency_offset(hls_pipe::PipeMode mode);

SeekableRange read_seekable_range(const MpvLib& lib, mpv_handle* ctx);

// Copies the status under its lock; a poisoned status gives the fallback
// (nothing known, the offset of `mode`).
PipeSnapshot snapshot_pipe_status(const hls_pipe::SharedPipeStatus& status, hls_pipe::PipeMode mode,
                                  hls_pipe::MonoClock::time_point now);

// The past-stream timeline length: the largest of the reported duration
// (`duration_secs`, present only when above 0), the hinted base plus the time
// since the load, and the position; at least 0.
double timeline_length(std::optional<double> duration_secs, std::optional<SlotInstant> vod_loaded_at,
                       double vod_base_secs, std::optional<double> position, SlotInstant now);
// The same with the duration read from libmpv.
double dvr_timeline_length(const MpvLib& lib, mpv_handle* ctx, std::optional<SlotInstant> vod_loaded_at,
                           double vod_base_secs, std::optional<double> position, SlotInstant now);

// What one sample read from libmpv, already cleaned (no negatives, zeros for
// missing values).
struct SampleReadings {
  double cache = 0.0;
  bool buffering = false;
  std::optional<bool> pause;
  double fps = 0.0;
  double bitrate = 0.0;
  std::int64_t height = 0;
  double speed = 1.0;
  std::optional<double> position;
  // Read only for live playback.
  SeekableRange range;
  // Read only for past-stream playback; present only when above 0.
  std::optional<double> duration;
};

// Reads everything a sample needs for the state as it is now.
SampleReadings read_sample(const MpvLib& lib, mpv_handle* ctx, const SlotThreadState& state);

struct SamplePlan {
  MpvStats stats;
  // The speed the catch-up wants set now; none to leave it.
  std::optional<double> set_speed;
  // Whether the record goes to the page (only with a live URL or an error).
  bool emit = false;
};

// One sample as a pure function: updates the drift reference, the time
// shift and `last_emit`, computes the record and decides the catch-up speed.
SamplePlan plan_sample(SlotThreadState& state, const std::string& slot_id, const SampleReadings& readings,
                       const std::optional<PipeSnapshot>& pipe, SlotInstant now);

// Records the outcome of setting `plan.set_speed`: on success the catch-up
// flag follows and the record reports the new speed; a failure changes
// nothing, so the next sample tries again.
void finish_speed_change(SlotThreadState& state, SamplePlan& plan, bool succeeded);

// Whether `next` would show the page nothing that `sent` (the last record sent,
// at `sent_at`) did not: the same slot, state, error, mode and quality, and
// its times and rates within what the page can show (a twentieth of a second
// or of a unit), the broadcast's running time where the page's own clock has
// taken the last one (within a second). The buffered seconds and the bit rate
// are not shown. A paused slot sends such a record no more.
bool shows_nothing_new(const MpvStats& sent, SlotInstant sent_at, const MpvStats& next, SlotInstant now);

// Whether a sample is due after this round's events: confirms playback first
// (video output configured, a height, or 1.2 s since the first load event),
// then the force flag or 0.5 s since the last sample.
struct PlaybackProbe {
  std::optional<bool> vo_configured;
  std::optional<std::int64_t> height;
};
// `probe` is read only while a file is loaded and not yet confirmed playing.
bool sample_due(SlotThreadState& state, const std::optional<PlaybackProbe>& probe, SlotInstant now);
// When the clock alone makes the next sample due (0.5 s after the last).
SlotInstant next_sample_at(const SlotThreadState& state);

}  // namespace vantorel::services::mpv_player
