#pragma once

// The signed-in account's follow list and follow actions: making the
// favourites equal to the follow list, reading and changing whether the
// account follows a channel, the channel-page window a refused request falls
// back to and its watcher, and bringing the local lists in line with a
// confirmed change. Nothing here writes to the log but the end of a follow
// watcher by an unexpected error.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "platform/web_views.hpp"
#include "services/kick_api/curl.hpp"
#include "services/kick_auth/follow.hpp"

namespace vantorel::commands::kick {

inline constexpr std::string_view kFollowWindowLabel = "kick-follow";
inline constexpr int kFollowWatchAttempts = 120;
inline constexpr std::chrono::nanoseconds kFollowWatchPause = std::chrono::milliseconds(1500);
// The most channels the follow-list sync reads after the head of the list.
inline constexpr std::size_t kSyncRemainingLimit = 500;

using services::kick_auth::FollowState;

// Makes the favourites equal to the account's follow list and rebuilds the
// cards (first with the head of the list, then with all of it). Answers how
// many followed channels were not among the favourites. The favourites and
// groups are rewritten only when the whole list was read. Runs under the
// polling record's cycle lock, so it never overlaps a cycle and a sign-out
// resets the lists after it; when the stored session is no longer the one the
// list was read with, nothing is written and the call fails.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_sync_followed(std::shared_ptr<app::AppState> state);

// Whether the credentials' account follows `channel` (an account channel
// name): one GET of the channel's "me" endpoint, once more with the token
// alone when a refusal came while cookies were sent. Never fails.
core::asio::awaitable<FollowState> fetch_follow_state(std::shared_ptr<const services::kick_api::KickEnvironment> env,
                                                      services::kick_api::KickCredentials credentials,
                                                      std::string channel);

// The follow state for the page: false when signed out or for an empty name;
// when the service leaves it open, whether the channel is a favourite.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_follow_state(std::shared_ptr<app::AppState> state,
                                                                              std::string channel_slug);

// Brings the favourites (and config.json), the card list, the channel map and
// followed_cache.json in line with a confirmed change, then emits
// "channels-updated" (not when following a name that is empty) and
// "kick-follow-changed". Never fails; each failed step is skipped.
core::asio::awaitable<void> apply_follow_change(core::EventSink& sink, std::shared_ptr<app::AppState> state,
                                                std::string channel, bool following);

// What the follow window's watcher works with. The first four are set up by
// default_follow_watch; `sleep` waits between attempts and `start` runs the
// watcher (both replaced in tests). The rest is filled in when a window is
// opened: the channel, the state wanted, the request's credentials and the
// account they belong to.
struct FollowWatch {
  std::shared_ptr<app::AppState> state;
  core::EventSink* sink = nullptr;
  platform::WebViews* web_views = nullptr;
  std::function<core::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  std::function<void(FollowWatch)> start;

  std::string channel;
  bool wanted = false;
  services::kick_api::KickCredentials credentials;
  std::optional<std::int64_t> account;
};

// The default pause (an asio timer) and start (a detached task on `executor`).
FollowWatch default_follow_watch(std::shared_ptr<app::AppState> state, core::EventSink* sink,
                                 platform::WebViews* web_views, core::asio::any_io_executor executor);

// Starts watch_follow_window as a detached task on `executor`.
void spawn_follow_watcher(core::asio::any_io_executor executor, FollowWatch watch);

// Every 1.5 s, at most 120 times: while the window is open and the account is
// still signed in, reads the window's cookies and the follow state; once the
// wanted state shows, keeps the window's session values when they verify as
// the same account, applies the change and closes the window.
core::asio::awaitable<void> watch_follow_window(FollowWatch watch);

// Follows (`follow`) or unfollows a channel. Answers {"status":"done",
// "following"} once the change is confirmed and applied, or
// {"status":"window_opened", "following": the state before} when the service
// refused with 403, 419 or 429 and the channel's page was opened instead.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_follow_channel(FollowWatch watch,
                                                                                std::string channel_slug,
                                                                                bool follow);

}  // namespace vantorel::commands::kick
