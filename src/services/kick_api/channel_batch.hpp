#pragma once

// Many channel lookups at once: one anonymous curl batch on the channel path
// for all of them, then single lookups (at most ten at a time) for the
// channels that the batch left without a usable answer. A batch that found
// the service unreachable (no name resolution, no connection) is not followed
// by single lookups: its channels fail with a Network error.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async_semaphore.hpp"
#include "core/error.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/records.hpp"

namespace vantorel::services::kick_api {

// Single lookups running at once within one call of fetch_channels.
inline constexpr std::size_t kChannelLookupPermits = 10;

// Slug -> the channel, or why it could not be had.
using ChannelLookupResults = std::unordered_map<std::string, core::Result<KickChannelResponse>>;

// One entry per distinct non-empty slug of `names`; never fails as a whole.
boost::asio::awaitable<ChannelLookupResults> fetch_channels(KickApiClient& api, std::vector<std::string> names);

// fetch_channel for `slug` while holding one permit of `permits`.
boost::asio::awaitable<std::pair<std::string, core::Result<KickChannelResponse>>> fetch_channel_with_permit(
    KickApiClient& api, core::AsyncSemaphore& permits, std::string slug);

}  // namespace vantorel::services::kick_api
