#include "services/mpv_player/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "services/hls_pipe/ts_time_stamp.hpp"
#include "services/mpv_player/mpv_calls.hpp"

namespace vantorel::services::mpv_player {

std::optional<double> pipe_edge_position(const PipeSnapshot& pipe, std::optional<double> position,
                                         std::optional<double> first_pos) {
  if (!pipe.edge_secs || !position || !first_pos) return std::nullopt;
  const double played = *position - *first_pos;
  if (played < 0.0 || played > pipe.written_secs + pipe.edge_step_secs) return std::nullopt;
  return *first_pos + *pipe.edge_secs;
}

double live_back_limit(const SlotThreadState& state, const SeekableRange& range, double otherwise) {
  if (!state.line_start) return range.start ? *range.start : state.first_pos.value_or(otherwise);
  // The cache's start counts only where it lies on the new line: the old
  // line's may stand below it or above it.
  if (range.start && *range.start >= *state.line_start && *range.start <= otherwise) return *range.start;
  return std::min(*state.line_start, otherwise);
}

namespace {

// Added to the cache in direct mode: what libmpv's own HLS reader holds back.
constexpr double kDirectLatencyOffset = 1.25;
constexpr double kLeaveTimeshiftSecs = 1.8;
constexpr double kAudioOnlyConfirmSecs = 1.2;
constexpr double kSampleIntervalSecs = 0.5;
// Drift: a position jump beyond this re-anchors the reference.
constexpr double kDriftJumpSecs = 12.0;
constexpr double kDriftAheadSecs = 0.3;
// Between two samples the position moves on at most with the clock at the
// catch-up speed; beyond this much more (or back by this much) it jumped.
constexpr double kLineJumpSecs = 1.0;
constexpr double kLineRate = CATCH_UP_SPEED + 0.01;
// How far the entries' time stamps may place the old line from where the
// records had it and still be taken for the new one.
constexpr double kStampsAgreeSecs = 0.5;
// How long after a seek of this slot a jump of the position is its landing.
constexpr double kOwnSeekSecs = 2.0;
// What the player holds ahead of its position can exceed what the pipe has
// written past it only by the entry on its way and this much.
constexpr double kAheadSlackSecs = 1.0;

// Where `position` lies on the pipe's axis by the time stamps its entries
// started with: in the newest entry whose span holds it (after the stream's
// time stamps started over, the new line's entries are the newest, and its
// positions may pass through the old line's values). The player may count
// the time stamps on past their 33-bit wrap.
std::optional<double> axis_by_time_stamps(const PipeSnapshot& pipe, double position) {
  constexpr double kSlack = 0.1;
  for (auto it = pipe.entry_stamps.rbegin(); it != pipe.entry_stamps.rend(); ++it) {
    const double into = std::remainder(position - it->stamp_secs, hls_pipe::kTsTimeStampPeriodSecs);
    if (into >= -kSlack && into < it->duration + kSlack) return it->axis_secs + std::max(into, 0.0);
  }
  return std::nullopt;
}

// Keeps the first position on the pipe's axis when the position jumps
// without a seek of this slot: the stream's time stamps started over (an
// encoder that reconnected) and libmpv restarted playback on the new ones.
// The new line is placed on the axis by the time stamp its entries started
// with: libmpv may drop what it had decoded of the new line as it resets, so
// the clock tells only where playback would have got to without that. The
// clock serves where the pipe read no time stamps.
// Returns the position the sample stands for: while libmpv resets its
// playback it reads 0, and until it shows a place again playback is taken
// to go on from the last place read.
double follow_time_line(SlotThreadState& state, const PipeSnapshot& pipe, double p, SlotInstant now) {
  const auto seen = state.last_seen;
  const bool seeking = state.own_seek || (state.own_seek_at && seconds_since(*state.own_seek_at, now) < kOwnSeekSecs);
  if (!seeking && seen && p == 0.0 && seen->position != 0.0) {
    return seen->position + (state.paused ? 0.0 : seconds_since(seen->at, now));
  }
  state.last_seen = DriftRef{now, p};
  if (seeking || !seen || !state.first_pos) return p;
  const double elapsed = seconds_since(seen->at, now);
  if (p <= seen->position + elapsed * kLineRate + kLineJumpSecs && p >= seen->position - kLineJumpSecs) return p;
  // The stamps serve only where they place the old line as the records had
  // it (a player that counts its positions from elsewhere does not match
  // them).
  const auto axis = axis_by_time_stamps(pipe, p);
  const auto old_axis = axis_by_time_stamps(pipe, seen->position);
  if (axis && old_axis && std::abs(*old_axis - (seen->position - *state.first_pos)) <= kStampsAgreeSecs) {
    state.first_pos = p - *axis;
  } else {
    const double advance = state.paused ? 0.0 : elapsed;
    *state.first_pos += p - (seen->position + advance);
  }
  state.line_start = p;
  state.drift_ref = DriftRef{now, p};
  state.last_pos = p;
  return p;
}

// How far playback is behind the pipe's live edge; where the position does
// not lie on the pipe's axis, the cache ahead of the position stands in for
// the written media not yet played.
double pipe_distance_to_edge(const PipeSnapshot& pipe, std::optional<double> position,
                             std::optional<double> first_pos, double cache) {
  if (const auto edge = pipe_edge_position(pipe, position, first_pos)) return *edge - *position;
  return std::max(*pipe.edge_secs - pipe.written_secs, 0.0) + cache;
}

// How far playback is behind the pipe's live edge. Before the file's first
// playback restart nothing has played yet: playback begins at the start of
// the pipe's first entry, where its axis begins.
double pipe_distance(const PipeSnapshot& pipe, const SlotThreadState& state, std::optional<double> position,
                     double cache) {
  if (!state.restarted) return std::max(*pipe.edge_secs, 0.0);
  return std::max(pipe_distance_to_edge(pipe, position, state.first_pos, cache), 0.0);
}

nlohmann::ordered_json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

nlohmann::ordered_json MpvStats::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["slot_id"] = slot_id;
  out["latency_sec"] = number(latency_sec);
  out["cache_duration"] = number(cache_duration);
  out["fps"] = number(fps);
  out["bitrate"] = number(bitrate);
  out["is_buffering"] = is_buffering;
  out["is_paused"] = is_paused;
  out["is_playing"] = is_playing;
  out["video_height"] = video_height;
  out["playback_speed"] = number(playback_speed);
  out["dvr_mode"] = dvr_mode;
  out["is_timeshifted"] = is_timeshifted;
  out["behind_live_secs"] = number(behind_live_secs);
  out["ram_back_secs"] = number(ram_back_secs);
  out["vod_position_secs"] = number(vod_position_secs);
  out["vod_duration_secs"] = number(vod_duration_secs);
  out["stream_uptime_secs"] = number(stream_uptime_secs);
  if (error) {
    out["error"] = *error;
  } else {
    out["error"] = nullptr;
  }
  return out;
}

MpvStats MpvStats::blank(std::string slot_id, std::optional<std::string> error) {
  MpvStats stats;
  stats.slot_id = std::move(slot_id);
  stats.error = std::move(error);
  return stats;
}

core::Result<void> emit_mpv_stats(core::EventSink* app_handle, const MpvStats& stats) {
  if (app_handle == nullptr) return core::fail(core::AppError::general("Uygulama tutamacı yok"));
  return app_handle->emit(MPV_STATS_EVENT, stats.serialize());
}

double pipe_latency_offset(hls_pipe::PipeMode mode) { return mode == hls_pipe::PipeMode::StandardTs ? 1.1 : 0.65; }

namespace {

const mpv_node* map_entry(const mpv_node& map, std::string_view key) {
  if (map.format != MPV_FORMAT_NODE_MAP || map.u.list == nullptr || map.u.list->keys == nullptr) return nullptr;
  const mpv_node_list& list = *map.u.list;
  for (int n = 0; n < list.num; ++n) {
    if (list.keys[n] != nullptr && key == list.keys[n]) return &list.values[n];
  }
  return nullptr;
}

std::optional<double> node_double(const mpv_node* node) {
  if (node == nullptr) return std::nullopt;
  double value = 0.0;
  if (node->format == MPV_FORMAT_DOUBLE) {
    value = node->u.double_;
  } else if (node->format == MPV_FORMAT_INT64) {
    value = static_cast<double>(node->u.int64);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// How far outside a range a position still counts as inside it (a position
// read a moment after the range).
constexpr double kRangeHoldSlackSecs = 0.5;

// The first range's start of the cache state's "seekable-ranges" array, and
// the end of the range playback reads from: of the ranges that hold
// `position`, the one that ends first; without a position or a range that
// holds it, the last range's. After the stream's time stamps started over
// the cache keeps the old line's range beside the new one, and as the new
// line's positions climb through the old line's values the old range holds
// them too, ending wherever the old line stopped. Without ranges the end is
// where the cache's reading stands ("cache-end").
SeekableRange ranges_of(const mpv_node& cache_state, std::optional<double> position) {
  SeekableRange range;
  const mpv_node* ranges = map_entry(cache_state, "seekable-ranges");
  if (ranges != nullptr && ranges->format == MPV_FORMAT_NODE_ARRAY && ranges->u.list != nullptr &&
      ranges->u.list->num >= 1) {
    const mpv_node_list& list = *ranges->u.list;
    range.start = node_double(map_entry(list.values[0], "start"));
    range.end = node_double(map_entry(list.values[list.num - 1], "end"));
    std::optional<double> holding_end;
    for (int n = 0; position && n < list.num; ++n) {
      const auto start = node_double(map_entry(list.values[n], "start"));
      const auto end = node_double(map_entry(list.values[n], "end"));
      if (!start || !end || *position < *start - kRangeHoldSlackSecs || *position > *end + kRangeHoldSlackSecs) {
        continue;
      }
      if (!holding_end || *end < *holding_end) holding_end = end;
    }
    if (holding_end) range.end = holding_end;
  }
  if (!range.end) range.end = node_double(map_entry(cache_state, "cache-end"));
  return range;
}

struct CacheState {
  SeekableRange range;
  std::optional<double> duration;
};

// One read of the whole cache state (libmpv refuses its sub-paths); the
// single properties stand in where it is not there. `position`: where
// playback stands, for the range it reads from.
CacheState read_cache_state(const MpvLib& lib, mpv_handle* ctx, std::optional<double> position) {
  CacheState out;
  mpv_node state{};
  if (lib.get_property(ctx, "demuxer-cache-state", MPV_FORMAT_NODE, &state) >= 0) {
    out.range = ranges_of(state, position);
    out.duration = node_double(map_entry(state, "cache-duration"));
    lib.free_node_contents(&state);
  } else {
    out.range.end = read_double(lib, ctx, "demuxer-cache-time");
  }
  return out;
}

}  // namespace

SeekableRange read_seekable_range(const MpvLib& lib, mpv_handle* ctx) {
  return read_cache_state(lib, ctx, std::nullopt).range;
}

PipeSnapshot snapshot_pipe_status(const hls_pipe::SharedPipeStatus& shared, hls_pipe::PipeMode mode,
                                  hls_pipe::MonoClock::time_point now) {
  PipeSnapshot out;
  out.latency_offset_secs = pipe_latency_offset(mode);
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return out;
  const hls_pipe::PipeStatus& s = shared.status;
  if (s.uptime_base) out.uptime_secs = s.live_total_secs + seconds_since(*s.uptime_base, now);
  out.error = s.error;
  if (s.last_update) {
    out.media_clock_secs = s.media_at_last_update + seconds_since(*s.last_update, now);
  } else {
    out.media_clock_secs = s.base_lag + seconds_since(s.start, now);
  }
  out.latency_offset_secs = pipe_latency_offset(s.mode);
  out.has_update = s.last_update.has_value();
  out.edge_seen_at = s.edge_seen_at;
  // The live edge moves on with the clock from where the pipe last saw it,
  // whether or not the playlist showed it since: a playlist that stops
  // coming leaves the broadcast running all the same.
  if (s.edge_seen_at) out.edge_secs = s.edge_media_secs + seconds_since(*s.edge_seen_at, now);
  out.edge_step_secs = s.edge_step_secs;
  out.written_secs = s.media_secs_written;
  out.entry_stamps = s.entry_stamps;
  return out;
}

double timeline_length(std::optional<double> duration_secs, std::optional<SlotInstant> vod_loaded_at,
                       double vod_base_secs, std::optional<double> position, SlotInstant now) {
  const double d = duration_secs && *duration_secs > 0.0 ? *duration_secs : 0.0;
  double g = vod_loaded_at ? vod_base_secs + seconds_since(*vod_loaded_at, now) : 0.0;
  if (std::isnan(g)) g = d;
  const double p = position.value_or(0.0);
  return std::max({d, g, p, 0.0});
}

double dvr_timeline_length(const MpvLib& lib, mpv_handle* ctx, std::optional<SlotInstant> vod_loaded_at,
                           double vod_base_secs, std::optional<double> position, SlotInstant now) {
  return timeline_length(read_double(lib, ctx, "duration"), vod_loaded_at, vod_base_secs, position, now);
}

SampleReadings read_sample(const MpvLib& lib, mpv_handle* ctx, const SlotThreadState& state) {
  SampleReadings r;
  // Read first: the cache's end is that of the range holding it.
  r.position = read_double(lib, ctx, "time-pos");
  std::optional<double> cache;
  if (state.playing && !state.vod_mode) {
    // Before the first playback restart the position is no place in the stream (libmpv reads 0).
    const CacheState cache_state = read_cache_state(lib, ctx, state.restarted ? r.position : std::nullopt);
    r.range = cache_state.range;
    cache = cache_state.duration;
  }
  if (!cache) cache = read_double(lib, ctx, "demuxer-cache-duration");
  r.cache = std::max(cache.value_or(0.0), 0.0);
  r.buffering = read_flag(lib, ctx, "paused-for-cache").value_or(false);
  r.pause = read_flag(lib, ctx, "pause");
  if (const auto fps = read_double(lib, ctx, "estimated-vf-fps"); fps && *fps > 0.0) {
    r.fps = *fps;
  } else if (const auto container = read_double(lib, ctx, "container-fps")) {
    r.fps = std::max(*container, 0.0);
  }
  r.bitrate = std::max(read_double(lib, ctx, "video-bitrate").value_or(0.0), 0.0);
  if (const auto height = read_int64(lib, ctx, "height"); height && *height > 0) r.height = *height;
  r.speed = read_double(lib, ctx, "speed").value_or(1.0);
  if (state.playing && state.vod_mode) {
    if (const auto duration = read_double(lib, ctx, "duration"); duration && *duration > 0.0) r.duration = duration;
  }
  return r;
}

bool shows_nothing_new(const MpvStats& sent, SlotInstant sent_at, const MpvStats& next, SlotInstant now) {
  constexpr double kShown = 0.05;
  constexpr double kClockSecs = 1.0;
  const auto near = [](double a, double b, double within) {
    if (!std::isfinite(a) || !std::isfinite(b)) return a == b || (std::isnan(a) && std::isnan(b));
    return std::abs(a - b) <= within;
  };
  // The page shows the distance behind the live edge in whole seconds (and
  // decides on it at whole seconds); paused, it grows with the clock, so only
  // a new whole second is something to show.
  const auto same_second = [](double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return a == b || (std::isnan(a) && std::isnan(b));
    return std::floor(a) == std::floor(b);
  };
  const double elapsed = seconds_since(sent_at, now);
  const double uptime_now = sent.stream_uptime_secs > 0.0 ? sent.stream_uptime_secs + elapsed : 0.0;
  // Paused on both, the distance behind the live edge and the latency grow
  // with the clock: the page keeps showing the last ones, and only a jump
  // (a seek) is something new to show.
  const bool paused = sent.is_paused && next.is_paused;
  const bool same_behind = same_second(sent.behind_live_secs, next.behind_live_secs) ||
                           (paused && near(sent.behind_live_secs + elapsed, next.behind_live_secs, kClockSecs));
  const bool same_latency = near(sent.latency_sec, next.latency_sec, kShown) ||
                            (paused && near(sent.latency_sec + elapsed, next.latency_sec, kClockSecs));
  // So does the buffer one can go back into while the cache keeps filling.
  const bool same_ram_back = near(sent.ram_back_secs, next.ram_back_secs, kShown) ||
                             (paused && near(sent.ram_back_secs + elapsed, next.ram_back_secs, kClockSecs));
  return sent.slot_id == next.slot_id && sent.error == next.error && sent.is_buffering == next.is_buffering &&
         sent.is_paused == next.is_paused && sent.is_playing == next.is_playing &&
         sent.video_height == next.video_height && sent.dvr_mode == next.dvr_mode &&
         sent.is_timeshifted == next.is_timeshifted && same_latency &&
         near(sent.fps, next.fps, kShown) && near(sent.playback_speed, next.playback_speed, kShown / 10) &&
         same_behind &&
         same_ram_back &&
         near(sent.vod_position_secs, next.vod_position_secs, kShown) &&
         near(sent.vod_duration_secs, next.vod_duration_secs, kShown) &&
         near(uptime_now, next.stream_uptime_secs, next.stream_uptime_secs > 0.0 ? kClockSecs : 0.0);
}

bool sample_due(SlotThreadState& state, const std::optional<PlaybackProbe>& probe, SlotInstant now) {
  if (state.loaded && !state.playing) {
    bool confirmed = false;
    if (probe && probe->vo_configured.value_or(false)) {
      confirmed = true;
    } else if (probe && probe->height.value_or(0) > 0) {
      confirmed = true;
    } else if (state.loaded_at && seconds_since(*state.loaded_at, now) >= kAudioOnlyConfirmSecs) {
      confirmed = true;
    }
    if (confirmed) {
      state.playing = true;
      return true;
    }
  }
  if (state.force_emit) return true;
  return now >= state.last_emit && seconds_since(state.last_emit, now) >= kSampleIntervalSecs;
}

SlotInstant next_sample_at(const SlotThreadState& state) { return after_secs(state.last_emit, kSampleIntervalSecs); }

SamplePlan plan_sample(SlotThreadState& state, const std::string& slot_id, const SampleReadings& r,
                       const std::optional<PipeSnapshot>& pipe, SlotInstant now) {
  state.last_emit = now;
  if (r.pause) state.paused = *r.pause;
  std::optional<double> p = r.position;

  // Through the pipe the first position anchors the pipe's axis: it follows
  // the stream's time line across a restart of its time stamps.
  if (pipe && state.playing && !state.vod_mode && state.restarted && p) p = follow_time_line(state, *pipe, *p, now);

  // Drift: how far playback fell behind the wall clock since the reference.
  double drift = 0.0;
  if (state.playing && !state.timeshifted && !state.vod_mode && p) {
    std::optional<double> first = state.first_pos;
    // Before the file's first playback restart `time-pos` reads 0, not a
    // playback position: it never becomes the first position.
    if (!first && state.restarted) first = *p;
    if (state.drift_ref && (*p < -2.0 || std::abs(*p - state.last_pos) > kDriftJumpSecs)) {
      state.drift_ref = DriftRef{now, *p};
      if (state.restarted && !pipe) first = *p;
    }
    if (!state.drift_ref) {
      state.drift_ref = DriftRef{now, *p};
    } else {
      const double elapsed = seconds_since(state.drift_ref->at, now);
      const double advance = *p - state.drift_ref->position;
      if (advance - elapsed > kDriftAheadSecs) {
        state.drift_ref = DriftRef{now, *p};
      } else {
        drift = std::max(elapsed - advance, 0.0);
      }
    }
    state.first_pos = first;
    state.last_pos = *p;
  }

  // Timelines. `played`: seconds of the stream played since the first position.
  const double played = p && state.first_pos ? std::max(*p - *state.first_pos, 0.0) : 0.0;
  // What the cache reports ahead of the position is believed only as far as
  // the pipe has written: when the time stamps start over, libmpv's cache
  // spans both lines (its end on the new one while playback is still on the
  // old) until playback restarts on the new line.
  SeekableRange range = r.range;
  double cache = r.cache;
  if (state.playing && !state.vod_mode && pipe && pipe->edge_secs && p && state.first_pos) {
    const double written_ahead = std::max(pipe->written_secs - played, 0.0);
    const double most = written_ahead + pipe->edge_step_secs + kAheadSlackSecs;
    if (range.end && *range.end - *p > most) range.end.reset();
    if (cache > most) cache = written_ahead;
  }
  double behind = 0.0;
  double cache_back = 0.0;
  double uptime = 0.0;
  double vod_position = 0.0;
  double vod_length = 0.0;
  if (state.playing && state.vod_mode) {
    vod_position = p ? std::max(*p, 0.0) : 0.0;
    vod_length = timeline_length(r.duration, state.vod_loaded_at, state.vod_base_secs, p, now);
    behind = std::max(vod_length - vod_position, 0.0);
    uptime = vod_length;
  } else if (state.playing) {
    // Before the file's first playback restart libmpv reads 0 for the
    // position, which is no place in the stream: the distance to the edge is
    // then the pipe's alone (below), or none without it.
    const std::optional<double> at = state.restarted ? p : std::nullopt;
    const double edge = range.end ? *range.end : at.value_or(0.0);
    const double back = live_back_limit(state, range, edge);
    behind = at ? std::max(edge - *at, 0.0) : 0.0;
    // Without the cache's ranges (a slot whose cache is off) the demuxer holds
    // only its short read-ahead; the pipe knows how much of the stream it has
    // passed on since the first position, and the rest lies behind.
    if (pipe && !range.start && p && state.first_pos) behind = std::max(behind, pipe->media_clock_secs - played);
    cache_back = std::max(edge - back, 0.0);
    if (pipe && pipe->uptime_secs) uptime = *pipe->uptime_secs;
  }
  // How far a return to live would bring the slot forward: the time shift
  // ends on this one.
  const double return_gain = behind;

  // The live edge is where the pipe saw the playlist end, not the end of
  // what has reached the player: the cache's seekable end trails that by the
  // newest keyframe run and by however long the media took to be fetched,
  // written and read (seconds on a busy machine).
  // Where the position lies on the pipe's axis, the edge's place on it is
  // known and the distance is that alone: what the cache reports ahead
  // cannot lie past the edge, and after the stream's time stamps started over
  // libmpv may count the old line's range as part of the new one's (as the
  // new line's positions climb through the old line's values).
  const bool edge_known = state.playing && !state.vod_mode && pipe && pipe->edge_secs && p;
  if (edge_known) {
    const double distance = pipe_distance(*pipe, state, p, cache);
    const bool on_axis = !state.restarted || pipe_edge_position(*pipe, p, state.first_pos).has_value();
    behind = on_axis ? distance : std::max(behind, distance);
  }

  // Back at the live edge: the time shift ends (not on a position read
  // before a seek back has landed).
  if (state.timeshifted && !state.vod_mode && !state.paused && !state.seek_landing &&
      return_gain <= kLeaveTimeshiftSecs) {
    state.timeshifted = false;
    if (p) {
      state.drift_ref = DriftRef{now, *p};
      state.last_pos = *p;
    }
  }

  // Latency and the catch-up conditions.
  const bool live_playback = state.playing && !state.vod_mode;
  double latency = behind;
  bool start_catch_up = false;
  bool stop_catch_up = false;
  if (live_playback && !pipe) {
    if (state.timeshifted) {
      latency = behind + kDirectLatencyOffset;
    } else {
      latency = std::max(std::max(cache, drift) + kDirectLatencyOffset, 0.0);
      start_catch_up = latency > CATCH_UP_START_SECS;
      stop_catch_up = latency <= CATCH_UP_STOP_SECS;
    }
  } else if (live_playback) {
    if (state.timeshifted) {
      // Measured to the pipe's edge, the distance holds the pipe's own delay.
      latency = edge_known ? behind : behind + pipe->latency_offset_secs;
    } else if (pipe->edge_secs) {
      latency = pipe_distance(*pipe, state, p, cache);
      start_catch_up = latency > pipe->edge_step_secs + PIPE_CATCH_UP_START_ABOVE_STEP_SECS;
      stop_catch_up = latency <= pipe->edge_step_secs + PIPE_CATCH_UP_STOP_ABOVE_STEP_SECS;
    } else {
      const double backlog = std::max(pipe->media_clock_secs - played, 0.0);
      latency = std::max(std::max({cache, drift, backlog}) + pipe->latency_offset_secs, 0.0);
      start_catch_up = latency > CATCH_UP_START_SECS && (backlog >= 0.45 || !pipe->has_update);
      stop_catch_up = latency <= CATCH_UP_STOP_SECS || (pipe->has_update && backlog < 0.25);
    }
  }

  state.behind_edge = live_playback && !state.timeshifted && start_catch_up;

  SamplePlan plan;
  if (live_playback && !state.timeshifted && !state.paused && !r.buffering) {
    if (start_catch_up && !state.catch_up) {
      plan.set_speed = CATCH_UP_SPEED;
    } else if (stop_catch_up && state.catch_up) {
      plan.set_speed = 1.0;
    }
  } else if (state.catch_up && (state.timeshifted || state.vod_mode || state.paused || r.buffering)) {
    plan.set_speed = 1.0;
  }

  MpvStats& s = plan.stats;
  s.slot_id = slot_id;
  s.latency_sec = latency;
  s.cache_duration = cache;
  s.fps = r.fps;
  s.bitrate = r.bitrate;
  s.is_buffering = r.buffering;
  s.is_paused = state.paused;
  s.is_playing = state.playing;
  s.video_height = r.height;
  s.playback_speed = r.speed;
  s.dvr_mode = state.vod_mode ? "vod" : "live";
  s.is_timeshifted = state.timeshifted || state.vod_mode;
  s.behind_live_secs = behind;
  s.ram_back_secs = cache_back;
  s.vod_position_secs = vod_position;
  s.vod_duration_secs = vod_length;
  s.stream_uptime_secs = uptime;
  s.error = state.error;
  plan.emit = state.live_url.has_value() || state.error.has_value();
  return plan;
}

void finish_speed_change(SlotThreadState& state, SamplePlan& plan, bool succeeded) {
  if (!plan.set_speed || !succeeded) return;
  state.catch_up = *plan.set_speed == CATCH_UP_SPEED;
  plan.stats.playback_speed = *plan.set_speed;
}

}  // namespace vantorel::services::mpv_player
