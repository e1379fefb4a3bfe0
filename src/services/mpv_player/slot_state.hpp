#pragma once

// The working state of one slot thread. It lives on the thread and is never
// shared; the loop's handlers and the statistics sample read and write it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/hls_pipe/session.hpp"

namespace vantorel::services::mpv_player {

using SlotClock = std::chrono::steady_clock;
using SlotInstant = SlotClock::time_point;

// Seconds from `since` to `now`; 0 for an instant in the future.
inline double seconds_since(SlotInstant since, SlotInstant now) {
  if (now <= since) return 0.0;
  return std::chrono::duration<double>(now - since).count();
}

// The longest span after_secs adds: durations come from playlists, and one
// no stream has (an absurd EXTINF) must not carry an instant past the clock's range.
inline constexpr double kLongestSpanSecs = 86400.0;

// The instant `secs` seconds after `at` (0 for a span that is not a number,
// at most kLongestSpanSecs either way).
inline SlotInstant after_secs(SlotInstant at, double secs) {
  const double span = std::isnan(secs) ? 0.0 : std::clamp(secs, -kLongestSpanSecs, kLongestSpanSecs);
  return at + std::chrono::duration_cast<SlotClock::duration>(std::chrono::duration<double>(span));
}

struct DriftRef {
  SlotInstant at{};
  double position = 0.0;
};

// An in-place return to the live edge that libmpv has not confirmed yet.
struct PendingLiveSeek {
  double target = 0.0;
  SlotInstant issued_at{};
};

// A return to live by a new load, held until the pipe passes on its next
// entry: a load joins at the start of the newest one, so joining just after
// it came keeps the new playback within one entry of the edge.
struct PendingLiveReload {
  std::optional<SlotInstant> edge_seen_at;  // the pipe's sighting when the return was asked
  SlotInstant deadline{};
};

struct SlotThreadState {
  std::optional<std::string> live_url;
  std::string user_agent;
  std::string header_fields;
  // The running pipe session of the current live load; releasing it stops the session.
  std::unique_ptr<hls_pipe::HlsPipeSession> pipe;
  std::optional<std::string> error;
  bool skip_end_file = false;
  // A loadfile was issued and its file has not ended: only then is there an
  // old file whose end-of-file a replacement or stop must pass over.
  bool file_open = false;
  bool loaded = false;
  std::optional<SlotInstant> loaded_at;
  bool playing = false;
  bool paused = false;
  bool vod_mode = false;
  std::optional<SlotInstant> vod_loaded_at;
  double vod_base_secs = 0.0;
  bool timeshifted = false;
  bool catch_up = false;
  // The last sample measured live playback farther behind its edge than the
  // catch-up lets it be.
  bool behind_edge = false;
  std::optional<double> first_pos;
  // A playback restart was seen for the current file. Only from then on does
  // `time-pos` read a playback position: between the file's load and its
  // first restart libmpv reads 0.
  bool restarted = false;
  // A seek that holds the time shift was sent and libmpv has not restarted
  // playback since: libmpv runs a seek on its own loop, and until it has,
  // `time-pos` reads the place before the seek (near the edge), which is no
  // sign of being back at the edge.
  bool seek_landing = false;
  std::optional<PendingLiveSeek> live_seek;
  // After an in-place return to live, until when the slot follows the
  // cache's seekable end as the newest entry becomes seekable.
  std::optional<SlotInstant> live_follow_until;
  std::optional<PendingLiveReload> live_reload;
  std::optional<DriftRef> drift_ref;
  double last_pos = 0.0;
  // The position the last sample read, and when: a jump from there that no
  // seek of this slot made is the stream's time stamps starting over.
  std::optional<DriftRef> last_seen;
  // A seek this slot sent that libmpv has not restarted playback after yet,
  // and when the last one was sent: until then, and for a moment after it
  // (seeks in quick succession, a restart of an earlier one still queued),
  // the position may jump.
  bool own_seek = false;
  std::optional<SlotInstant> own_seek_at;
  // Where the stream's time stamps last started over, on the player's time
  // line: what the cache holds before it lies on the old line, out of reach.
  std::optional<double> line_start;
  bool pipeline_logged = false;
  bool force_emit = false;
  SlotInstant last_emit{};

  // What belongs to the file being played: its load, its first position and
  // any return to live under way. A new file starts it over.
  void file_reset() {
    loaded_at.reset();
    first_pos.reset();
    restarted = false;
    seek_landing = false;
    live_seek.reset();
    live_follow_until.reset();
    live_reload.reset();
    drift_ref.reset();
    last_seen.reset();
    own_seek = false;
    own_seek_at.reset();
    line_start.reset();
    loaded = false;
    playing = false;
    behind_edge = false;
  }

  // Loads, stops and file ends start the per-file state over, and the modes with it.
  void common_reset() {
    file_reset();
    vod_loaded_at.reset();
    paused = false;
    timeshifted = false;
    vod_mode = false;
    catch_up = false;
  }

  // Arms the pass-over of the current file's end-of-file event, but only
  // while a file is open: with none, the next end-of-file belongs to the new
  // load and must be reported.
  void arm_skip_end_file() {
    if (file_open) skip_end_file = true;
  }
};

}  // namespace vantorel::services::mpv_player
