#include "services/polling/polling.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "services/kick_api/channel_batch.hpp"
#include "services/kick_api/endpoints.hpp"
#include "services/polling/alerts.hpp"
#include "services/polling/cards.hpp"

namespace vantorel::services::polling {

namespace asio = boost::asio;
using config::ChannelCard;

AlertSettings alert_settings_of(const CycleSettings& settings) {
  AlertSettings alerts;
  alerts.notifications_enabled = settings.notifications_enabled;
  alerts.sound_notifications_enabled = settings.sound_notifications_enabled;
  alerts.notify_on_category_change = settings.notify_on_category_change;
  alerts.custom_sound_path = settings.custom_sound_path;
  alerts.alert_keywords = settings.alert_keywords;
  return alerts;
}

const ChannelCard* previous_card(const ChannelMap& previous, const std::string& name) {
  const auto found = previous.find(name);
  return found == previous.end() ? nullptr : &found->second;
}

namespace {

constexpr std::string_view kTarget = core::log::kTargetPolling;

using SteadyInstant = std::chrono::steady_clock::time_point;

// True when the last full cycle ended less than the short-cut window ago.
bool within_shortcut(const std::optional<SteadyInstant>& last, SteadyInstant now) {
  if (!last) return false;
  const auto passed = now < *last ? std::chrono::steady_clock::duration::zero() : now - *last;
  return passed < kRefreshShortcut;
}

CycleSettings snapshot_of(const config::AppConfig& config) {
  CycleSettings settings;
  settings.refresh_interval_seconds = config.refresh_interval_seconds;
  settings.favorites = config.favorites;
  settings.channel_groups = config.channel_groups;
  settings.notifications_enabled = config.notifications_enabled;
  settings.sound_notifications_enabled = config.sound_notifications_enabled;
  settings.notify_on_category_change = config.notify_on_category_change;
  settings.custom_sound_path = config.custom_sound_path;
  settings.alert_keywords = config.alert_keywords;
  settings.kick_token = config.kick_token;
  settings.kick_cookies = config.kick_cookies;
  settings.kick_xsrf = config.kick_xsrf;
  settings.kick_user_agent = config.kick_user_agent;
  return settings;
}



// The card of a channel that got no answer this time: its previous card with
// its group refreshed, or an unknown card when nothing was ever learnt about
// it. The previous card keeps the state it was last known in, however old:
// the list sent to the page shows it unknown once its answer is outlived
// (emit_channel_list), while the channel map and the cache keep that state so
// that the next answer is compared with it.
ChannelCard previous_or_unknown(const ChannelMap& previous, const FavoriteChannel& channel) {
  if (const ChannelCard* card = previous_card(previous, channel.name)) {
    ChannelCard copy = *card;
    copy.group_name = channel.group;
    return copy;
  }
  return unknown_card(channel.name, channel.group);
}

// The card of a channel Kick answered for at `now`.
ChannelCard answered_card(ChannelCard card, std::chrono::system_clock::time_point now) {
  stamp_answer(card, now);
  return card;
}

std::vector<std::string> names_of(const std::vector<FavoriteChannel>& channels) {
  std::vector<std::string> names;
  names.reserve(channels.size());
  for (const FavoriteChannel& channel : channels) names.push_back(channel.name);
  return names;
}

// The result for a name, looked up under its slug. The result stays in the
// map: two names of one slug ("Abc", "abc") both get it.
const core::Result<kick_api::KickChannelResponse>* result_for(const kick_api::ChannelLookupResults& results,
                                                              const std::string& name) {
  const auto found = results.find(kick_api::kick_slug(name));
  return found == results.end() ? nullptr : &found->second;
}

asio::awaitable<CycleResult> poll_guest(PollingService& service, const CycleSettings& settings,
                                        ChannelMap previous) {
  const std::vector<FavoriteChannel> channels = favorite_channels(settings.favorites, settings.channel_groups);

  if (channels.empty()) {
    {
      auto map = co_await service.channel_map->write();
      map->clear();
    }
    const std::vector<ChannelCard> none;
    config::write_channel_cache(service.paths->cache_path, kGuestCacheTemp, none, *service.clock);
    emit_channel_list(service, kLiveReadyEvent, none);
    emit_channel_list(service, kChannelsUpdatedEvent, none);
    co_await mark_full_refresh(service, CycleHealth{});
    co_return CycleResult{none, CycleHealth{}};
  }

  // Channels that were live last time are asked for first; without any, the
  // first few of the list.
  std::vector<FavoriteChannel> priority;
  std::vector<FavoriteChannel> remaining;
  for (const FavoriteChannel& channel : channels) {
    const ChannelCard* card = previous_card(previous, channel.name);
    (card != nullptr && card->is_live ? priority : remaining).push_back(channel);
  }
  if (priority.empty()) {
    const std::size_t take = std::min(kPriorityBatch, remaining.size());
    priority.assign(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(take));
    remaining.erase(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(take));
  }

  auto first_lookup = kick_api::fetch_channels(*service.kick_api, names_of(priority));
  kick_api::ChannelLookupResults results = co_await std::move(first_lookup);

  const bool two_phase = !remaining.empty();
  if (two_phase) {
    const auto now = service.clock->now();
    std::vector<ChannelCard> early;
    early.reserve(channels.size());
    for (const FavoriteChannel& channel : channels) {
      const auto* result = result_for(results, channel.name);
      if (result != nullptr && result->has_value()) {
        early.push_back(answered_card(card_from_response(channel.name, **result, channel.group), now));
      } else {
        early.push_back(previous_or_unknown(previous, channel));
      }
    }
    emit_channel_list(service, kLiveReadyEvent, early);
    emit_channel_list(service, kChannelsUpdatedEvent, early);

    auto second_lookup = kick_api::fetch_channels(*service.kick_api, names_of(remaining));
    kick_api::ChannelLookupResults more = co_await std::move(second_lookup);
    for (auto& [slug, result] : more) results.insert_or_assign(slug, std::move(result));
  }

  // Only a channel that is not found is news (an offline card). Any other
  // failure (no answer, a server error, a refusal by the service's firewall,
  // an answer that does not read such as a challenge page) tells nothing
  // about the channel: it keeps its last card (shown while that answer
  // stands), and counts towards an outage.
  const auto now = service.clock->now();
  std::size_t errors = 0;
  std::vector<ChannelCard> cards;
  cards.reserve(channels.size());
  for (const FavoriteChannel& channel : channels) {
    const auto* result = result_for(results, channel.name);
    if (result != nullptr && result->has_value()) {
      cards.push_back(answered_card(card_from_response(channel.name, **result, channel.group), now));
    } else if (result != nullptr && result->error().kind() == core::AppError::Kind::ChannelNotFound) {
      cards.push_back(answered_card(offline_card(channel.name, channel.group), now));
    } else {
      ++errors;
      cards.push_back(previous_or_unknown(previous, channel));
    }
  }

  const bool outage = is_outage(errors, channels.size());
  if (outage) {
    core::log::warn(kTarget, "Genel ağ kesintisi algılandı ({}/{} kanal hata aldı). Bildirim fırtınası bastırıldı.",
                    errors, channels.size());
  }

  // (check_alerts keeps a reference to its settings: they must outlive the await.)
  const AlertSettings alert_settings = alert_settings_of(settings);
  auto alerts = check_alerts(service, std::move(previous), cards, alert_settings, outage);
  co_await std::move(alerts);

  if (!outage) config::write_channel_cache(service.paths->cache_path, kGuestCacheTemp, cards, *service.clock);

  if (!two_phase) emit_channel_list(service, kLiveReadyEvent, cards);
  emit_channel_list(service, kChannelsUpdatedEvent, cards);
  // A channel whose lookup failed on the way shows its last known card: such
  // cards are stale, not refreshed.
  const CycleHealth health{errors, channels.size()};
  co_await mark_full_refresh(service, health);
  co_return CycleResult{std::move(cards), health};
}

}  // namespace

std::chrono::seconds polling_interval(std::uint64_t refresh_interval_seconds) {
  if (refresh_interval_seconds < 16) return std::chrono::seconds(15);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(refresh_interval_seconds));
}

