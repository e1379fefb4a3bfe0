/*
 * Keeps one session's running figures under its status mutex. Finished segments move a pair of
 * values that belong together, a clock instant and the media total at that instant. Polls feed
 * record_edge, which places the live edge on the axis of queued media, and segment_deadline reads
 * that edge to decide how long a segment may take. A poisoned status stops the updates, but a
 * deadline is still given, from the allowance alone.
 */
#include "services/hls_pipe/pipe_status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace vantorel::services::hls_pipe {

namespace {

// The duration counted for a segment that names none usable.
constexpr double kFallbackDuration = 2.0;
// The first segment renews the mark only when it took at least this share of
// its duration to complete, at most the cap (seconds).
constexpr double kFirstMarkShare = 0.45;
constexpr double kFirstMarkCap = 0.8;

std::uint64_t saturating_add_unsigned(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

void add_bytes_written(SharedPipeStatus& s, std::uint64_t n) {
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return;
  s.status.bytes_written = saturating_add_unsigned(s.status.bytes_written, n);
}

void record_complete_segment(SharedPipeStatus& s, double duration, MonoClock::time_point taken,
                             MonoClock::time_point now) {
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return;
  PipeStatus& st = s.status;

  st.segments_written = saturating_add_unsigned(st.segments_written, 1);
  const double d = (std::isfinite(duration) && duration > 0.0) ? duration : kFallbackDuration;
  st.media_secs_written += d;

  bool renew = st.segments_written >= 2;
  // The count is already raised here, so the first segment sees 1. Outside StandardTs, a 1 s
  // segment must have taken 0.45 s to renew the mark; a 4 s one would need 1.8 s, but the cap
  // lowers that to 0.8 s.
  if (st.segments_written == 1 && st.mode != PipeMode::StandardTs) {
    const double waited = std::max(0.0, std::chrono::duration<double>(now - taken).count());
    renew = waited >= std::min(kFirstMarkShare * d, kFirstMarkCap);
  }

  if (renew) {
    st.last_update = now;
    st.media_at_last_update = st.media_secs_written;
  } else if (st.last_update && st.media_secs_written > st.media_at_last_update) {
    // Only the media total moves, while the mark keeps its earlier instant. With no mark yet,
    // neither field is touched.
    st.media_at_last_update = st.media_secs_written;
  }
}

void record_entry_stamp(SharedPipeStatus& s, double axis_secs, double stamp_secs, double duration) {
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return;
  auto& kept = s.status.entry_stamps;
  // Trimming comes before the push, so one more entry is dropped to make room for the new one.
  if (kept.size() >= kKeptEntryStamps) kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kKeptEntryStamps + 1));
  kept.push_back(EntryStamp{axis_secs, stamp_secs, std::isfinite(duration) ? std::max(duration, 0.0) : 0.0});
}

void record_edge(SharedPipeStatus& s, double picked_secs, double announced_secs, double step_secs,
                 MonoClock::time_point seen_at) {
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return;
  PipeStatus& st = s.status;
  st.queued_media_secs += std::max(picked_secs, 0.0);
  // Media that is only announced is taken off the queued total: 20 s queued with 4 s announced
  // puts the edge at 16 s.
  st.edge_media_secs = std::max(st.queued_media_secs - std::max(announced_secs, 0.0), 0.0);
  st.edge_step_secs = std::max(step_secs, 0.0);
  st.edge_seen_at = seen_at;
}

MonoClock::time_point segment_deadline(const SharedPipeStatus& s, double start_secs, double duration,
                                       double allowance_durations, MonoClock::time_point now) {
  const double own = (std::isfinite(duration) && duration > 0.0) ? duration : kFallbackDuration;
  double ahead = 0.0;
  {
    std::lock_guard lock(s.mutex);
    const PipeStatus& st = s.status;
    if (!s.poisoned && st.edge_seen_at) {
      const double since = std::max(0.0, std::chrono::duration<double>(now - *st.edge_seen_at).count());
      // With the edge at 16 s, a 2 s step and 5 s since the poll, the edge counts as 18 s. A 2 s
      // segment starting at 20 s is then 4 s ahead, and an allowance of 1.5 durations makes the
      // wait 7 s.
      const double edge = st.edge_media_secs + std::min(since, st.edge_step_secs);
      const double end = start_secs + (std::isfinite(duration) ? std::max(duration, 0.0) : 0.0);
      // std::max and std::clamp can pass a NaN on to the clock conversion, so a position that is
      // not finite leaves ahead at 0.
      if (std::isfinite(end) && std::isfinite(edge)) ahead = std::max(end - edge, 0.0);
    }
  }
  const double allowance = std::isfinite(allowance_durations) ? std::max(allowance_durations, 0.0) * own : own;
  // A duration no live stream has (an absurd EXTINF) would carry the sum
  // past what the clock's ticks can count; it gets the longest wait instead.
  const double wait = std::clamp(ahead + allowance, 0.0, kLongestSegmentWaitSecs);
  return now + std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(wait));
}

void record_first_error(SharedPipeStatus& s, std::string text) {
  std::lock_guard lock(s.mutex);
  if (s.poisoned || s.status.error) return;
  s.status.error = std::move(text);
}

void set_live_total(SharedPipeStatus& s, double secs, MonoClock::time_point now) {
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return;
  // Both fields change under one lock, so a reader holding the mutex gets a total that matches its
  // instant.
  s.status.uptime_base = now;
  s.status.live_total_secs = secs;
}

}  // namespace vantorel::services::hls_pipe
