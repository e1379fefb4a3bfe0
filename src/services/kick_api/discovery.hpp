#pragma once

// The Turkish discovery lists: the most-watched Turkish live channels and a
// random handful of small ones, read from the service's public live-stream
// listings and shown as channel cards.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "services/config/channel_card.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/environment.hpp"

namespace vantorel::services::kick_api {

// The group every discovery card carries.
inline constexpr std::string_view kDiscoveryGroup = "TR Top 12";

inline constexpr std::size_t kTopListSize = 12;
inline constexpr std::size_t kTopListMax = 24;
inline constexpr std::size_t kSmallListSize = 15;
inline constexpr std::size_t kSmallListMax = 30;
inline constexpr std::int64_t kSmallMinViewers = 5;
inline constexpr std::int64_t kSmallMaxViewers = 30;
// The listing pages the small list samples, in order.
inline constexpr std::size_t kSmallListPages[] = {2, 5, 8, 11, 14, 17, 20, 22, 24, 26};
// The small list's failure when not one of its pages answered.
inline constexpr std::string_view kSmallListUnanswered = "Kick ufak yayıncı listesi alınamadı";

inline constexpr std::uint64_t kShuffleCounterStart = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kShuffleMultiplier = 0x2545F4914F6CDD1Dull;
// The generator state used when the seed would be 0 (xorshift stays at 0 forever).
inline constexpr std::uint64_t kShuffleZeroSeedState = 0x9E3779B97F4A7C15ull;
// The time value used when the clock reads before 1970.
inline constexpr std::uint64_t kPre1970Nanos = 0x517CC1B727220A95ull;

// The listing URLs.
std::string featured_livestreams_url(const KickEnvironment& env);
std::string top_livestreams_url(const KickEnvironment& env);
std::string small_livestreams_page_url(const KickEnvironment& env, std::size_t page);

// Whether a listing's "language" names Turkish ("tr", "türkçe", "turkish"
// after trimming and lower-casing).
bool is_turkish_language(std::string_view language);

// The Turkish live entries of one listing body (its "data" array, or a
// top-level array) as discovery cards, in order, duplicates kept. A body that
// is not JSON or has no entry list gives none.
std::vector<config::ChannelCard> parse_livestream_cards(std::string_view body);

// The process-wide counter that varies the small list's order from call to call.
std::atomic<std::uint64_t>& shuffle_counter();

// The generator state for one counter value and one wall-clock reading:
// the counter rotated left by 17 bits, XOR the nanoseconds since 1970 (a fixed
// value before 1970); never 0.
std::uint64_t shuffle_seed(std::uint64_t counter_value, std::chrono::system_clock::time_point now);

// Fisher-Yates from the end, driven by xorshift64* from `state`.
void shuffle_cards(std::vector<config::ChannelCard>& cards, std::uint64_t state);

// Where the small list's seed comes from; unset members fall back to the
// client's clock and the process-wide counter.
struct ShuffleSource {
  const core::Clock* clock = nullptr;
  std::atomic<std::uint64_t>* counter = nullptr;
};

// Up to `size` (clamped to 1..24) Turkish live channels, most viewers first:
// the featured listing, then, when that gave too few, the first sorted listing
// page. Fails only when the featured listing fails through curl and through
// the text fetch (with the text fetch's error).
boost::asio::awaitable<core::Result<std::vector<config::ChannelCard>>> top_tr_channels(KickApiClient& api,
                                                                                        std::size_t size);

// Up to `size` (clamped to 1..30) Turkish live channels with 5 to 30 viewers,
// sampled from ten listing pages in one batch and shuffled. Pages left
// unanswered add nothing; when not one page answered, the list could not be
// read at all and that is the result (General), never an empty list.
boost::asio::awaitable<core::Result<std::vector<config::ChannelCard>>> small_tr_channels(
    KickApiClient& api, std::size_t size, ShuffleSource source = {});

}  // namespace vantorel::services::kick_api
