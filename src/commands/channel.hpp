#pragma once

// Page commands of the channel area: the user's channel list (read, add,
// remove, group, refresh, export, import) and the Turkish discovery lists.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/version.hpp"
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

// ---- the user's channel list ------------------------------------------------

// The current cards from memory and configuration, without any request.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_channels(std::shared_ptr<app::AppState> state);

// Adds the normalised name to the favourites unless the same channel is there
// already, sets its group when `group_name` has text after trimming, saves
// config.json, then runs a fresh polling cycle and answers its cards. A name
// that normalises to nothing is refused before anything is locked.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> add_channel(std::shared_ptr<app::AppState> state,
                                                                        std::string channel_name,
                                                                        std::optional<std::string> group_name);

// Removes every favourite that is the same channel and the group of the
// normalised name, saves, stops the channel's external player, persists the
// list, then runs a fresh polling cycle and answers its cards.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> remove_channel(std::shared_ptr<app::AppState> state,
                                                                           std::string channel_name);

// Sets (text after trimming) or removes (no text) the group of the normalised
// name, saves and persists the list; answers null without a polling cycle.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> set_channel_group(
    std::shared_ptr<app::AppState> state, std::string channel_name, std::optional<std::string> group_name);

// One polling cycle (debounced by the polling service): {"cards": its cards,
// "failed": how many of them are only the last known ones because their
// lookup failed, "total": how many cards the cycle gave, "listFailed": true
// when the list itself was not refreshed (a signed-in cycle that could not
// read the follow list, or whose list was dropped because the account
// changed)}. Within the short-cut the counts are those of the last full cycle.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> refresh_channels(std::shared_ptr<app::AppState> state);

// ---- export and import ------------------------------------------------------

inline constexpr std::string_view kExportVersion = core::kProgramVersion;

// UTC as RFC 3339: seconds, then a fraction of 3, 6 or 9 digits only when it is
// not zero, then "+00:00".
std::string format_export_time(std::chrono::system_clock::time_point when);

// The export document's text: members sorted by key, two-blank indent.
core::Result<std::string> export_document(const std::vector<std::string>& favorites,
                                          const std::map<std::string, std::string>& channel_groups,
                                          std::chrono::system_clock::time_point when);

// The channel names found in import text, normalised, empty ones dropped, in
// input order (duplicates kept): a JSON array of names or of objects with a
// "name" (or else "channel_name") string; any other JSON value gives none;
// text that is not JSON is cut at line feeds, carriage returns, commas and
// semicolons.
std::vector<std::string> import_candidates(std::string_view raw_input);

// The favourites and groups as one document; answers it as a JSON string.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> export_channels(
    std::shared_ptr<app::AppState> state, const core::Clock* clock = &core::system_clock());

// Appends the new names of `raw_input` to the favourites, saves when any was
// added, runs a polling cycle and answers how many were added.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> import_channels(std::shared_ptr<app::AppState> state,
                                                                            std::string raw_input);

}  // namespace vantorel::commands::channel
