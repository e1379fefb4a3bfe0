/*
 * Answers the page's channel commands as coroutines that yield JSON or an error. Commands that
 * edit the list share one shape: normalise the names, change favourites or groups under the
 * configuration write lock, save while still holding it, release it, and then turn to the polling
 * service. Adding and removing answer with the cards of a fresh cycle, grouping answers null, and
 * importing answers a count. Card lists reach the page through cards_json, while the discovery
 * commands need just the Kick client and not the application state.
 */
#include "commands/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "services/kick_api/channel_names.hpp"
#include "core/unicode.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/discovery.hpp"
#include "services/player/external_players.hpp"
#include "services/polling/polling.hpp"
#include "services/polling/startup_cache.hpp"

namespace vantorel::commands::channel {

namespace kick_api = services::kick_api;
using services::config::ChannelCard;
using Json = nlohmann::ordered_json;

namespace {

// Turns an absent value into an explicit null, so the key stays in the object and the page sees
// the same set of keys for each card.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Answered by both discovery commands when their client pointer is null, before anything
// dereferences it.
core::AppError missing_client() { return core::AppError::general("Kick API istemcisi hazır değil"); }

// The group text of an argument: its trimmed text, or nothing when the
// argument is missing, null, empty or only white space.
std::optional<std::string> group_text(const std::optional<std::string>& group_name) {
  if (!group_name) return std::nullopt;
  const std::string_view trimmed = core::unicode::trim(*group_name);
  if (trimmed.empty()) return std::nullopt;
  // Copies the text, because the trimmed view owns no characters of its own.
  return std::string(trimmed);
}

// Stored entries are normalised for the comparison, so an entry saved in another spelling still
// counts as the same channel. `normalized` is compared as it is, so the caller must have
// normalised it already.
bool holds_channel(const std::vector<std::string>& favorites, const std::string& normalized) {
  return std::any_of(favorites.begin(), favorites.end(), [&](const std::string& entry) {
    return kick_api::normalize_channel_name(entry) == normalized;
  });
}

// A fresh polling cycle: forget the last full refresh, then run one.
core::asio::awaitable<Json> fresh_cycle(services::polling::PollingService service) {
  // Must come before the poll: polling is debounced, and a cycle started soon after the last one
  // could answer from that earlier refresh without looking at the edited list.
  auto invalidate = services::polling::invalidate_last_refresh(service);
  co_await std::move(invalidate);
  auto cycle = services::polling::poll_channels_once(service);
  std::vector<ChannelCard> cards = co_await std::move(cycle);
  co_return cards_json(cards);
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of the assignments below is the key
// order the page receives.
Json cards_json(const std::vector<ChannelCard>& cards) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const ChannelCard& card : cards) {
    Json item = Json::object();
    item["channel_name"] = card.channel_name;
    item["is_live"] = card.is_live;
    item["title"] = card.title;
    item["category"] = card.category;
    item["viewers"] = card.viewers;
    item["verified"] = card.verified;
    item["avatar_url"] = card.avatar_url;
    item["group_name"] = optional_json(card.group_name);
    item["is_playing"] = card.is_playing;
    item["chatroom_id"] = optional_json(card.chatroom_id);
    item["playback_url"] = optional_json(card.playback_url);
    item["thumbnail_url"] = optional_json(card.thumbnail_url);
    item["started_at"] = optional_json(card.started_at);
    item["checked_at"] = optional_json(card.checked_at);
    item["status_unknown"] = card.status_unknown;
    out.push_back(std::move(item));
  }
  return out;
}

core::asio::awaitable<core::Result<Json>> get_top_tr_channels(std::shared_ptr<kick_api::KickApiClient> api) {
  if (!api) co_return core::fail(missing_client());
  auto run = kick_api::top_tr_channels(*api, kick_api::kTopListSize);
  auto cards = co_await std::move(run);
  // A failed listing passes its own error on unchanged; no partial list is answered.
  if (!cards) co_return core::fail(std::move(cards.error()));
  co_return cards_json(*cards);
}

core::asio::awaitable<core::Result<Json>> get_small_tr_channels(std::shared_ptr<kick_api::KickApiClient> api) {
  if (!api) co_return core::fail(missing_client());
  auto run = kick_api::small_tr_channels(*api, kick_api::kSmallListSize);
  auto cards = co_await std::move(run);
  if (!cards) co_return core::fail(std::move(cards.error()));
  co_return cards_json(*cards);
}

// ---- the user's channel list ------------------------------------------------

core::asio::awaitable<core::Result<Json>> get_channels(std::shared_ptr<app::AppState> state) {
  auto current = services::polling::current_channel_cards(*state->polling);
  std::vector<ChannelCard> cards = co_await std::move(current);
  co_return cards_json(cards);
}

// Adding a channel that is already listed is not an error: the list stays as it is, a given group
// is still applied, and the configuration is saved and polled as usual.
core::asio::awaitable<core::Result<Json>> add_channel(std::shared_ptr<app::AppState> state, std::string channel_name,
                                                      std::optional<std::string> group_name) {
  const std::string name = kick_api::normalize_channel_name(channel_name);
  if (name.empty()) co_return core::fail(core::AppError::invalid_input("Kanal adı boş olamaz"));
  const std::optional<std::string> group = group_text(group_name);
  {
    // The inner block ends the write lock's life before the polling cycle, so other users of the
    // configuration need not wait for that cycle.
    auto lock = state->config->write();
    auto config = co_await std::move(lock);
    if (!holds_channel(config->favorites, name)) config->favorites.push_back(name);
    // Without group text an existing group is left alone; clearing one is the work of
    // set_channel_group.
    if (group) config->channel_groups[name] = *group;
    auto saved = services::config::save_config(state->paths->config_path, *config);
    if (!saved) co_return core::fail(std::move(saved.error()));
  }
  auto cycle = fresh_cycle(*state->polling);
  Json cards = co_await std::move(cycle);
  co_return cards;
}

core::asio::awaitable<core::Result<Json>> remove_channel(std::shared_ptr<app::AppState> state,
                                                         std::string channel_name) {
  const std::string name = kick_api::normalize_channel_name(channel_name);
  {
    auto lock = state->config->write();
    auto config = co_await std::move(lock);
    // Compares normalised forms, so several spellings of one channel all go in a single call.
    // Groups are stored under the normalised name, hence the plain erase by key below.
    std::erase_if(config->favorites,
                  [&](const std::string& entry) { return kick_api::normalize_channel_name(entry) == name; });
    config->channel_groups.erase(name);
    auto saved = services::config::save_config(state->paths->config_path, *config);
    if (!saved) co_return core::fail(std::move(saved.error()));
  }
  // The external player service may be null, in which case there is nothing to stop.
  if (state->external_players) services::player::stop_external_player(*state->external_players, name);
  auto persist = services::polling::persist_channel_list(*state->polling);
  co_await std::move(persist);
  auto cycle = fresh_cycle(*state->polling);
  Json cards = co_await std::move(cycle);
  co_return cards;
}

core::asio::awaitable<core::Result<Json>> set_channel_group(std::shared_ptr<app::AppState> state,
                                                            std::string channel_name,
                                                            std::optional<std::string> group_name) {
  const std::string name = kick_api::normalize_channel_name(channel_name);
  const std::optional<std::string> group = group_text(group_name);
  {
    auto lock = state->config->write();
    auto config = co_await std::move(lock);
    // No text removes the key instead of storing an empty group, so a channel without a group is
    // simply missing from the map.
    if (group) {
      config->channel_groups[name] = *group;
    } else {
      config->channel_groups.erase(name);
    }
    auto saved = services::config::save_config(state->paths->config_path, *config);
    if (!saved) co_return core::fail(std::move(saved.error()));
  }
  auto persist = services::polling::persist_channel_list(*state->polling);
  co_await std::move(persist);
  co_return Json(nullptr);
}

// Unlike the editing commands, this does not invalidate the last refresh first, so the debounce
// applies and repeated calls may get the result of the last full cycle.
core::asio::awaitable<core::Result<Json>> refresh_channels(std::shared_ptr<app::AppState> state) {
  auto cycle = services::polling::poll_channels_checked(*state->polling);
  services::polling::CycleResult result = co_await std::move(cycle);
  Json out = Json::object();
  out["cards"] = cards_json(result.cards);
  // (Kept in a variable: a range over a temporary's items() would outlive it.)
  const Json health = services::polling::health_json(result.health);
  // Lifts the health members to the top level, beside "cards", instead of nesting them in an
  // object of their own.
  for (const auto& [key, value] : health.items()) out[key] = value;
  co_return out;
}

// ---- export and import ------------------------------------------------------

std::string format_export_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  // Rounds down, not towards zero, so the time within the day is never negative. One second before
  // the epoch gives the previous day plus 86399 seconds, printed as 1969-12-31T23:59:59.
  const auto day = floor<days>(since_epoch);
  const year_month_day date{sys_days{day}};
  const auto in_day = since_epoch - day;
  const hh_mm_ss<nanoseconds> clock_time{in_day};
  const long long fraction = clock_time.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock_time.hours().count(), clock_time.minutes().count(),
                                 clock_time.seconds().count());
  if (fraction != 0) {
    // Picks the shortest of the three widths that loses nothing: 250000000 ns gives ".250",
    // 250500000 ns gives ".250500", and 1500 ns gives ".000001500". The zero padding keeps each
    // digit at its decimal place.
    if (fraction % 1000000 == 0) {
      text += fmt::format(".{:03}", fraction / 1000000);
    } else if (fraction % 1000 == 0) {
      text += fmt::format(".{:06}", fraction / 1000);
    } else {
      text += fmt::format(".{:09}", fraction);
    }
  }
  text += "+00:00";
  return text;
}

