#include "services/hls_pipe/selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vantorel::services::hls_pipe {

namespace {

// Gives up at the fifteenth failed poll in a row, or at the third 404/410
// answer since the last good poll.
constexpr std::uint32_t kMaxFailures = 14;
constexpr std::uint32_t kMaxGone = 2;
// At most this many new parts are streamed as they are; more make the poller
// jump towards the live edge.
constexpr std::size_t kMaxNewParts = 8;
constexpr std::size_t kCatchUpParts = 3;
// More than this many new full segments make the poller jump to the newest.
constexpr std::size_t kMaxNewSegments = 2;
// A server-time lag outside 0 to 8 seconds is not trusted.
constexpr double kMaxServerLag = 8.0;

std::uint32_t bump(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// Rounds half away from zero and saturates at the 64-bit limits; NaN gives 0.
std::int64_t saturating_round(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Every entry a playlist lists: the seen set must hold twice that many keys so
// that entries still listed are never forgotten (and replayed).
void fit_limit(const MediaPlaylist& playlist, SeenSet& seen) {
  seen.ensure_limit(2 * (playlist.segments.size() + playlist.parts.size() + playlist.prefetch.size()));
}

// How long before the playlist's server time its newest full segment ended
// (program date-time plus duration); nothing without both, or outside 0 to 8 s.
std::optional<double> newest_segment_age(const MediaPlaylist& playlist) {
  if (playlist.segments.empty() || !playlist.server_time_ms) return std::nullopt;
  const auto& newest = playlist.segments.back();
  if (!newest.program_date_time) return std::nullopt;
  const std::int64_t end_ms = saturating_add(*newest.program_date_time, saturating_round(newest.duration * 1000.0));
  const double lag = static_cast<double>(saturating_sub(*playlist.server_time_ms, end_ms)) / 1000.0;
  if (lag >= 0.0 && lag <= kMaxServerLag) return lag;
  return std::nullopt;
}

InitialSelection select_parts(const MediaPlaylist& playlist, SeenSet& seen) {
  InitialSelection out;
  out.mode = PipeMode::LlhlsPart;
  for (const auto& segment : playlist.segments) seen.insert(segment.request_url);

  const auto& parts = playlist.parts;
  std::size_t start = parts.size() - 1;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i].independent) {
      start = i;
      break;
    }
  }
  for (std::size_t i = 0; i < start; ++i) seen.insert(parts[i].request_url);
  for (std::size_t i = start; i < parts.size(); ++i) {
    if (seen.insert(parts[i].request_url)) out.entries.push_back(parts[i]);
  }

  double sum = 0.0;
  for (const auto& entry : out.entries) sum += entry.duration;
  out.lag = std::clamp(sum, 0.25, 2.0);
  out.edge = sum;
  return out;
}

InitialSelection select_prefetch(const MediaPlaylist& playlist, SeenSet& seen) {
  InitialSelection out;
  out.mode = PipeMode::Prefetch;
  for (const auto& segment : playlist.segments) seen.insert(segment.request_url);
  for (const auto& hint : playlist.prefetch) {
    if (seen.insert(hint.request_url)) out.entries.push_back(hint);
  }

  const double half = out.entries.empty() ? playlist.target_duration / 2.0 : out.entries.front().duration / 2.0;
  const double fallback = std::clamp(half, 0.4, 2.0);
  out.lag = fallback;

  if (const auto age = newest_segment_age(playlist)) out.lag = *age;
  out.edge = out.lag;
  return out;
}

std::optional<InitialSelection> select_full_segments(const MediaPlaylist& playlist, SeenSet& seen) {
  if (playlist.segments.empty()) return std::nullopt;
  InitialSelection out;
  out.mode = PipeMode::StandardTs;
  const auto& segments = playlist.segments;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) seen.insert(segments[i].request_url);
  const auto& newest = segments.back();
  if (seen.insert(newest.request_url)) out.entries.push_back(newest);
  out.lag = std::clamp(newest.duration, 0.5, 4.0);
  // The newest segment was already complete before this playlist was served;
  // the server time says for how long.
  out.edge = newest.duration + newest_segment_age(playlist).value_or(0.0);
  return out;
}