std::chrono::seconds answer_lifetime(std::uint64_t refresh_interval_seconds) {
  return std::max(polling_interval(refresh_interval_seconds) * kAnswerLifetimePeriods, kMinAnswerLifetime);
}

std::chrono::seconds answer_lifetime_of(const PollingService& service) {
  return std::chrono::seconds(service.answer_lifetime_seconds->load());
}

nlohmann::ordered_json health_json(const CycleHealth& health) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["failed"] = health.stale;
  out["total"] = health.total;
  out["listFailed"] = health.list_failed;
  return out;
}

bool is_outage(std::size_t errors, std::size_t total) { return total >= 2 && errors >= ((total * 3) >> 2); }

asio::awaitable<void> timer_sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void spawn_polling_task(PollingService service, asio::any_io_executor executor, Sleeper sleeper) {
  asio::co_spawn(
      executor,
      [service = std::move(service), sleeper = std::move(sleeper)]() mutable -> asio::awaitable<void> {
        auto loop = run_polling_loop(std::move(service), std::move(sleeper));
        co_await std::move(loop);
      },
      core::log_task_end(std::string(kTarget), "Kanal yoklama görevi", true));
}

asio::awaitable<void> run_polling_loop(PollingService service, Sleeper sleeper) {
  if (!sleeper) sleeper = timer_sleep;
  while (service.polling_running->load()) {
    std::uint64_t seconds = 0;
    {
      auto config = co_await service.config->read();
      seconds = config->refresh_interval_seconds;
    }
    const std::chrono::seconds interval = polling_interval(seconds);
    // A cycle that ends by an exception is logged and the task goes on: the
    // next cycle comes after the usual pause.
    try {
      auto cycle = poll_channels_once(service);
      (void)co_await std::move(cycle);
    } catch (...) {
      core::log::error(kTarget, "Kanal yoklama döngüsü bir hatayla bitti, sonraki döngü bekleniyor: {}",
                       core::exception_text(std::current_exception()));
    }
    auto pause = sleeper(interval);
    co_await std::move(pause);
  }
}

