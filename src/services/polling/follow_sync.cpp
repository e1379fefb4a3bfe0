/*
 * Turns follow-list entries into cards under the channel map's write lock, then replaces the card
 * list, and only after both locks are released writes the cache and emits. The configuration is
 * read first into a local copy, so its lock is not held during the merge. The set of taken names
 * links the steps: it filters repeats, then decides which older channels are dropped or appended.
 */
#include "services/polling/follow_sync.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "services/polling/cards.hpp"
#include "services/polling/polling.hpp"

namespace vantorel::services::polling {

namespace asio = boost::asio;
using config::ChannelCard;

asio::awaitable<std::vector<ChannelCard>> sync_followed_cards(PollingService service,
                                                             std::vector<kick_api::FollowedChannel> entries,
                                                             bool live_ready, bool complete) {
  std::map<std::string, std::string> groups;
  {
    auto config_lock = service.config->read();
    auto config = co_await std::move(config_lock);
    groups = config->channel_groups;
  }

  std::set<std::string> taken;
  std::vector<ChannelCard> cards;
  {
    auto map_lock = service.channel_map->write();
    auto map = co_await std::move(map_lock);

    for (const kick_api::FollowedChannel& entry : entries) {
      // The insert both tests and marks the name: entries A, B, A give cards A, B.
      if (entry.channel_name.empty() || !taken.insert(entry.channel_name).second) continue;
      const auto stored = map->find(entry.channel_name);
      // Points into the map, so the new card must be built before the assignment below overwrites
      // the old one.
      const ChannelCard* previous = stored == map->end() ? nullptr : &stored->second;
      ChannelCard card = card_from_followed(entry, group_under(groups, entry.channel_name), previous);
      stamp_answer(card, service.clock->now());
      (*map)[entry.channel_name] = card;
      cards.push_back(std::move(card));
    }

    if (complete) {
      std::erase_if(*map, [&](const auto& item) { return !taken.contains(item.first); });
    } else {
      // Taken while the map lock is still held, so the order is map, then list. With entries A, B
      // and a stored list B, C, the result is A, B, C.
      auto list_lock = service.card_list->read();
      auto list = co_await std::move(list_lock);
      append_old_cards(cards, taken, *list, groups);
    }
  }

  {
    auto list_lock = service.card_list->write();
    auto list = co_await std::move(list_lock);
    *list = cards;
  }

  if (complete) config::write_channel_cache(service.paths->followed_cache_path, kFollowedCacheTemp, cards, *service.clock);

  if (live_ready) emit_channel_list(service, kLiveReadyEvent, cards);
  // Emitting judges a copy, so the returned cards keep their last known state.
  emit_channel_list(service, kChannelsUpdatedEvent, cards);
  co_return cards;
}

}  // namespace vantorel::services::polling