std::vector<HlsSegment> pick_parts(const MediaPlaylist& playlist, SeenSet& seen) {
  for (const auto& segment : playlist.segments) seen.insert(segment.request_url);
  std::vector<HlsSegment> unseen = take_unseen_segments(playlist.parts, seen);
  const std::size_t n = unseen.size();

  std::size_t start = 0;
  if (n > kMaxNewParts) {
    start = n - kCatchUpParts;
    for (std::size_t i = n; i-- > 0;) {
      if (unseen[i].independent) {
        start = i;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < start; ++i) seen.insert(unseen[i].request_url);

  std::vector<HlsSegment> picked(std::make_move_iterator(unseen.begin() + static_cast<std::ptrdiff_t>(start)),
                                 std::make_move_iterator(unseen.end()));
  for (const auto& part : picked) seen.insert(part.request_url);
  return picked;
}

std::vector<HlsSegment> pick_prefetch(const MediaPlaylist& playlist, SeenSet& seen) {
  std::vector<HlsSegment> picked;
  const auto& segments = playlist.segments;
  if (!segments.empty()) {
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) seen.insert(segments[i].request_url);
    const auto& newest = segments.back();
    const bool fresh = seen.insert(newest.request_url);
    // Without hints the newest full segment keeps the stream going.
    if (playlist.prefetch.empty() && fresh) picked.push_back(newest);
  }
  for (const auto& hint : playlist.prefetch) {
    if (seen.insert(hint.request_url)) picked.push_back(hint);
  }
  return picked;
}

std::vector<HlsSegment> pick_full_segments(const MediaPlaylist& playlist, SeenSet& seen) {
  std::vector<HlsSegment> unseen = take_unseen_segments(playlist.segments, seen);
  for (const auto& segment : unseen) seen.insert(segment.request_url);
  if (unseen.size() > kMaxNewSegments) {
    // Too far behind: jump to the live edge.
    std::vector<HlsSegment> newest;
    newest.push_back(std::move(unseen.back()));
    return newest;
  }
  return unseen;
}

}  // namespace

SeenSet::SeenSet(std::size_t limit) : limit_(limit) {}

bool SeenSet::insert(const std::string& key) {
  if (keys_.contains(std::string_view(key))) return false;
  if (!order_.empty() && order_.size() >= limit_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  keys_.insert(key);
  return true;
}

bool SeenSet::contains(std::string_view key) const { return keys_.contains(key); }

void SeenSet::ensure_limit(std::size_t at_least) { limit_ = std::max(limit_, at_least); }

std::size_t SeenSet::size() const { return order_.size(); }

std::size_t SeenSet::limit() const { return limit_; }

std::optional<InitialSelection> select_initial_segments(const MediaPlaylist& playlist, SeenSet& seen) {
  fit_limit(playlist, seen);
  if (!playlist.parts.empty()) return select_parts(playlist, seen);
  if (!playlist.prefetch.empty()) return select_prefetch(playlist, seen);
  return select_full_segments(playlist, seen);
}

double announced_ahead_secs(PipeMode mode, const MediaPlaylist& playlist) {
  if (mode != PipeMode::Prefetch) return 0.0;
  double sum = 0.0;
  for (const auto& hint : playlist.prefetch) sum += hint.duration;
  return sum;
}

std::vector<HlsSegment> take_unseen_segments(const std::vector<HlsSegment>& entries, const SeenSet& seen) {
  std::vector<HlsSegment> out;
  for (const auto& entry : entries) {
    if (!seen.contains(entry.request_url)) out.push_back(entry);
  }
  return out;
}

std::vector<HlsSegment> pick_new_entries(PipeMode mode, const MediaPlaylist& playlist, SeenSet& seen) {
  fit_limit(playlist, seen);
  switch (mode) {
    case PipeMode::LlhlsPart:
      return pick_parts(playlist, seen);
    case PipeMode::Prefetch:
      return pick_prefetch(playlist, seen);
    case PipeMode::StandardTs:
      break;
  }
  return pick_full_segments(playlist, seen);
}

void PollFailures::succeeded() {
  failures = 0;
  gone = 0;
}

std::optional<std::string> PollFailures::http_status(unsigned status) {
  failures = bump(failures);
  if (status == 404 || status == 410) {
    gone = bump(gone);
    if (gone > kMaxGone || failures > kMaxFailures) return fmt::format("HLS playlist HTTP {} ile sonlandı", status);
    return std::nullopt;
  }
  if (failures > kMaxFailures) return fmt::format("HLS playlist HTTP {} hatası", status);
  return std::nullopt;
}

std::optional<std::string> PollFailures::other(std::string text) {
  failures = bump(failures);
  if (failures > kMaxFailures) return text;
  return std::nullopt;
}

}  // namespace vantorel::services::hls_pipe
