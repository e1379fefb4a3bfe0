#pragma once

// Brings the channel state in line with a follow list fetched outside a
// polling cycle (the account's follow-list sync), without any channel lookup.

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "services/config/channel_card.hpp"
#include "services/kick_api/followed.hpp"
#include "services/polling/polling_service.hpp"

namespace vantorel::services::polling {

// Builds one card per distinct, non-empty channel name of `entries` (follow
// list order, first occurrence wins), each from its entry, its group (looked
// up under the name exactly as the follow list spells it) and the card the
// channel map held for it.
//
// `complete`: the entries are the whole follow list; the channel map and the
// card list become exactly these cards and followed_cache.json is written.
// Otherwise the map gains or replaces these cards and keeps the rest, and the
// card list is these cards followed by the older cards of other channels
// (groups refreshed from the configuration); the cache file is left alone.
//
// Emits "channels:live-ready" when `live_ready`, then always
// "channels-updated". Takes no refresh_lock, runs no alert step. Returns the
// list it stored; never fails.
boost::asio::awaitable<std::vector<config::ChannelCard>> sync_followed_cards(
    PollingService service, std::vector<kick_api::FollowedChannel> entries, bool live_ready, bool complete);

}  // namespace vantorel::services::polling
