#pragma once

// Updates of a session's shared status. Each takes the status mutex for one
// short update and does nothing when the status is poisoned.

#include <cstdint>
#include <string>

#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

// Adds `n` bytes written to the player (saturating).
void add_bytes_written(SharedPipeStatus& s, std::uint64_t n);

// Counts one completely written segment of `duration` seconds (2.0 when the
// duration is not a positive finite number) that the server took at `taken`,
// and renews the last-update mark when the segment may serve as one.
void record_complete_segment(SharedPipeStatus& s, double duration, MonoClock::time_point taken,
                             MonoClock::time_point now);

// Notes where an entry the server is sending starts: at `axis_secs` on the
// axis of the queued entries and at time stamp `stamp_secs`, `duration` long.
// Only the newest kKeptEntryStamps are kept.
void record_entry_stamp(SharedPipeStatus& s, double axis_secs, double stamp_secs, double duration);

// The live edge as a poll answered at `seen_at` showed it: `picked_secs` of
// new entries were queued, and the playlist still announces
// `announced_secs` of them ahead of its newest complete entry (prefetch
// hints). `step_secs` is the newest entry's duration.
void record_edge(SharedPipeStatus& s, double picked_secs, double announced_secs, double step_secs,
                 MonoClock::time_point seen_at);

// The longest a segment is waited for, whatever its duration says.
inline constexpr double kLongestSegmentWaitSecs = 600.0;

// The instant by which the server must have a segment whole: the segment
// spans `start_secs` to `start_secs + duration` on the axis of the queued
// entries and was taken at `now`. It gets the time the live edge (as last
// seen, advancing with the clock by at most one step) still needs to pass its
// end, plus `allowance_durations` times its duration (2 s for a duration that
// is not a positive finite number), at most kLongestSegmentWaitSecs after `now`.
MonoClock::time_point segment_deadline(const SharedPipeStatus& s, double start_secs, double duration,
                                       double allowance_durations, MonoClock::time_point now);

// Keeps `text` as the session's error unless an error is already there.
void record_first_error(SharedPipeStatus& s, std::string text);

// The broadcast's running time as a playlist reported it at `now`.
void set_live_total(SharedPipeStatus& s, double secs, MonoClock::time_point now);

}  // namespace vantorel::services::hls_pipe
