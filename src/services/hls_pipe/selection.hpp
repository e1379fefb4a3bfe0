#pragma once

// Which playlist entries a pipe session streams: the start-up choice of mode
// and first entries, the entries each later poll adds, the memory of entries
// already handled, and the poller's failure counters. No I/O here; the poller
// task and the session feed these functions parsed playlists.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

// The identity keys (`request_url`) of the entries already streamed or passed
// over, in insertion order. When full, inserting a new key forgets the oldest.
class SeenSet {
 public:
  static constexpr std::size_t kDefaultLimit = 256;

  explicit SeenSet(std::size_t limit = kDefaultLimit);

  // True when `key` was new (it is now held), false when it was held already.
  bool insert(const std::string& key);
  bool contains(std::string_view key) const;
  // Raises the limit to `at_least`; never lowers it.
  void ensure_limit(std::size_t at_least);
  std::size_t size() const;
  std::size_t limit() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  std::deque<std::string> order_;
  std::unordered_set<std::string, KeyHash, std::equal_to<>> keys_;
  std::size_t limit_;
};

struct InitialSelection {
  std::vector<HlsSegment> entries;  // queue order
  PipeMode mode = PipeMode::StandardTs;
  double lag = 0.0;  // seconds
  // Seconds from the start of the first queued entry to the live edge as the
  // start-up playlist shows it: the end of the newest entry, plus how long
  // ago that end was published when the playlist's server time tells.
  double edge = 0.0;
};

// Chooses the mode and the first entries from the start-up playlist and marks
// what it passes over as seen. Nothing when the playlist has neither parts nor
// prefetch hints nor full segments.
std::optional<InitialSelection> select_initial_segments(const MediaPlaylist& playlist, SeenSet& seen);

// Seconds of queued entries that a playlist of this mode still announces
// ahead of the edge: the prefetch hints (segments not yet complete); 0 in the
// other modes.
double announced_ahead_secs(PipeMode mode, const MediaPlaylist& playlist);

// Copies of the entries whose key `seen` does not hold, in list order.
std::vector<HlsSegment> take_unseen_segments(const std::vector<HlsSegment>& entries, const SeenSet& seen);

// The entries one successful poll queues, in order, by the session's mode.
// Marks them (and whatever a catch-up rule passes over) as seen.
std::vector<HlsSegment> pick_new_entries(PipeMode mode, const MediaPlaylist& playlist, SeenSet& seen);

// Failed polls since the last good one. Each failure method returns the text
// to record when the poller must give up, nothing to keep polling.
struct PollFailures {
  std::uint32_t failures = 0;  // failed polls in a row
  std::uint32_t gone = 0;      // 404 or 410 answers since the last good poll

  void succeeded();
  // An answer whose status lies outside 200 to 299.
  std::optional<std::string> http_status(unsigned status);
  // A deadline or a client failure, with its text.
  std::optional<std::string> other(std::string text);
};

}  // namespace vantorel::services::hls_pipe
