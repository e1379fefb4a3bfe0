// Feeds arbitrary text to the media-playlist reader. An input that begins with
// "@" names its own playlist URL on that first line; anything else is read as
// a playlist fetched from a fixed address. Every entry kept must be usable by
// the pipe: an absolute address in normal form, a key that matches it, the
// kind of the list it is in, and a positive duration within its kind's bounds.
// The entries then go through the pipe's arithmetic of the live edge as the
// poller and the server do it: each one queued and taken in turn, its
// deadline must fall after the moment it was taken and within the longest
// wait, whatever durations the text gave.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/hls_pipe/pipe_status.hpp"
#include "services/hls_pipe/playlist.hpp"

namespace hls = vantorel::services::hls_pipe;

namespace {

constexpr std::string_view kFixedUrl = "https://cdn.example/live/v1/chunklist.m3u8?token=abc";

void check(bool condition) {
  if (!condition) std::abort();
}

void check_entries(const std::vector<hls::HlsSegment>& entries, std::uint8_t kind,
                   const std::optional<std::string>& base) {
  for (const auto& e : entries) {
    check(e.kind == kind);
    check(!e.uri.empty() && !e.request_url.empty());
    check(std::isfinite(e.duration) && e.duration > 0.0);
    check(e.request_url.find('#') == std::string::npos);
    if (kind != hls::kSegmentKindFull) check(!e.program_date_time.has_value());
    if (kind == hls::kSegmentKindPrefetch) {
      check(!e.byte_range.has_value() && e.independent);
      check(e.duration >= 0.5 && e.duration <= 10.0);
    }
    // The address is in normal form already, and its key is the one made from it.
    check(hls::resolve_uri(base, e.uri) == e.uri);
    check(hls::identity_key(e.uri, e.byte_range) == e.request_url);
  }
}

// The entries queued and taken one after the other, `announced` seconds of
// them still ahead of the edge, with the deadline of each.
void check_deadlines(const std::vector<hls::HlsSegment>& entries, double announced) {
  hls::SharedPipeStatus status;
  const auto now = hls::MonoClock::now();
  const auto longest = std::chrono::duration_cast<hls::MonoClock::duration>(
      std::chrono::duration<double>(hls::kLongestSegmentWaitSecs));
  double taken_secs = 0.0;
  for (const auto& e : entries) {
    hls::record_edge(status, e.duration, announced, e.duration, now);
    const double start = taken_secs;
    if (std::isfinite(e.duration)) taken_secs += e.duration;
    for (const double allowance : {0.0, 2.0}) {
      const auto deadline = hls::segment_deadline(status, start, e.duration, allowance, now);
      check(deadline >= now && deadline - now <= longest);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view url = kFixedUrl;
  if (text.starts_with('@')) {
    const std::size_t newline = text.find('\n');
    url = text.substr(1, newline == std::string_view::npos ? std::string_view::npos : newline - 1);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }

  const auto playlist = hls::parse_media_playlist(url, text);
  check(std::isfinite(playlist.target_duration) && playlist.target_duration > 0.0);
  if (playlist.live_total_secs) check(std::isfinite(*playlist.live_total_secs) && *playlist.live_total_secs > 0.0);
  const std::optional<std::string> base{std::string(url)};
  check_entries(playlist.segments, hls::kSegmentKindFull, base);
  check_entries(playlist.parts, hls::kSegmentKindPart, base);
  check_entries(playlist.prefetch, hls::kSegmentKindPrefetch, base);
  check_deadlines(playlist.segments, 0.0);
  check_deadlines(playlist.parts, 0.0);
  double hinted = 0.0;
  for (const auto& e : playlist.prefetch) hinted += e.duration;
  check_deadlines(playlist.prefetch, hinted);

  // The helpers on the raw text.
  for (const auto& [key, value] : hls::split_attribute_list(text)) {
    for (char c : key) check(c < 'a' || c > 'z');
  }
  std::uint64_t next = 7;
  if (auto range = hls::parse_byte_range(text, next)) {
    check(next >= range->first);
  } else {
    check(next == 7);
  }
  if (auto resolved = hls::resolve_uri(base, text)) check(!resolved->empty());
  return 0;
}
