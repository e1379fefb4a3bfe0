/*
 * Moves channel cards between the cache files and the shared record: from file to memory at
 * start-up, from memory to file after a change. A CacheSeeding takes the write locks of the
 * channel map and the card list in its constructor and gives them back in read(), so it must be
 * made before other code uses the record; load_startup_cache runs both steps in a row.
 * persist_channel_list later works on the same shared state, holding a lock just to change or copy
 * cards and writing the file after letting it go.
 */
#include "services/polling/startup_cache.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "services/kick_api/channel_names.hpp"
#include "services/polling/cards.hpp"
#include "services/polling/polling.hpp"

namespace vantorel::services::polling {

namespace asio = boost::asio;
using kick_api::normalize_channel_name;
using config::ChannelCard;

namespace {

// When the cache file was last written (its modification time), or none.
std::optional<std::chrono::system_clock::time_point> cache_written_at(const std::filesystem::path& file) {
  // With an error code a missing or unreadable file gives none and no exception; cards without an
  // answer time then stay unstamped.
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it can be compared with answer times.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(modified));
}

}  // namespace

PollingService new_polling_service(core::EventSink* app_handle, std::shared_ptr<kick_api::KickApiClient> kick_api,
                                   std::shared_ptr<core::AsyncRwLock<config::AppConfig>> config,
                                   std::shared_ptr<const config::ConfigPaths> paths, const core::Clock& clock) {
  std::chrono::seconds lifetime{};
  {
    // The guard ends with this block, before the configuration handle is moved into the record.
    auto guard = config->read_blocking();
    lifetime = answer_lifetime(guard->refresh_interval_seconds);
  }
  PollingService service;
  service.app_handle = app_handle;
  service.kick_api = std::move(kick_api);
  service.config = std::move(config);
  service.paths = std::move(paths);
  service.clock = &clock;
  // Written through the shared handle, so copies of the record made later judge cards by this
  // lifetime and not by the default of 300 seconds.
  service.answer_lifetime_seconds->store(lifetime.count());
  return service;
}

CacheSeeding::CacheSeeding(PollingService& service) : service_(service) {
  // Decided once here: read() picks its file by this flag, even if it runs later on another
  // thread.
  signed_in_ = is_signed_in(service_.config->read_blocking()->kick_token);
  // Nothing else holds them yet: the record is new.
  map_ = service_.channel_map->try_write();
  list_ = service_.card_list->try_write();
}

void CacheSeeding::read(const std::atomic<bool>* stopping) {
  // The guards are empty when a lock could not be had at once, and after an earlier read(), so a
  // second call changes nothing.
  if (!map_ || !list_) return;
  const auto& file = signed_in_ ? service_.paths->followed_cache_path : service_.paths->cache_path;
  // Taken before the contents are read: if the file is replaced in between, its cards can look
  // older than they are, not fresher.
  const auto written = cache_written_at(file);

  ChannelMap seed_map;
  std::vector<ChannelCard> seed_list;
  config::CacheHead stored;
  if (signed_in_) {
    // Cards whose name normalises to nothing are dropped below: they do not count.
    stored = config::read_channel_cache_head(file, kMostStartupFollowedCards, stopping, [](const ChannelCard& card) {
      return !normalize_channel_name(card.channel_name).empty();
    });
  } else {
    stored.cards = config::read_channel_cache(file);
  }
  for (ChannelCard& card : stored.cards) {
    std::string name = normalize_channel_name(card.channel_name);
    if (name.empty()) continue;
    card.channel_name = name;
    card.is_playing = false;
    // A card from before cards carried their answer time was answered at the
    // latest when the file was written. Each card keeps the state it was last
    // known in (what is shown is judged by its age); one stored as unknown
    // claims nothing.
    if (!card.checked_at && !card.status_unknown && written) stamp_answer(card, *written);
    // Comes after the stamp, so the check sees a card that already carries the file's time.
    if (!holds_known_state(card)) forget_state(card);
    // The list gets its copy first, because the next line moves the card into the map. There a
    // later card of the same normalised name replaces the earlier one.
    if (signed_in_) seed_list.push_back(card);
    seed_map.insert_or_assign(std::move(name), std::move(card));
  }
  if (stored.more) {
    core::log::warn(core::log::kTargetPolling,
                    "Takip edilen kanal önbelleğinin ilk {} kartı yüklendi; devamı okunmadı",
                    kMostStartupFollowedCards);
  }
  **map_ = std::move(seed_map);
  **list_ = std::move(seed_list);
  // Let go after both are filled, so a reader that waited does not find a seeded map beside an
  // empty list.
  map_.reset();
  list_.reset();
}

PollingService load_startup_cache(core::EventSink* app_handle, std::shared_ptr<kick_api::KickApiClient> kick_api,
                                  std::shared_ptr<core::AsyncRwLock<config::AppConfig>> config,
                                  std::shared_ptr<const config::ConfigPaths> paths, const core::Clock& clock) {
  PollingService service = new_polling_service(app_handle, std::move(kick_api), std::move(config), std::move(paths), clock);
  // The temporary works on a copy of the record, but the copy shares its handles, so the cards
  // arrive in `service`; its locks are gone when the statement ends.
  CacheSeeding(service).read();
  return service;
}

asio::awaitable<void> persist_channel_list(PollingService service) {
  std::string token;
  std::map<std::string, std::string> groups;
  {
    // Token and groups are copied under one lock, so they belong to the same state of the
    // configuration.
    auto guard = co_await service.config->read();
    token = guard->kick_token;
    groups = guard->channel_groups;
  }

  if (is_signed_in(token)) {
    std::vector<ChannelCard> cards;
    {
      auto list = co_await service.card_list->write();
      for (ChannelCard& card : *list) {
        const auto found = groups.find(normalize_channel_name(card.channel_name));
        // A channel without an entry loses its old group, so a removed group disappears from the
        // card too.
        card.group_name = found == groups.end() ? std::nullopt : std::optional<std::string>(found->second);
      }
      cards = *list;
    }
    config::write_channel_cache(service.paths->followed_cache_path, kFollowedCacheTemp, cards, *service.clock);
    emit_channel_list(service, kChannelsUpdatedEvent, cards);
    co_return;
  }

  auto current = stored_channel_cards(service);
  const std::vector<ChannelCard> cards = co_await std::move(current);
  {
    std::set<std::string, std::less<>> keep;
    for (const ChannelCard& card : cards) keep.insert(card.channel_name);
    auto map = co_await service.channel_map->write();
    // With a map of a, b, c and cards for b and d, this drops a and c; the loop below then
    // refreshes b and adds d. Both happen under one write lock, so no reader sees the half-changed
    // map.
    std::erase_if(*map, [&keep](const auto& entry) { return !keep.contains(entry.first); });
    for (const ChannelCard& card : cards) map->insert_or_assign(card.channel_name, card);
  }
  config::write_channel_cache(service.paths->cache_path, kGuestCacheTemp, cards, *service.clock);
}

}  // namespace vantorel::services::polling