asio::awaitable<std::vector<ChannelCard>> poll_channels_once(PollingService service) {
  auto cycle = poll_channels_checked(std::move(service));
  CycleResult result = co_await std::move(cycle);
  co_return std::move(result.cards);
}

asio::awaitable<void> mark_full_refresh(PollingService& service, CycleHealth health) {
  {
    const SteadyInstant now = service.clock->steady_now();
    auto guard = co_await service.last_full_refresh->write();
    *guard = now;
    *service.last_cycle_health = health;
  }
  if (service.app_handle != nullptr) (void)service.app_handle->emit(kChannelsHealthEvent, health_json(health));
}

asio::awaitable<CycleResult> poll_channels_checked(PollingService service) {
  auto cycle_guard = co_await service.refresh_lock->write();

  {
    auto last = co_await service.last_full_refresh->write();
    if (within_shortcut(*last, service.clock->steady_now())) {
      const CycleHealth health = *service.last_cycle_health;
      auto current = current_channel_cards(service);
      std::vector<ChannelCard> cards = co_await std::move(current);
      co_return CycleResult{std::move(cards), health};
    }
  }

  CycleSettings settings;
  {
    auto config = co_await service.config->read();
    settings = snapshot_of(*config);
  }
  service.answer_lifetime_seconds->store(answer_lifetime(settings.refresh_interval_seconds).count());
  ChannelMap previous;
  {
    auto map = co_await service.channel_map->read();
    previous = *map;
  }

  CycleResult result;
  if (is_signed_in(settings.kick_token)) {
    auto branch = poll_signed_in(service, settings, std::move(previous));
    result = co_await std::move(branch);
  } else {
    auto branch = poll_guest(service, settings, std::move(previous));
    result = co_await std::move(branch);
  }
  // The cycle's cards go to the page as a command's answer: shown as judged.
  judge_cards(result.cards, service.clock->now(), answer_lifetime_of(service));
  co_return result;
}

asio::awaitable<void> invalidate_last_refresh(PollingService service) {
  auto last = co_await service.last_full_refresh->write();
  *last = std::nullopt;
}

asio::awaitable<std::vector<ChannelCard>> stored_channel_cards(PollingService service) {
  std::string token;
  std::vector<std::string> favorites;
  std::map<std::string, std::string> groups;
  {
    auto config = co_await service.config->read();
    token = config->kick_token;
    favorites = config->favorites;
    groups = config->channel_groups;
  }
  std::vector<ChannelCard> cards;
  if (is_signed_in(token)) {
    auto list = co_await service.card_list->read();
    cards = signed_in_current_cards(*list, groups);
  } else {
    const std::vector<FavoriteChannel> channels = favorite_channels(favorites, groups);
    auto map = co_await service.channel_map->read();
    cards = guest_current_cards(channels, *map);
  }
  co_return cards;
}

asio::awaitable<std::vector<ChannelCard>> current_channel_cards(PollingService service) {
  auto stored = stored_channel_cards(service);
  std::vector<ChannelCard> cards = co_await std::move(stored);
  judge_cards(cards, service.clock->now(), answer_lifetime_of(service));
  co_return cards;
}

void emit_channel_list(const PollingService& service, std::string_view event, const std::vector<ChannelCard>& cards) {
  if (service.app_handle == nullptr) return;
  std::vector<ChannelCard> judged = cards;
  judge_cards(judged, service.clock->now(), answer_lifetime_of(service));
  const auto payload = nlohmann::ordered_json::parse(config::cards_to_json(judged), nullptr, false);
  (void)service.app_handle->emit(event, payload);
}

}  // namespace vantorel::services::polling
