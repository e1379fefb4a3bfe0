#pragma once

// The polling task and one polling cycle. The task runs a cycle, pauses for
// the configured interval and starts again for as long as the process lives;
// commands run the same cycle on demand. Cycles never overlap (refresh_lock),
// and a cycle asked for within 1.5 seconds of the end of the last full one
// returns the current cards without any request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/config/channel_card.hpp"
#include "services/polling/alerts.hpp"
#include "services/polling/polling_service.hpp"

namespace vantorel::services::polling {

inline constexpr std::string_view kLiveReadyEvent = "channels:live-ready";
inline constexpr std::string_view kChannelsUpdatedEvent = "channels-updated";
// The health of the list of the last full cycle (payload: health_json).
inline constexpr std::string_view kChannelsHealthEvent = "channels:health";

// A cycle that starts less than this after the end of the last full cycle
// returns the current cards without fetching.
inline constexpr std::chrono::milliseconds kRefreshShortcut{1500};

// Without any channel live before, this many of the names are looked up first.
inline constexpr std::size_t kPriorityBatch = 12;

// The pause between two cycles: the setting in seconds, but never below 15
// (0 to 15 all give 15; 16 and more are taken as they are).
std::chrono::seconds polling_interval(std::uint64_t refresh_interval_seconds);

// How long a channel's last answer stands for its state while its lookups
// fail: three polling periods, and never less than five minutes. After that
// its card no longer claims anything (it is shown as unknown).
std::chrono::seconds answer_lifetime(std::uint64_t refresh_interval_seconds);
inline constexpr std::chrono::seconds kMinAnswerLifetime{300};
inline constexpr int kAnswerLifetimePeriods = 3;

// The lifetime the service currently judges cards by.
std::chrono::seconds answer_lifetime_of(const PollingService& service);

// True when `errors` of `total` failed lookups are a general outage rather than
// a few channels failing: at least two names and at least three quarters of
// them (rounded down) failed (any lookup failure but "not found").
bool is_outage(std::size_t errors, std::size_t total);

// How the polling task pauses between cycles. The default waits on an Asio
// timer of the calling coroutine's executor; tests pass their own.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
boost::asio::awaitable<void> timer_sleep(std::chrono::nanoseconds duration);

// Starts run_polling_loop as a detached task on `executor`. Setup calls it only
// for the claim that found the running flag unset, so the task exists once.
void spawn_polling_task(PollingService service, boost::asio::any_io_executor executor, Sleeper sleeper = timer_sleep);

// The task body: while `polling_running` is true, read the interval, run one
// cycle, pause for the interval. The first cycle starts at once. A cycle that
// throws is logged and followed by the pause and the next cycle; an end of the
// task itself is logged by spawn_polling_task.
boost::asio::awaitable<void> run_polling_loop(PollingService service, Sleeper sleeper = timer_sleep);

// One cycle; never fails (lookup failures become cards). The cards come back
// as they are shown (judged by the answer lifetime).
boost::asio::awaitable<std::vector<config::ChannelCard>> poll_channels_once(PollingService service);

// The cards of one cycle and how many of them are only the last known ones.
struct CycleResult {
  std::vector<config::ChannelCard> cards;
  CycleHealth health;
};

// The same cycle as poll_channels_once, with its health: that of this cycle,
// or of the last full one when the short-cut gives the current cards.
boost::asio::awaitable<CycleResult> poll_channels_checked(PollingService service);

// {"failed": stale, "total": total, "listFailed": list_failed}: the payload of
// "channels:health" and the health part of refresh_channels' answer.
nlohmann::ordered_json health_json(const CycleHealth& health);

// Records the end of a full cycle and the health of its cards (under the lock
// of last_full_refresh), and sends that health to the page.
boost::asio::awaitable<void> mark_full_refresh(PollingService& service, CycleHealth health);

// Forgets the end of the last full cycle so that the next cycle fetches.
boost::asio::awaitable<void> invalidate_last_refresh(PollingService service);

// The current channel list from memory and configuration only, without any
// request: the signed-in card list, or the guest favourites with their cards
// from the channel map (unknown cards for names without one), as stored: each
// card in the state it was last known in.
boost::asio::awaitable<std::vector<config::ChannelCard>> stored_channel_cards(PollingService service);

// The same list as it is shown: a card whose last answer has outlived the
// service's answer lifetime claims nothing (judge_cards).
boost::asio::awaitable<std::vector<config::ChannelCard>> current_channel_cards(PollingService service);

// Emits one channel-list event (payload: JSON array of the cards) through the
// service's event sink; failures and a missing handle are ignored. A card
// whose last answer has outlived the service's answer lifetime goes out as
// unknown, whoever holds it.
void emit_channel_list(const PollingService& service, std::string_view event,
                       const std::vector<config::ChannelCard>& cards);

// The snapshot of the settings a cycle reads at its start.
struct CycleSettings {
  std::uint64_t refresh_interval_seconds = 0;
  std::vector<std::string> favorites;
  std::map<std::string, std::string> channel_groups;
  bool notifications_enabled = true;
  bool sound_notifications_enabled = true;
  bool notify_on_category_change = true;
  std::string custom_sound_path;
  std::string alert_keywords;
  std::string kick_token;
  std::string kick_cookies;
  std::string kick_xsrf;
  std::string kick_user_agent;
};

// The alert settings of a cycle's configuration snapshot.
AlertSettings alert_settings_of(const CycleSettings& settings);
// The card the previous cycle left for `name`, or nullptr.
const config::ChannelCard* previous_card(const ChannelMap& previous, const std::string& name);

// The signed-in branch of a cycle (runs under refresh_lock; the caller keeps
// `service` and `settings` alive until it ends). The follow list drives the
// cards; the favourites follow the follow list, but only when its fetch ended
// normally (the end of the list or the fetch limit), so that a page that did
// not come never drops followed channels or their groups. When the stored
// session is no longer the one the list was read with (a sign-out or another
// sign-in meanwhile), nothing of it is written: the current cards are
// returned. Never fails: when the follow list cannot be read at all, the
// stored list is sent again (and reported stale).
boost::asio::awaitable<CycleResult> poll_signed_in(PollingService& service, const CycleSettings& settings,
                                                   ChannelMap previous);

}  // namespace vantorel::services::polling
