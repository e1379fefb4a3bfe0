#pragma once

// The records every part of the HLS pipe shares: playlist entries and the
// parsed playlist, the session's mode, the status its tasks share with the
// player slot, and the timings (one struct, so tests can scale them).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::services::hls_pipe {

// One playlist entry: a full segment (kind 0), a low-latency part (kind 1) or
// a prefetch hint (kind 2).
struct HlsSegment {
  std::optional<std::int64_t> program_date_time;                   // ms since the Unix epoch
  std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range;  // (offset, length)
  std::string uri;          // absolute address, the one that is requested
  std::string request_url;  // identity key; compared, never requested
  double duration = 0.0;    // seconds
  bool independent = true;
  std::uint8_t kind = 0;

  bool operator==(const HlsSegment&) const = default;
};

inline constexpr std::uint8_t kSegmentKindFull = 0;
inline constexpr std::uint8_t kSegmentKindPart = 1;
inline constexpr std::uint8_t kSegmentKindPrefetch = 2;

// "regular", "part" or "prefetch", as log lines name the kinds.
std::string_view segment_kind_name(std::uint8_t kind);

struct MediaPlaylist {
  std::optional<std::int64_t> server_time_ms;
  std::optional<double> live_total_secs;
  std::vector<HlsSegment> segments;
  std::vector<HlsSegment> parts;
  std::vector<HlsSegment> prefetch;
  double target_duration = 2.0;
  std::uint64_t media_sequence = 0;
  bool is_master = false;
  bool encrypted = false;
  bool fmp4 = false;
  bool end_list = false;
};

// How a session follows its playlist; chosen once at start-up.
enum class PipeMode : std::uint8_t {
  Prefetch = 0,
  LlhlsPart = 1,
  StandardTs = 2,
};

// "prefetch", "llhls-part" or "standard-ts".
std::string_view pipe_mode_name(PipeMode mode);

using MonoClock = std::chrono::steady_clock;

// The state a session's tasks share with the player slot. Guard it with
// `SharedPipeStatus::mutex`; every access is one short critical section.
// Where an entry sent to the player starts on the stream's own time line
// (its first time stamp, in seconds of the 33-bit 90 kHz clock) and on the
// pipe's axis, and how long it is.
struct EntryStamp {
  double axis_secs = 0.0;
  double stamp_secs = 0.0;
  double duration = 0.0;
};

struct PipeStatus {
  std::optional<std::string> error;
  MonoClock::time_point start{};
  std::optional<MonoClock::time_point> last_update;
  double media_at_last_update = 0.0;
  std::optional<MonoClock::time_point> uptime_base;
  double live_total_secs = 0.0;
  double base_lag = 0.0;
  double media_secs_written = 0.0;
  std::uint64_t segments_written = 0;
  std::uint64_t bytes_written = 0;
  PipeMode mode = PipeMode::StandardTs;
  // Where the live edge stood when the pipe last saw it move, in seconds of
  // the stream the pipe sends (0 at the start of the first queued entry),
  // and when that was. Between sightings the edge is taken to advance with
  // the clock, by at most `edge_step_secs` (the newest entry's duration).
  std::optional<MonoClock::time_point> edge_seen_at;
  double edge_media_secs = 0.0;
  double edge_step_secs = 0.0;
  // Seconds of all entries queued so far (the same axis).
  double queued_media_secs = 0.0;
  // The newest entries' time stamps, oldest first (at most kKeptEntryStamps).
  std::vector<EntryStamp> entry_stamps;
};

inline constexpr std::size_t kKeptEntryStamps = 24;

// The status behind its blocking mutex. A holder that fails inside the
// critical section marks it poisoned; writers then skip their update and the
// reader falls back.
struct SharedPipeStatus {
  mutable std::mutex mutex;
  bool poisoned = false;
  PipeStatus status;
};

// Every deadline, pause and period of the pipe. The defaults are the
// program's; tests scale them.
struct PipeTimings {
  std::chrono::milliseconds playlist_head_deadline{5000};   // answer head of a playlist request
  std::chrono::milliseconds playlist_body_deadline{5000};   // body of a playlist request
  std::chrono::milliseconds segment_head_deadline{12000};   // answer head of a segment request
  std::chrono::milliseconds segment_piece_deadline{12000};  // next piece of a segment body
  std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::milliseconds(80), std::chrono::milliseconds(160),
                                                      std::chrono::milliseconds(260)};
  // A segment body that breaks off is asked for again from the byte it
  // reached, as often as its deadline allows: the first time at once, then
  // after `resume_pause`, doubled after every ask that brought no byte up to
  // `resume_pause_cap` (an ask that brought bytes starts the doubling over).
  // No pause runs past the segment's deadline.
  std::chrono::milliseconds resume_pause{80};
  std::chrono::milliseconds resume_pause_cap{1000};
  // A segment must be whole within this many of its durations after the live
  // edge passed its end (at once for one already behind the edge); then the
  // rest of it is left and the stream goes on with the next.
  double segment_allowance_durations = 2.0;
  std::chrono::milliseconds poll_period{200};
  std::chrono::milliseconds accept_deadline{15000};         // player must connect within this of the server start
  std::chrono::milliseconds request_read_deadline{5000};    // each read of the player's request
  std::chrono::milliseconds connect_timeout{6000};          // the HTTP client's connection set-up
  std::chrono::milliseconds idle_timeout{90000};            // pooled idle connections
};

}  // namespace vantorel::services::hls_pipe
