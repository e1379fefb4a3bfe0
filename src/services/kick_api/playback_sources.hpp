#pragma once

// Where playback gets its addresses beyond the channel record: the variant
// of a master playlist that matches a quality name (for external players),
// and the recording of a channel's running broadcast with the time it has
// been running (for rewinding into it).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/hls_master.hpp"
#include "services/kick_api/url_guard.hpp"

namespace vantorel::services::kick_api {

// ---- the variant for a quality ------------------------------------------------

// The height digits of a quality name: its first run of digits ("720p60"
// gives "720"); empty when it has none.
std::string quality_height(std::string_view quality);

// The URI line of the entry in `playlist` that matches the quality: the first
// entry whose attributes (ASCII letter case ignored) contain the whole
// quality name; otherwise the last entry whose height is the quality's height
// digits (the RESOLUTION height, or the digits written as a height such as
// "720p"; never digits inside another number such as a BANDWIDTH). The line
// is trimmed and returned as written. None when nothing matches.
std::optional<std::string> match_quality_entry(std::string_view playlist, std::string_view quality);

// The URL an external player should receive for the wanted quality: the
// matching entry of the master playlist at `url`, made absolute against
// where the playlist was found; `url` itself when the quality is empty or
// "best", when the URL is refused by the guard, when the playlist cannot be
// fetched or read, or when no entry matches. Never fails.
boost::asio::awaitable<std::string> pick_variant_url(KickApiClient& api, std::string url, std::string quality);

// ---- the running broadcast's recording ----------------------------------------

// Cached outcomes of the recording lookup are fresh while younger than this.
inline constexpr std::chrono::seconds kVodCacheMaxAge{30};
// A cache holding this many entries is pruned before a write.
inline constexpr std::size_t kVodCachePruneAt = 65;

inline constexpr std::string_view kNoRecordingText =
    "Bu yayıncı canlı yayın kaydını (VOD) kapatmış; yalnızca izlediğiniz son dakikalar geri sarılabilir.";

// The first element of a channel's video list (a JSON array, or an object
// whose "data" is one) that is live and has a usable source address: its
// source trimmed and its start time. None when no element qualifies or the
// body is not JSON.
std::optional<VodSource> find_live_recording(std::string_view body, const UrlPolicy& policy);

// The variant closest to the wanted height, from a list ordered tallest
// first: the exact height, else the tallest not above it, else 1080, else
// 720, else the first. A wish of 0 or none skips the first two rules. Null
// for an empty list.
const HlsVariant* choose_recording_variant(const std::vector<HlsVariant>& variants,
                                           std::optional<std::uint32_t> preferred_height);

// Whole seconds from the RFC 3339 start to `now` (0 when in the future or unreadable).
double running_seconds(const std::optional<std::string>& started_at, std::chrono::system_clock::time_point now);

struct VodTarget {
  std::string url;             // the address to load
  double running_secs = 0.0;   // how long the broadcast has been running
};

// The recording of the channel's running broadcast, in the variant closest
// to the wanted height, and the broadcast's running time. Lookups (also those
// that find no recording) are cached for 30 seconds per channel.
//   empty name                         -> InvalidInput "Kanal adı belirtilmedi"
//   the list cannot be fetched         -> get_text's error, nothing cached
//   no usable recording                -> StreamUnavailable kNoRecordingText
boost::asio::awaitable<core::Result<VodTarget>> resolve_vod_source(KickApiClient& api, std::string name,
                                                                   std::optional<std::uint32_t> preferred_height);

}  // namespace vantorel::services::kick_api
