/*
 * Carries follow changes between the signed-in Kick account and the local favourites, cards and
 * channel map. A sync reads the account's list and, when it came whole, replaces the favourites
 * with it. A single follow or unfollow sends a request and, once confirmed, goes through
 * apply_follow_change. A refusal that the channel's page can settle opens that page in a window,
 * and a watcher polls until the wanted state shows, then takes the same path. Config locks are not
 * held across network calls, so the sync and the watcher compare the stored session again before
 * they write.
 */
#include "commands/kick_follow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/kick_account.hpp"
#include "core/ascii.hpp"
#include "core/url.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_api/channel_lookup.hpp"
#include "services/kick_api/followed.hpp"
#include "services/kick_auth/session.hpp"
#include "services/polling/cards.hpp"
#include "services/polling/follow_sync.hpp"
#include "services/polling/polling.hpp"

namespace vantorel::commands::kick {

namespace asio = core::asio;
using Json = nlohmann::ordered_json;
using services::config::AppConfig;
using services::config::ChannelCard;
using services::kick_api::CurlResponse;
using services::kick_api::KickCredentials;
using services::kick_api::KickEnvironment;
using services::kick_auth::account_channel_name;

// (GCC 12: awaited calls are first bound to a local, never awaited as temporaries.)

namespace {

// Copies the whole config under the read lock, which is released when the coroutine ends. Callers
// can then await network calls without blocking writers, but must treat the copy as a snapshot
// that may have gone stale.
asio::awaitable<AppConfig> config_copy(const app::AppState& state) {
  auto locking = state.config->read();
  auto guard = co_await std::move(locking);
  co_return *guard;
}

// Only the stored favourites are normalised here, so `channel` must already have gone through
// account_channel_name; a raw slug could miss its own entry.
bool is_favorite(const std::vector<std::string>& favorites, std::string_view channel) {
  return std::ranges::any_of(favorites,
                             [&](const std::string& favorite) { return account_channel_name(favorite) == channel; });
}

// Keeps the token and leaves the other three fields empty, which drops the cookies from the
// repeated request.
KickCredentials token_only(const KickCredentials& credentials) { return KickCredentials{credentials.token, {}, {}, {}}; }

// One request, repeated once with the token alone after a refusal that came
// while cookies were sent; a repeat that cannot be run leaves the first answer.
asio::awaitable<core::Result<CurlResponse>> request_with_token_fallback(std::shared_ptr<const KickEnvironment> env,
                                                                        std::string method, std::string url,
                                                                        KickCredentials credentials,
                                                                        std::optional<std::string> body) {
  // Method, URL and body are passed without a move because the repeat below may need them again.
  auto first = services::kick_api::curl_request(*env, method, url, credentials, body);
  auto answer = co_await std::move(first);
  // A request that could not be run is returned as it is; the token-only repeat is for answers
  // with a status.
  if (!answer) co_return answer;
  // Without cookies the repeat would send the same token again, so the first answer stands.
  if (!services::kick_auth::retries_with_token_only(answer->status) || credentials.cookies.empty()) co_return answer;
  auto second = services::kick_api::curl_request(*env, std::move(method), std::move(url), token_only(credentials),
                                                 std::move(body));
  // Once the repeat has an answer it wins whatever its status, so callers judge the second status
  // and not the first.
  auto again = co_await std::move(second);
  if (again) co_return again;
  co_return answer;
}

// Names are compared without regard to ASCII case and the first match wins. The pointer reaches
// into `cookies`, so it is valid only while that vector lives unchanged; null means no such
// cookie.
const std::string* first_web_cookie(const std::vector<platform::WebCookie>& cookies, std::string_view name) {
  for (const auto& cookie : cookies) {
    if (core::ascii::iequals(cookie.first, name)) return &cookie.second;
  }
  return nullptr;
}

// The session values the follow window holds, over the watcher's own.
KickCredentials with_window_cookies(KickCredentials credentials, const std::vector<platform::WebCookie>& cookies) {
  // The token is replaced only when something is left after cleaning, so a blank session cookie
  // cannot wipe out the stored token.
  if (const std::string* session = first_web_cookie(cookies, "session_token")) {
    std::string token = services::kick_auth::clean_session_token(*session);
    if (!token.empty()) credentials.token = std::move(token);
  }
  // The window's cookies replace the earlier header as a whole instead of being merged into it, so
  // values from two sessions are not mixed in one header.
  std::string header = services::kick_auth::cookie_header(cookies);
  if (!header.empty()) credentials.cookies = std::move(header);
  // Cookie values arrive percent-encoded, while the credentials hold the plain text: a value
  // ending in "%3D" is stored ending in "=".
  if (const std::string* xsrf = first_web_cookie(cookies, "xsrf-token"))
    credentials.xsrf = services::kick_auth::percent_decode(*xsrf);
  return credentials;
}

// Reads the live config on each call and not a copy, since the point is to notice a sign-out that
// happened during an earlier await.
asio::awaitable<bool> still_signed_in_as(const app::AppState& state, std::optional<std::int64_t> account) {
  auto locking = state.config->read();
  auto guard = co_await std::move(locking);
  co_return is_signed_in_as(*guard, account);
}

// Gives only the two definite states, so comparing a reading with this value treats Undetermined
// as not yet confirmed.
FollowState state_of(bool following) { return following ? FollowState::Following : FollowState::NotFollowing; }

Json follow_result(std::string_view status, bool following) {
  Json out = Json::object();
  out["status"] = status;
  out["following"] = following;
  return out;
}

// Closes an earlier follow window, opens the channel's page and starts its watcher.
core::Result<void> open_follow_window(FollowWatch watch) {
  platform::WebViews* views = watch.web_views;
  if (views == nullptr) return core::fail(core::AppError::general("Kick takip penceresi açılamadı: web görünümü yok"));
  // The label is shared by all follow windows, so an earlier one is asked to close before a new
  // one is created under it.
  if (views->exists(kFollowWindowLabel)) (void)views->request_close(kFollowWindowLabel);
  const std::string url = services::kick_auth::channel_page_url(*watch.state->kick_api->env, watch.channel);
  const auto parsed = core::url::parse(url);
  // The address is built from the environment's settings, so it must parse and be http or https
  // before a web view is pointed at it.
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
    return core::fail(core::AppError::invalid_input("Kick kanal adresi geçersiz"));
  const platform::RemoteWindowSpec spec{std::string(kFollowWindowLabel), url,
                                        fmt::format("Kick · {} - Takip Et", watch.channel), 980, 720, true};
  if (auto created = views->create_remote_window(spec); !created)
    return core::fail(
        core::AppError::general(fmt::format("Kick takip penceresi açılamadı: {}", created.error().message())));
  (void)views->show_and_focus(kFollowWindowLabel);
  // With no `start` function the window still opens, but nothing watches it.
  if (watch.start) {
    // The function is copied out first because `watch` owns it: moving `watch` into a call of its
    // own member would move away the function being called.
    std::function<void(FollowWatch)> start = watch.start;
    start(std::move(watch));
  }
  return {};
}

}  // namespace

// ---- follow-list sync ------------------------------------------------------------------

asio::awaitable<core::Result<Json>> kick_sync_followed(std::shared_ptr<app::AppState> state) {
  const auto signed_out = [] {
    return core::fail(core::AppError::general("Takip listesini senkronize etmek için Kick hesabına giriş yapın"));
  };
  {
    // A cheap early check, so a signed-out call fails at once instead of first waiting for a
    // running polling cycle to end.
    auto copying = config_copy(*state);
    const AppConfig first = co_await std::move(copying);
    if (first.kick_token.empty()) co_return signed_out();
  }
  if (!state->kick_api || !state->polling) co_return core::fail(missing_kick_client());
  const services::polling::PollingService& polling = *state->polling;

  // The sync runs as a polling cycle does, under the cycle lock, so that a
  // sign-out resets the lists only after it; the account it reads under is the
  // one stored once the lock is held.
  auto waiting = polling.refresh_lock->write();
  // Held until the coroutine returns, so both card rebuilds and the favourites write fall inside
  // the same hold of the cycle lock.
  const services::polling::AsyncMutex::WriteGuard cycle_guard = co_await std::move(waiting);
  // Read again because the wait for the lock may have been long; the token checked earlier could
  // be gone or belong to another account by now.
  auto copying = config_copy(*state);
  const AppConfig copy = co_await std::move(copying);
  if (copy.kick_token.empty()) co_return signed_out();
  const KickCredentials credentials = stored_credentials(copy);

  auto fetching = services::kick_api::fetch_followed_first_pages(*state->kick_api, credentials);
  auto head = co_await std::move(fetching);
  if (!head) co_return core::fail(std::move(head.error()));
  {
    // Publishes the first pages right away so cards appear before the slower rest is read. The
    // channels are passed without a move because the merge below still needs them.
    auto publishing = services::polling::sync_followed_cards(polling, head->channels, true, false);
    (void)co_await std::move(publishing);
  }

  std::vector<services::kick_api::FollowedChannel> followed = std::move(head->channels);
  // Only a list read to its end (or to the fetch's own bounds) may rewrite the
  // favourites: behind a page that did not come, channels are unknown, not unfollowed.
  bool whole_list = head->complete;
  // An incomplete head without a cursor cannot be continued: whole_list stays false and the
  // favourites are left alone.
  if (!head->complete && head->next_cursor) {
    auto rest_fetch = services::kick_api::fetch_followed_remaining(*state->kick_api, credentials, *head->next_cursor,
                                                                   kSyncRemainingLimit);
    services::kick_api::FollowedRemaining rest = co_await std::move(rest_fetch);
    whole_list = rest.whole_list_read();
    // Pages may overlap when the list shifts between requests, so an entry is added only if its
    // name is new. A head of [a, b] followed by [b, c] gives [a, b, c], with the head's version of
    // b kept.
    std::unordered_set<std::string> known;
    for (const auto& entry : followed) known.insert(entry.channel_name);
    for (auto& entry : rest.channels) {
      if (known.insert(entry.channel_name).second) followed.push_back(std::move(entry));
    }
  }

  // Builds the favourites in list order without empty names or repeats, including repeats within
  // the head, which the merge above does not filter. `taken` holds the same names for the group
  // clean-up.
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  for (const auto& entry : followed) {
    if (!entry.channel_name.empty() && taken.insert(entry.channel_name).second) names.push_back(entry.channel_name);
  }

  std::size_t count = 0;
  {
    auto locking = state->config->write();
    auto guard = co_await std::move(locking);
    // Signed out (or in again) while the list was read: it is not this
    // account's list any more, so nothing of it is written.
    if (!services::polling::same_session(guard->kick_token, copy.kick_token))
      co_return core::fail(core::AppError::general("Kick oturumu senkronizasyon sırasında değişti; takip listesi uygulanmadı"));
    // The new channels are counted before the favourites are replaced; afterwards the answer would
    // be 0. With favourites {a, b} and a followed list of [b, c, d] the count is 2. It is also
    // given when the list was not read whole.
    std::unordered_set<std::string> favorites;
    for (const std::string& favorite : guard->favorites) favorites.insert(account_channel_name(favorite));
    count = static_cast<std::size_t>(
        std::ranges::count_if(names, [&](const std::string& name) { return !favorites.contains(name); }));
    // The comparison includes order, so the same names in another order are also rewritten and
    // saved, while an identical list costs no disk write.
    if (whole_list && guard->favorites != names) {
      guard->favorites = names;
      // A group assignment goes when its channel is no longer followed, so no entry is left for a
      // channel that has dropped out of the favourites.
      std::erase_if(guard->channel_groups,
                    [&](const auto& entry) { return !taken.contains(account_channel_name(entry.first)); });
      // Saved while the lock is held, so no other writer slips in between.
      if (auto saved = services::config::save_config(state->paths->config_path, *guard); !saved)
        co_return core::fail(std::move(saved.error()));
    }
  }

  // Runs after the config guard is gone but still under the cycle lock, now with the merged list;
  // it can be moved since `names` and `count` are already taken from it.
  auto rebuilding = services::polling::sync_followed_cards(polling, std::move(followed), false, true);
  (void)co_await std::move(rebuilding);
  co_return Json(count);
}

// ---- follow state ----------------------------------------------------------------------

asio::awaitable<FollowState> fetch_follow_state(std::shared_ptr<const KickEnvironment> env,
                                                KickCredentials credentials, std::string channel) {
  // The name becomes part of a URL path, so one that does not qualify is turned away before a
  // request is built.
  if (!services::kick_auth::is_channel_path_name(channel)) co_return FollowState::Undetermined;
  const std::string url = services::kick_auth::follow_state_url(*env, channel);
  auto requesting = request_with_token_fallback(env, "GET", url, std::move(credentials), std::nullopt);
  auto answer = co_await std::move(requesting);
  // A failed request says nothing about following, so it becomes Undetermined and the caller
  // decides what to fall back on.
  if (!answer) co_return FollowState::Undetermined;
  co_return services::kick_auth::follow_state_of(answer->status, answer->body);
}

// Prefers the service's own answer and uses the favourites copied at the start as the fallback,
// both without an API client and when the reading stays open. It does not write anything, so a
// stale favourite is not corrected here.
asio::awaitable<core::Result<Json>> kick_follow_state(std::shared_ptr<app::AppState> state, std::string channel_slug) {
  auto copying = config_copy(*state);
  const AppConfig copy = co_await std::move(copying);
  if (copy.kick_token.empty()) co_return Json(false);
  std::string channel = account_channel_name(channel_slug);
  if (channel.empty()) co_return Json(false);
  if (!state->kick_api) co_return Json(is_favorite(copy.favorites, channel));
  auto reading = fetch_follow_state(state->kick_api->env, stored_credentials(copy), channel);
  const FollowState read = co_await std::move(reading);
  if (read != FollowState::Undetermined) co_return Json(read == FollowState::Following);
  co_return Json(is_favorite(copy.favorites, channel));
}

// ---- applying a change -----------------------------------------------------------------

asio::awaitable<void> apply_follow_change(core::EventSink& sink, std::shared_ptr<app::AppState> state,
                                          std::string channel, bool following) {
  {
    AppConfig copy;
    {
      auto locking = state->config->write();
      auto guard = co_await std::move(locking);
      if (following) {
        // Added only when no spelling of the name is present, so applying the same follow twice
        // leaves one entry. The removal below likewise takes out each spelling that normalises to
        // this channel.
        if (!is_favorite(guard->favorites, channel)) guard->favorites.push_back(channel);
      } else {
        std::erase_if(guard->favorites,
                      [&](const std::string& favorite) { return account_channel_name(favorite) == channel; });
      }
      copy = *guard;
    }
    (void)services::config::save_config(state->paths->config_path, copy);
  }

  if (state->polling) {
    const services::polling::PollingService& polling = *state->polling;
    // Normalised again for the comparisons and the map key; the favourites and the final event use
    // `channel` as it was passed.
    const std::string key = account_channel_name(channel);
    const auto same_channel = [&key](const ChannelCard& card) {
      return account_channel_name(card.channel_name) == key;
    };
    // Stays unset when following a name with an empty key, which is what skips the cache write and
    // the list event further down.
    std::optional<std::vector<ChannelCard>> cards;
    if (!following) {
      {
        // The card list guard ends with this inner scope before the channel map is locked, so the
        // two locks are not held together. The follow branch does the same.
        auto locking = polling.card_list->write();
        auto list = co_await std::move(locking);
        std::erase_if(*list, same_channel);
        cards = *list;
      }
      auto locking = polling.channel_map->write();
      auto map = co_await std::move(locking);
      map->erase(key);
    } else if (!key.empty()) {
      std::optional<std::string> group;
      {
        auto locking = state->config->read();
        auto guard = co_await std::move(locking);
        // The group is copied out before the lookup so that the config lock is not held during a
        // network call.
        group = services::polling::group_under(guard->channel_groups, key);
      }
      auto looking_up = services::kick_api::fetch_channel(*state->kick_api, key);
      auto record = co_await std::move(looking_up);
      // A channel Kick answered for (found, or not found: offline) carries the
      // time of that answer; a failed lookup tells nothing about it.
      ChannelCard card;
      if (record) {
        card = services::polling::card_from_response(key, std::move(*record), group);
      } else if (record.error().kind() == core::AppError::Kind::ChannelNotFound) {
        card = services::polling::offline_card(key, group);
      } else {
        card = services::polling::unknown_card(key, group);
      }
      // An unknown card gets no time stamp, because no answer about the channel was received.
      if (!card.status_unknown) services::polling::stamp_answer(card, polling.clock->now());
      {
        auto locking = polling.card_list->write();
        auto list = co_await std::move(locking);
        // Searched only after the lookup, under the write lock, because the list may have changed
        // during the await. A match is replaced in place, so the channel does not get a second
        // card.
        const auto found = std::ranges::find_if(*list, same_channel);
        if (found != list->end()) {
          *found = card;
        } else {
          list->push_back(card);
        }
        if (list->size() >= 2) services::polling::sort_cards(*list);
        // This snapshot lets the cache write and the event below run without holding the list
        // lock.
        cards = *list;
      }
      auto locking = polling.channel_map->write();
      auto map = co_await std::move(locking);
      (*map)[key] = std::move(card);
    }
    if (cards) {
      services::config::write_channel_cache(state->paths->followed_cache_path,
                                            services::polling::kFollowedCacheTemp, *cards, *polling.clock);
      services::polling::emit_channel_list(polling, services::polling::kChannelsUpdatedEvent, *cards);
    }
  }

  // Sent even when there is no polling record, since the favourites have been changed by then.
  Json change = Json::object();
  change["channel_slug"] = channel;
  change["following"] = following;
  (void)sink.emit("kick-follow-changed", change);
}

// ---- follow requests and the follow window ---------------------------------------------

FollowWatch default_follow_watch(std::shared_ptr<app::AppState> state, core::EventSink* sink,
                                 platform::WebViews* web_views, asio::any_io_executor executor) {
  FollowWatch watch;
  watch.state = std::move(state);
  watch.sink = sink;
  watch.web_views = web_views;
  watch.sleep = services::polling::timer_sleep;
  // The executor is captured by value, so the stored function does not depend on this call's
  // arguments staying alive.
  watch.start = [executor](FollowWatch started) { spawn_follow_watcher(executor, std::move(started)); };
  return watch;
}

// The watch moves into the coroutine's frame, so its shared state lives as long as the task.
// `sink` and `web_views` are plain pointers and must outlive the task by other means.
void spawn_follow_watcher(asio::any_io_executor executor, FollowWatch watch) {
  asio::co_spawn(std::move(executor), watch_follow_window(std::move(watch)),
                 core::log_task_end(std::string(kTaskTarget), "Takip penceresi izleyicisi"));
}

asio::awaitable<void> watch_follow_window(FollowWatch watch) {
  const std::shared_ptr<app::AppState> state = watch.state;
  platform::WebViews* views = watch.web_views;
  if (!state || views == nullptr || watch.sink == nullptr) co_return;
  // Relies on kick_api being set; kick_follow_channel checks that before it opens a window.
  const std::shared_ptr<const KickEnvironment> env = state->kick_api->env;
  const FollowState wanted = state_of(watch.wanted);

  // The pauses add up to 120 × 1.5 s = 180 s, with request time on top. When the attempts run out
  // the coroutine simply ends: nothing is applied and the window stays open.
  for (int attempt = 0; attempt < kFollowWatchAttempts; ++attempt) {
    auto pausing = watch.sleep(kFollowWatchPause);
    co_await std::move(pausing);
    // A closed window ends the watch, whether the user closed it or a newer follow request did
    // before its own window appeared.
    if (!views->exists(kFollowWindowLabel)) co_return;
    // After a sign-out (or a sign-in to another account) this watch is over:
    // its session values must not come back.
    auto checking = still_signed_in_as(*state, watch.account);
    if (!co_await std::move(checking)) co_return;

    // Each attempt starts from the original credentials, so cookies from an earlier attempt do not
    // linger once the window no longer holds them.
    KickCredentials credentials = watch.credentials;
    if (auto cookies = views->cookies(kFollowWindowLabel, env->web_root))
      credentials = with_window_cookies(std::move(credentials), *cookies);
    auto reading = fetch_follow_state(env, credentials, watch.channel);
    // Undetermined also differs from the wanted state, so a failed reading just costs one attempt.
    if (co_await std::move(reading) != wanted) continue;

    // Equal credentials mean the window added nothing, so the reading was made with the account's
    // own session and needs no verification.
    if (credentials != watch.credentials) {
      // The window's session is kept only when it is this account's.
      auto verifying = verify_kick_session(state->kick_api, credentials);
      auto user = co_await std::move(verifying);
      // The id is wrapped in an optional for the comparison, so an unset account matches no user
      // and falls to the other branch.
      if (user && std::optional<std::int64_t>(user->id) == watch.account) {
        auto renewing = renew_kick_session(state, credentials, std::move(*user));
        auto renewed = co_await std::move(renewing);
        // A renewal that succeeds with false ends the watch without applying the change; a renewal
        // that fails with an error does not, as the follow state itself was already confirmed.
        if (renewed && !*renewed) co_return;
      } else {
        // The window speaks for another account (or none): ask for this one.
        auto rereading = fetch_follow_state(env, watch.credentials, watch.channel);
        if (co_await std::move(rereading) != wanted) continue;
      }
    }

    // Several requests may have been awaited since the check at the top of the loop, so the
    // account is compared once more before the lists change.
    auto rechecking = still_signed_in_as(*state, watch.account);
    if (!co_await std::move(rechecking)) co_return;
    auto applying = apply_follow_change(*watch.sink, state, watch.channel, watch.wanted);
    co_await std::move(applying);
    // Asked again because the window may have been closed while the change was being applied.
    if (views->exists(kFollowWindowLabel)) (void)views->request_close(kFollowWindowLabel);
    co_return;
  }
}

asio::awaitable<core::Result<Json>> kick_follow_channel(FollowWatch watch, std::string channel_slug, bool follow) {
  // A separate reference to the state, needed because `watch` is moved away when a window is
  // opened.
  const std::shared_ptr<app::AppState> state = watch.state;
  auto copying = config_copy(*state);
  const AppConfig copy = co_await std::move(copying);
  if (copy.kick_token.empty()) co_return core::fail(core::AppError::general("Takip için Kick hesabına giriş yapın"));
  if (!state->kick_api || watch.sink == nullptr) co_return core::fail(missing_kick_client());
  std::string channel = account_channel_name(channel_slug);
  if (!services::kick_auth::is_channel_path_name(channel))
    co_return core::fail(core::AppError::invalid_input("Kanal adı geçersiz"));
  const KickCredentials credentials = stored_credentials(copy);
  const std::shared_ptr<const KickEnvironment> env = state->kick_api->env;

  std::optional<std::string> body;
  // Only the follow request carries a body, an empty JSON object; the unfollow request is sent
  // without one.
  if (follow) body = std::string("{}");
  auto requesting = request_with_token_fallback(env, follow ? "POST" : "DELETE",
                                                services::kick_auth::follow_request_url(*env, channel), credentials,
                                                std::move(body));
  auto answer = co_await std::move(requesting);
  if (!answer) co_return core::fail(std::move(answer.error()));

  bool confirmed = answer->status >= 200 && answer->status <= 299;
  // A refusal may concern a state that already holds, such as following a channel already
  // followed. The state is therefore read, and a match counts as done just like a 2xx status.
  if (!confirmed) {
    auto reading = fetch_follow_state(env, credentials, channel);
    confirmed = co_await std::move(reading) == state_of(follow);
  }
  if (confirmed) {
    auto applying = apply_follow_change(*watch.sink, state, channel, follow);
    co_await std::move(applying);
    co_return follow_result("done", follow);
  }
  // Statuses the page cannot help with end here as an error, before a window is created.
  if (!services::kick_auth::opens_follow_window(answer->status))
    co_return core::fail(services::kick_auth::follow_failure(answer->status, answer->body));

  // Completes the watch with what this request used, so the watcher asks about the same channel
  // and can tell whether the same account is still signed in.
  watch.channel = std::move(channel);
  watch.wanted = follow;
  watch.credentials = credentials;
  watch.account = copy.kick_user_id;
  if (auto opened = open_follow_window(std::move(watch)); !opened) co_return core::fail(std::move(opened.error()));
  // The change has not happened yet, so the opposite of the request is reported: a follow that
  // opened the window answers "following": false.
  co_return follow_result("window_opened", !follow);
}

}  // namespace vantorel::commands::kick
