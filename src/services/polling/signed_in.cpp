// The signed-in branch of a polling cycle: the follow list, fetched in two
// steps, drives the cards, and the local favourites follow it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/kick_api/channel_names.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/followed.hpp"
#include "services/polling/alerts.hpp"
#include "services/polling/cards.hpp"
#include "services/polling/polling.hpp"

namespace vantorel::services::polling {

namespace asio = boost::asio;
using config::ChannelCard;

namespace {

constexpr std::string_view kSignedInTarget = core::log::kTargetPolling;
// Most entries read after the head of the follow list.
constexpr std::size_t kRemainingEntryLimit = 500;

kick_api::KickCredentials credentials_of(const CycleSettings& settings) {
  kick_api::KickCredentials credentials;
  credentials.token = settings.kick_token;
  credentials.cookies = settings.kick_cookies;
  credentials.xsrf = settings.kick_xsrf;
  credentials.user_agent = settings.kick_user_agent;
  return credentials;
}


// Appends one card per entry whose name is not yet taken, in order; the
// follow list answered for each at `now`.
void append_followed_cards(std::vector<ChannelCard>& cards, std::set<std::string>& taken,
                           const std::vector<kick_api::FollowedChannel>& entries, const CycleSettings& settings,
                           const ChannelMap& previous, std::chrono::system_clock::time_point now) {
  for (const kick_api::FollowedChannel& entry : entries) {
    if (!taken.insert(entry.channel_name).second) continue;
    cards.push_back(card_from_followed(entry, group_under(settings.channel_groups, entry.channel_name),
                                       previous_card(previous, entry.channel_name)));
    stamp_answer(cards.back(), now);
  }
}


// Under the configuration's write lock: whether the stored session is still
// the one the follow list was read with, and when it is and `names` is given,
// the favourites made equal to `names` (when they change, groups of channels
// no longer followed go and config.json is saved; a failed save keeps the
// change in memory). A sign-out or another sign-in while the list was fetched
// leaves the configuration as it is and gives false.
asio::awaitable<bool> follow_favorites(PollingService& service, const std::string& token,
                                       std::optional<std::vector<std::string>> names) {
  auto lock = service.config->write();
  auto config = co_await std::move(lock);
  if (!same_session(config->kick_token, token)) co_return false;
  if (!names || config->favorites == *names) co_return true;
  const std::set<std::string> followed(names->begin(), names->end());
  config->favorites = std::move(*names);
  std::erase_if(config->channel_groups, [&](const auto& entry) {
    return !followed.contains(kick_api::normalize_channel_name(entry.first));
  });
  (void)config::save_config(service.paths->config_path, *config, *service.clock);
  co_return true;
}

}  // namespace

asio::awaitable<CycleResult> poll_signed_in(PollingService& service, const CycleSettings& settings,
                                            ChannelMap previous) {
  kick_api::KickCredentials credentials = credentials_of(settings);
  const std::chrono::seconds lifetime = answer_lifetime(settings.refresh_interval_seconds);
  auto first_fetch = kick_api::fetch_followed_first_pages(*service.kick_api, credentials);
  core::Result<kick_api::FollowedList> head = co_await std::move(first_fetch);

  if (!head) {
    core::log::warn(kSignedInTarget, "Takip edilen kanallar toplu alınamadı: {}", head.error().display_text());
    std::vector<ChannelCard> stored;
    {
      auto lock = service.card_list->read();
      auto list = co_await std::move(lock);
      for (const ChannelCard& card : *list) {
        ChannelCard copy = card;
        copy.group_name =
            group_under(settings.channel_groups, kick_api::normalize_channel_name(card.channel_name));
        stored.push_back(std::move(copy));
      }
    }
    // The stored cards stand for their channels only as long as their answers do.
    judge_cards(stored, service.clock->now(), lifetime);
    emit_channel_list(service, kLiveReadyEvent, stored);
    emit_channel_list(service, kChannelsUpdatedEvent, stored);
    // Nothing of the list could be read: every card shown is the last known one.
    const CycleHealth health{stored.size(), stored.size(), true};
    auto mark = mark_full_refresh(service, health);
    co_await std::move(mark);
    co_return CycleResult{std::move(stored), health};
  }

  std::vector<ChannelCard> old_cards;
  {
    auto lock = service.card_list->read();
    auto list = co_await std::move(lock);
    old_cards = *list;
  }

  std::vector<kick_api::FollowedChannel> followed = std::move(head->channels);

  // A usable list at once: the head of the follow list, then the last known
  // cards of channels further down.
  {
    const auto now = service.clock->now();
    std::vector<ChannelCard> early;
    std::set<std::string> taken;
    append_followed_cards(early, taken, followed, settings, previous, now);
    const std::size_t old_from = early.size();
    append_old_cards(early, taken, old_cards, settings.channel_groups);
    for (std::size_t i = old_from; i < early.size(); ++i) judge_card(early[i], now, lifetime);
    emit_channel_list(service, kLiveReadyEvent, early);
    emit_channel_list(service, kChannelsUpdatedEvent, early);
  }

  // Whether the whole list (up to the fetch limit) was read. Only such a list
  // may rewrite the favourites: after a page that did not come, the channels
  // behind it are unknown, not unfollowed.
  bool read_normally = head->complete;
  if (!head->complete && head->next_cursor) {
    auto rest_fetch = kick_api::fetch_followed_remaining(*service.kick_api, std::move(credentials),
                                                         *head->next_cursor, kRemainingEntryLimit);
    kick_api::FollowedRemaining rest = co_await std::move(rest_fetch);
    read_normally = rest.whole_list_read();
    std::set<std::string> known;
    for (const auto& entry : followed) known.insert(entry.channel_name);
    for (kick_api::FollowedChannel& entry : rest.channels) {
      if (known.insert(entry.channel_name).second) followed.push_back(std::move(entry));
    }
  }

  std::vector<ChannelCard> cards;
  {
    std::set<std::string> taken;
    append_followed_cards(cards, taken, followed, settings, previous, service.clock->now());
  }

  std::optional<std::vector<std::string>> names;
  if (read_normally) {
    names.emplace();
    names->reserve(cards.size());
    for (const ChannelCard& card : cards) names->push_back(card.channel_name);
  }
  auto favorites = follow_favorites(service, settings.kick_token, std::move(names));
  const bool same_account = co_await std::move(favorites);
  if (!same_account) {
    // Signed out (or in again) meanwhile: this list belongs to a session that
    // is gone, so none of it is kept; the sign-out resets the lists itself.
    core::log::info(kSignedInTarget, "Kick oturumu takip listesi okunurken değişti; liste bırakıldı");
    auto current = current_channel_cards(service);
    std::vector<ChannelCard> kept = co_await std::move(current);
    // Nothing of this cycle was refreshed: the cards are the current ones.
    const std::size_t total = kept.size();
    co_return CycleResult{std::move(kept), CycleHealth{total, total, true}};
  }

  const AlertSettings alert_settings = alert_settings_of(settings);
  auto alerts = check_alerts(service, std::move(previous), cards, alert_settings, false);
  co_await std::move(alerts);

  {
    auto lock = service.card_list->write();
    auto list = co_await std::move(lock);
    *list = cards;
  }
  config::write_channel_cache(service.paths->followed_cache_path, kFollowedCacheTemp, cards, *service.clock);
  emit_channel_list(service, kChannelsUpdatedEvent, cards);
  const CycleHealth health{0, cards.size()};
  auto mark = mark_full_refresh(service, health);
  co_await std::move(mark);
  co_return CycleResult{std::move(cards), health};
}

}  // namespace vantorel::services::polling
