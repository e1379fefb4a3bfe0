#pragma once

// The lookup of one Kick channel: a short-lived response cache, one network
// fetch at a time per slug (concurrent lookups of a slug wait for the first
// and then find its answer in the cache), and two API paths in a fixed order,
// each tried through curl and, when curl gives no answer, through the shared
// HTTP client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/records.hpp"

namespace vantorel::services::kick_api {

// A cached response is fresh while strictly younger than this.
inline constexpr std::chrono::milliseconds kResponseMaxAge{2500};
// Above this many entries the response cache is pruned before an insert.
inline constexpr std::size_t kLookupCacheThreshold = 128;
// Above this many entries the single-flight registry is pruned before an insert.
inline constexpr std::size_t kInflightThreshold = 256;

// A copy of the fresh cached response for `slug`, or nothing; a stale entry is removed.
std::optional<KickChannelResponse> cached_channel(LookupCache& cache, std::string_view slug,
                                                  std::chrono::steady_clock::time_point now);

// Stores `response` under `slug` at `now`. Above the threshold the stale
// entries go first, then, if that is not enough, all of them.
void store_channel(LookupCache& cache, const std::string& slug, const KickChannelResponse& response,
                   std::chrono::steady_clock::time_point now);

// The lock of `slug`, created unlocked when there is none. Above the threshold
// the idle entries are removed first.
std::shared_ptr<SlugLock> join_inflight(InflightRegistry& registry, const std::string& slug);

// 2xx: the body read as a channel; 404: ChannelNotFound with an empty text
// (the caller puts in the slug); 5xx: Network with "Kick API hata kodu: {}"
// (the service failed, as an unreachable one does: callers keep what they
// knew); 403 and other statuses: General with their texts.
core::Result<KickChannelResponse> channel_response_from_status(std::uint16_t status, std::string_view body);

// The cached, coalesced lookup of one channel by name (any letter case,
// surrounding blanks and leading at-signs allowed). Both paths failing gives
// ChannelNotFound only when both answered "not found"; otherwise the error of
// the last path that failed in another way.
boost::asio::awaitable<core::Result<KickChannelResponse>> fetch_channel(KickApiClient& api, std::string name);

}  // namespace vantorel::services::kick_api
