#pragma once

// The shared state of the channel list. Every copy of the record shares the
// same state (each field is a shared handle), so the polling task, commands
// and the account code all see one channel map, one card list and one lock
// that keeps polling cycles from overlapping.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async_lock.hpp"
#include "core/clock.hpp"
#include "core/desktop_notifier.hpp"
#include "core/event_sink.hpp"
#include "services/config/app_config.hpp"
#include "services/config/channel_card.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/client.hpp"

namespace vantorel::services::polling {

using ChannelMap = std::map<std::string, config::ChannelCard>;

// How far the cards of the last full cycle are current: `stale` of its `total`
// cards are the last known ones because their lookup failed (for a signed-in
// user: all of them, when the follow list could not be read).
// `list_failed`: the channel list itself was not refreshed (the follow list
// could not be read, or it was dropped because the account changed while it
// was read), also when there are no cards at all.
struct CycleHealth {
  std::size_t stale = 0;
  std::size_t total = 0;
  bool list_failed = false;
  bool operator==(const CycleHealth&) const = default;
};

// An async mutex without data (write lock of an empty read-write lock).
using AsyncMutex = core::AsyncRwLock<std::monostate>;

struct PollingService {
  core::EventSink* app_handle = nullptr;  // emits the channel-list events; may be null in tests
  // Shows the alerts on the desktop, one notification per channel; may be null.
  std::shared_ptr<core::DesktopNotifier> notifier;
  std::shared_ptr<kick_api::KickApiClient> kick_api;
  std::shared_ptr<core::AsyncRwLock<config::AppConfig>> config;
  std::shared_ptr<const config::ConfigPaths> paths;
  std::shared_ptr<core::AsyncRwLock<ChannelMap>> channel_map = std::make_shared<core::AsyncRwLock<ChannelMap>>();
  std::shared_ptr<core::AsyncRwLock<std::vector<config::ChannelCard>>> card_list =
      std::make_shared<core::AsyncRwLock<std::vector<config::ChannelCard>>>();
  std::shared_ptr<AsyncMutex> refresh_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<core::AsyncRwLock<std::optional<std::chrono::steady_clock::time_point>>> last_full_refresh =
      std::make_shared<core::AsyncRwLock<std::optional<std::chrono::steady_clock::time_point>>>();
  // Set with last_full_refresh and read or written only under its lock, so that
  // a cycle that takes the short-cut reports the health of the cards it gives.
  std::shared_ptr<CycleHealth> last_cycle_health = std::make_shared<CycleHealth>();
  // The newest broadcast start (seconds since the epoch) seen for each channel
  // of the list while it was live; the alert step alone reads and writes it,
  // under the channel map's write lock.
  std::shared_ptr<std::map<std::string, std::int64_t>> newest_starts =
      std::make_shared<std::map<std::string, std::int64_t>>();
  std::shared_ptr<std::atomic<bool>> notifications_primed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> polling_running = std::make_shared<std::atomic<bool>>(false);
  // How long (seconds) a channel's last answer stands for its state while its
  // lookups fail: set from the polling interval at start-up and by every
  // cycle; every list sent to the page is judged by it.
  std::shared_ptr<std::atomic<std::int64_t>> answer_lifetime_seconds =
      std::make_shared<std::atomic<std::int64_t>>(300);

  // Time source for the interval, the short-cut and the pauses (a fake in tests).
  const core::Clock* clock = &core::system_clock();
};

}  // namespace vantorel::services::polling
