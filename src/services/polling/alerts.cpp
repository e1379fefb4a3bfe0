#include "services/polling/alerts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/unicode.hpp"
#include "services/sound/sound.hpp"

namespace vantorel::services::polling {

namespace {

constexpr std::string_view kLogTarget = core::log::kTargetPolling;

// Logs the alert, then announces (to the page and on the desktop, where the
// channel's newer notification replaces its older one) and sounds it as the
// settings allow.
void raise_alert(PollingService& service, const AlertSettings& settings, const config::ChannelCard& card,
                 const std::string& log_line, const std::string& title, const std::string& body, bool is_alert) {
  core::log::info(kLogTarget, "{}", log_line);
  if (settings.notifications_enabled) {
    (void)emit_desktop_notification(service.app_handle, title, body);
    if (service.notifier) service.notifier->show(card.channel_name, title, body);
  }
  if (settings.sound_notifications_enabled) {
    std::optional<std::string> path;
    if (!settings.custom_sound_path.empty()) path = settings.custom_sound_path;
    (void)sound::play_alert_sound(std::move(path), is_alert);
  }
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

void alerts_for_card(PollingService& service, const AlertSettings& settings,
                     const std::vector<std::string>& keywords, const config::ChannelCard& before,
                     const config::ChannelCard& card) {
  if (!card.is_live) return;
  if (!before.is_live) {
    raise_alert(service, settings, card, fmt::format("Kanal canlı yayına başladı: {}", card.channel_name),
                fmt::format("{} Yayında!", core::unicode::to_upper(card.channel_name)),
                fmt::format("{}: {}", card.category, card.title), false);
    return;
  }
  if (settings.notify_on_category_change && !before.category.empty() && card.category != before.category) {
    raise_alert(service, settings, card,
                fmt::format("Kanal kategori değiştirdi: {} -> {}", card.channel_name, card.category),
                fmt::format("{} Kategori Değiştirdi", card.channel_name),
                fmt::format("Yeni Kategori: {}", card.category), true);
  }
  if (!keywords.empty() && card.title != before.title) {
    if (const std::string* keyword = find_keyword(keywords, card)) {
      raise_alert(service, settings, card,
                  fmt::format("Anahtar kelime yakalandı: kanal={}, kelime={}", card.channel_name, *keyword),
                  fmt::format("🎯 Anahtar Kelime Yakalandı: {}", *keyword),
                  fmt::format("{}: {}", card.channel_name, card.title), true);
    }
  }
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

  std::set<std::string_view> names;
  for (const auto& card : cards) names.insert(card.channel_name);
  std::erase_if(*map, [&](const auto& entry) { return !names.contains(entry.first); });

  for (const auto& card : cards) {
    if (compare) {
      if (auto found = previous.find(card.channel_name); found != previous.end()) {
        alerts_for_card(service, settings, keywords, found->second, card);
      }
    }
    (*map)[card.channel_name] = card;
  }
}

}  // namespace vantorel::services::polling
