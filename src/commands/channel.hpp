#pragma once

// Page commands of the channel area: the Turkish discovery lists.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "services/config/channel_card.hpp"
#include "services/kick_api/client.hpp"

namespace vantorel::commands::channel {

// A card list as the page receives it: one object per card with the 13 keys
// in the card's field order, absent values as null.
nlohmann::ordered_json cards_json(const std::vector<services::config::ChannelCard>& cards);

// The twelve most-watched Turkish live channels; the listing's error text when
// the featured listing cannot be fetched.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_top_tr_channels(
    std::shared_ptr<services::kick_api::KickApiClient> api);

// Fifteen small Turkish live channels in random order; never fails once the
// client is set up.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_small_tr_channels(
    std::shared_ptr<services::kick_api::KickApiClient> api);

}  // namespace vantorel::commands::channel
