#include "services/polling/alerts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "services/kick_api/time.hpp"
#include "services/polling/cards.hpp"
#include "services/sound/sound.hpp"

namespace vantorel::services::polling {

namespace {

constexpr std::string_view kLogTarget = core::log::kTargetPolling;

// How far two readings of one broadcast's start may lie apart: Kick gives it
// as the livestream's start_time or, without one, its created_at, seconds
// apart, with or without a fraction.
constexpr std::chrono::seconds kSameBroadcastSpread{60};

// The card's start time in seconds since the epoch, whatever form its text
// has; none when it has none or it does not read.
std::optional<std::int64_t> start_seconds(const config::ChannelCard& card) {
  if (!card.started_at) return std::nullopt;
  const auto normalised = kick_api::normalize_kick_time(*card.started_at);
  if (!normalised) return std::nullopt;
  const auto parsed = core::rfc3339::parse(*normalised);
  if (!parsed) return std::nullopt;
  return core::rfc3339::epoch_seconds(*parsed);
}

// Whether the live `card` shows a broadcast begun after the newest one known
// for its channel: both start times read, and the new one lies more than the
// spread later. An older or equal start is an answer that read another field
// or lagged behind, not a new broadcast; when either is missing or unreadable
// it cannot be told, and the broadcast counts as the same one.
bool new_broadcast(std::optional<std::int64_t> newest_known, const config::ChannelCard& card) {
  const auto now = start_seconds(card);
  return newest_known && now && *now - *newest_known > kSameBroadcastSpread.count();
}

// The later of a known start and the start of a live card.
std::optional<std::int64_t> later_start(std::optional<std::int64_t> known, const config::ChannelCard& card) {
  if (!card.is_live) return known;
  const auto start = start_seconds(card);
  if (!start) return known;
  if (!known) return start;
  return std::max(*known, *start);
}

// The desktop texts of the alerts one channel raised in one step.
struct DesktopAlert {
  std::string title;
  std::string body;
};

// Logs the alert, then announces it to the page and sounds it as the settings
// allow; its desktop texts are kept in `desktop` for show_on_desktop.
void raise_alert(PollingService& service, const AlertSettings& settings, std::vector<DesktopAlert>& desktop,
                 const std::string& log_line, const std::string& title, const std::string& body, bool is_alert) {
  core::log::info(kLogTarget, "{}", log_line);
  if (settings.notifications_enabled) {
    (void)emit_desktop_notification(service.app_handle, title, body);
    desktop.push_back(DesktopAlert{title, body});
  }
  if (settings.sound_notifications_enabled) {
    std::optional<std::string> path;
    if (!settings.custom_sound_path.empty()) path = settings.custom_sound_path;
    (void)sound::play_alert_sound(std::move(path), is_alert);
  }
}

// Two facts of a notification's body, "a: b"; a side that is empty is left
// out with the separator, so that no body reads ": title" or ":".
std::string body_line(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return fmt::format("{}: {}", first, second);
}

// The first keyword found in the lower-cased title, then category; none when no keyword occurs.
const std::string* find_keyword(const std::vector<std::string>& keywords, const config::ChannelCard& card) {
  const std::string title = core::unicode::to_lower(card.title);
  const std::string category = core::unicode::to_lower(card.category);
  for (const auto& keyword : keywords) {
    if (title.find(keyword) != std::string::npos || category.find(keyword) != std::string::npos) {
      return &keyword;
    }
  }
  return nullptr;
}

// One desktop notification for the alerts a channel raised in one step, so
// that none of them replaces another at once: the first alert's title, and
// its body followed by each later alert's title and body on lines of their
// own. It replaces the channel's notification of an earlier step.
void show_on_desktop(PollingService& service, const config::ChannelCard& card,
                     const std::vector<DesktopAlert>& desktop) {
  if (!service.notifier || desktop.empty()) return;
  std::string body = desktop.front().body;
  for (std::size_t i = 1; i < desktop.size(); ++i) body += "\n" + desktop[i].title + "\n" + desktop[i].body;
  service.notifier->show(card.channel_name, desktop.front().title, body);
}

// The alerts of one channel (category before keyword); their desktop texts
// go to `desktop`.
void raise_card_alerts(PollingService& service, const AlertSettings& settings,
                       const std::vector<std::string>& keywords, const config::ChannelCard& before,
                       std::optional<std::int64_t> newest_known, const config::ChannelCard& card,
                       std::vector<DesktopAlert>& desktop) {
  if (!card.is_live) return;
  // A new broadcast is a going-live too, however the channel got from the
  // last one to it (off air unseen while the lookups failed or the computer
  // slept).
  if (!before.is_live || new_broadcast(newest_known, card)) {
    raise_alert(service, settings, desktop, fmt::format("Kanal canlı yayına başladı: {}", card.channel_name),
                fmt::format("{} Yayında!", core::unicode::to_upper(card.channel_name)),
                body_line(card.category, card.title), false);
    return;
  }
  if (settings.notify_on_category_change && !before.category.empty() && card.category != before.category) {
    raise_alert(service, settings, desktop,
                fmt::format("Kanal kategori değiştirdi: {} -> {}", card.channel_name, card.category),
                fmt::format("{} Kategori Değiştirdi", card.channel_name),
                fmt::format("Yeni Kategori: {}", card.category), true);
  }
  if (!keywords.empty() && card.title != before.title) {
    if (const std::string* keyword = find_keyword(keywords, card)) {
      raise_alert(service, settings, desktop,
                  fmt::format("Anahtar kelime yakalandı: kanal={}, kelime={}", card.channel_name, *keyword),
                  fmt::format("🎯 Anahtar Kelime Yakalandı: {}", *keyword),
                  body_line(card.channel_name, card.title), true);
    }
  }
}

// Raises the alerts of one channel, then shows them on the desktop as one
// notification.
void alerts_for_card(PollingService& service, const AlertSettings& settings,
                     const std::vector<std::string>& keywords, const config::ChannelCard& before,
                     std::optional<std::int64_t> newest_known, const config::ChannelCard& card) {
  std::vector<DesktopAlert> desktop;
  raise_card_alerts(service, settings, keywords, before, newest_known, card, desktop);
  show_on_desktop(service, card, desktop);
}

}  // namespace

std::vector<std::string> parse_alert_keywords(std::string_view alert_keywords) {
  std::vector<std::string> keywords;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = alert_keywords.find(',', start);
    const std::string_view piece =
        alert_keywords.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string keyword = core::unicode::to_lower(core::unicode::trim(piece));
    if (!keyword.empty()) keywords.push_back(std::move(keyword));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keywords;
}

core::Result<void> emit_desktop_notification(core::EventSink* app_handle, std::string_view title,
                                             std::string_view body) {
  if (app_handle == nullptr) return std::unexpected(core::AppError::general("no application handle"));
  // A plain (sorted) object, so the text lists "body" before "title".
  nlohmann::json payload = nlohmann::json::object();
  payload["title"] = std::string(title);
  payload["body"] = std::string(body);
  return app_handle->emit("desktop-notification", nlohmann::ordered_json(payload));
}

boost::asio::awaitable<void> check_alerts(PollingService& service, ChannelMap previous,
                                          std::vector<config::ChannelCard> cards, AlertSettings settings,
                                          bool outage) {
  const bool primed_before = service.notifications_primed->exchange(true, std::memory_order_seq_cst);
  if (outage) co_return;

  const std::vector<std::string> keywords = parse_alert_keywords(settings.alert_keywords);
  const bool compare = primed_before && !previous.empty();

  auto map = co_await service.channel_map->write();
  auto& newest_starts = *service.newest_starts;

  std::set<std::string_view> names;
  for (const auto& card : cards) names.insert(card.channel_name);
  std::erase_if(*map, [&](const auto& entry) { return !names.contains(entry.first); });
  std::erase_if(newest_starts, [&](const auto& entry) { return !names.contains(entry.first); });

  for (const auto& card : cards) {
    const auto found = previous.find(card.channel_name);
    const bool known_before = found != previous.end() && holds_known_state(found->second);
    std::optional<std::int64_t> newest;
    if (const auto kept = newest_starts.find(card.channel_name); kept != newest_starts.end()) newest = kept->second;
    // The card the channel was last known with counts too: after a restart
    // it is the cached one, the only start known yet.
    if (known_before) newest = later_start(newest, found->second);
    if (compare && known_before && holds_known_state(card)) {
      alerts_for_card(service, settings, keywords, found->second, newest, card);
    }
    if (holds_known_state(card)) newest = later_start(newest, card);
    if (newest) newest_starts[card.channel_name] = *newest;
    (*map)[card.channel_name] = card;
  }
}

}  // namespace vantorel::services::polling
