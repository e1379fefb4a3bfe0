#pragma once

// One channel as the page shows it, and the channel-cache files (cache.json
// for a guest's favourites, followed_cache.json for a signed-in follow list).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace vantorel::services::config {

struct ChannelCard {
  std::string channel_name;
  bool is_live = false;
  std::string title;
  std::string category;
  std::int64_t viewers = 0;
  bool verified = false;
  std::string avatar_url;
  std::optional<std::string> group_name;
  bool is_playing = false;
  std::optional<std::int64_t> chatroom_id;
  std::optional<std::string> playback_url;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> started_at;
  // When Kick last answered about the channel (RFC 3339, UTC, whole seconds);
  // none when it never has. A card carried while its lookups fail keeps the
  // time of its last answer.
  std::optional<std::string> checked_at;
  // Nothing current is known about the channel: it was never answered for, or
  // its last answer is too old to stand for its state. Such a card claims
  // nothing: not live, no title, category, viewers or start time.
  bool status_unknown = false;

  bool operator==(const ChannelCard&) const = default;
};

// Compact JSON of one card (all 15 keys in order, absent values as null) and of a list.
void append_card_json(std::string& out, const ChannelCard& card);
std::string cards_to_json(const std::vector<ChannelCard>& cards);

// Strict reading of a JSON array of cards (objects, or arrays of exactly the
// first 13 values); anything wrong anywhere gives nothing at all. The two keys
// cards gained later, checked_at and status_unknown, may be missing (caches
// written before them): no answer time, and a known state.
std::optional<std::vector<ChannelCard>> cards_from_json(std::string_view text);

// Writes the list through the temporary file named by replacing the cache
// file's extension with `temporary_extension`; failures leave the old file.
void write_channel_cache(const std::filesystem::path& cache_path, std::string_view temporary_extension,
                         const std::vector<ChannelCard>& cards, const core::Clock& clock = core::system_clock());

// The stored list in file order, or an empty list. A cache that is not a
// regular file or is larger than 64 MiB is unreadable (one Warn line); like a
// damaged one it is replaced by the next write.
std::vector<ChannelCard> read_channel_cache(const std::filesystem::path& cache_path);

// The head of a stored list: its first cards, and whether more follow them.
struct CacheHead {
  std::vector<ChannelCard> cards;
  bool more = false;
};

// The cards of the stored list in file order up to the `most`-th that
// `counts` (every card, when not given), judged as read_channel_cache judges
// a whole list, but only as far as they go: the file is read, and its text
// parsed, no further than the card after them (whether there is one), so a
// long cache costs no more than its head. Once `stopping` (when given) is
// true, the read ends with an empty head.
CacheHead read_channel_cache_head(const std::filesystem::path& cache_path, std::size_t most,
                                  const std::atomic<bool>* stopping = nullptr,
                                  const std::function<bool(const ChannelCard&)>& counts = {});

}  // namespace vantorel::services::config