core::Result<std::string> export_document(const std::vector<std::string>& favorites,
                                          const std::map<std::string, std::string>& channel_groups,
                                          std::chrono::system_clock::time_point when) {
  // A plain json object keeps its members sorted by key.
  nlohmann::json document = nlohmann::json::object();
  document["version"] = std::string(kExportVersion);
  document["exported_at"] = format_export_time(when);
  // Set before the loop so that a list without favourites exports as [] and not null; the groups
  // get an empty object for the same reason.
  document["favorites"] = nlohmann::json::array();
  for (const std::string& favorite : favorites) document["favorites"].push_back(favorite);
  document["channel_groups"] = nlohmann::json::object();
  for (const auto& [channel, group] : channel_groups) document["channel_groups"][channel] = group;
  // dump throws on text that is not valid UTF-8; the catch turns this into an ordinary error
  // result, so no exception leaves the function.
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return core::fail(core::AppError::serialization(error.what()));
  }
}

std::vector<std::string> import_candidates(std::string_view raw_input) {
  std::vector<std::string> pieces;
  // With exceptions off, text that is not JSON gives a discarded value, and that is what selects
  // the plain-text path below. A lone number is valid JSON, so it takes the JSON path and yields
  // no names.
  const nlohmann::json parsed = nlohmann::json::parse(raw_input, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    if (parsed.is_array()) {
      for (const nlohmann::json& element : parsed) {
        if (element.is_string()) {
          pieces.push_back(element.get<std::string>());
        } else if (element.is_object()) {
          auto found = element.find("name");
          // "channel_name" is consulted only when "name" is missing; a "name" that is not a string
          // makes the element count for nothing.
          if (found == element.end()) found = element.find("channel_name");
          if (found != element.end() && found->is_string()) pieces.push_back(found->get<std::string>());
        }
      }
    }
  } else {
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final piece:
    // "a,b" is cut at index 1 and again at 3. The end test stands first in the condition, which
    // keeps the index from being read there. A CR LF pair yields an empty piece between its two
    // cuts, dropped further down.
    for (std::size_t i = 0; i <= raw_input.size(); ++i) {
      if (i == raw_input.size() || raw_input[i] == '\n' || raw_input[i] == '\r' || raw_input[i] == ',' ||
          raw_input[i] == ';') {
        pieces.emplace_back(raw_input.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  std::vector<std::string> names;
  for (const std::string& piece : pieces) {
    std::string name = kick_api::normalize_channel_name(piece);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// `clock` must not be null. The read lock lasts until the coroutine ends, since the document is
// built straight from the locked configuration. The answer is one JSON string holding the
// document's text, not a nested object.
core::asio::awaitable<core::Result<Json>> export_channels(std::shared_ptr<app::AppState> state,
                                                          const core::Clock* clock) {
  auto lock = state->config->read();
  auto config = co_await std::move(lock);
  auto text = export_document(config->favorites, config->channel_groups, clock->now());
  if (!text) co_return core::fail(std::move(text.error()));
  co_return Json(std::move(*text));
}

core::asio::awaitable<core::Result<Json>> import_channels(std::shared_ptr<app::AppState> state,
                                                          std::string raw_input) {
  // Parsing happens before the write lock is taken, so long input does not keep others waiting.
  const std::vector<std::string> names = import_candidates(raw_input);
  std::size_t added = 0;
  {
    auto lock = state->config->write();
    auto config = co_await std::move(lock);
    for (const std::string& name : names) {
      // Names appended earlier in this loop are already in the list, so a name repeated in the
      // input is added and counted once: "x,x" gives 1 when x is new.
      if (holds_channel(config->favorites, name)) continue;
      config->favorites.push_back(name);
      ++added;
    }
    if (added > 0) {
      auto saved = services::config::save_config(state->paths->config_path, *config);
      if (!saved) co_return core::fail(std::move(saved.error()));
    }
  }
  // Only a changed list needs the debounce lifted; with nothing added, the cycle below may take
  // the short-cut. Its cards are discarded, as the page gets just the count.
  if (added > 0) {
    auto invalidate = services::polling::invalidate_last_refresh(*state->polling);
    co_await std::move(invalidate);
  }
  auto cycle = services::polling::poll_channels_once(*state->polling);
  co_await std::move(cycle);
  co_return Json(added);
}

}  // namespace vantorel::commands::channel
