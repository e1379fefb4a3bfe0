#pragma once

// The bridge between the channel state in memory and the two channel-cache
// files: the record built at start-up, seeded from the cache of the current
// sign-in state, and the cache rewritten after a favourite or group change.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/async_lock.hpp"
#include "core/event_sink.hpp"
#include "services/config/app_config.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/client.hpp"
#include "services/polling/polling_service.hpp"

namespace vantorel::services::polling {

// The most cards a signed-in user's list starts with. One read of the follow
// list gives its head (eight pages of five) and at most 500 channels more
// (with the rest of the last page), so a list this program wrote holds fewer
// than 600 cards; a longer cache was not written so, and only its first cards
// are taken (the first cycle reads the follow list itself). Far more would be
// sent to the page, and shown, to no purpose.
inline constexpr std::size_t kMostStartupFollowedCards = 1000;

// Builds the polling record with empty seeds and nothing read yet.
PollingService new_polling_service(core::EventSink* app_handle, std::shared_ptr<kick_api::KickApiClient> kick_api,
                                   std::shared_ptr<core::AsyncRwLock<config::AppConfig>> config,
                                   std::shared_ptr<const config::ConfigPaths> paths,
                                   const core::Clock& clock = core::system_clock());

// The seeding of a new polling record from the channel cache. Made on the
// main thread before anything else uses the record: from then on the channel
// map and the card list stay locked for writing, so that every reader of the
// channel list waits (without blocking a worker) until read() has put the
// cards in, on whatever thread it runs.
//
// The channel map (and, for a signed-in user, the card list in file order) is
// seeded from cache.json or followed_cache.json: names normalised, cards whose
// name normalises to nothing dropped, is_playing cleared. Each card keeps the
// state it was last known in, to compare the next answer with; every list
// shown judges it by its age (a card whose last answer has outlived the answer
// lifetime by the record's clock claims nothing there), so nothing claims to
// be live from an old run. A card of a cache written before cards carried
// their answer time counts as answered when the file was last written. Of a
// signed-in cache only the first kMostStartupFollowedCards cards are read (the
// file no further); a Warn line says when more were left unread. Never fails:
// an unusable cache gives empty seeds.
class CacheSeeding {
 public:
  explicit CacheSeeding(PollingService& service);
  CacheSeeding(CacheSeeding&&) noexcept = default;
  CacheSeeding& operator=(CacheSeeding&&) noexcept = default;
  ~CacheSeeding() = default;

  // Reads the cache, seeds the record and lets its locks go. Once `stopping`
  // (when given) is true the read ends early and the seeds stay empty.
  void read(const std::atomic<bool>* stopping = nullptr);

 private:
  PollingService service_;
  bool signed_in_ = false;
  std::optional<core::AsyncRwLock<ChannelMap>::WriteGuard> map_;
  std::optional<core::AsyncRwLock<std::vector<config::ChannelCard>>::WriteGuard> list_;
};

// new_polling_service seeded at once on the calling thread (CacheSeeding).
PollingService load_startup_cache(core::EventSink* app_handle, std::shared_ptr<kick_api::KickApiClient> kick_api,
                                  std::shared_ptr<core::AsyncRwLock<config::AppConfig>> config,
                                  std::shared_ptr<const config::ConfigPaths> paths,
                                  const core::Clock& clock = core::system_clock());

// After a change of favourites or groups: a signed-in user's card list gets
// the groups of the configuration, is written to followed_cache.json and sent
// as "channels-updated"; a guest's channel map becomes exactly the current
// cards (as stored, in their last known state), written to cache.json, without
// an event. Reports nothing.
boost::asio::awaitable<void> persist_channel_list(PollingService service);

}  // namespace vantorel::services::polling
