#pragma once

// The Kick account: checking a session with the service, storing the checked
// account, the account as the page sees it, the sign-in window and its
// cookie watcher, signing in with a pasted token, and signing out. Tokens and
// cookies are secrets and never reach the log; the only lines written here
// say that a task started on its own (a watcher, the refresh after a sign-in)
// ended by an unexpected error.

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
#include "core/log_targets.hpp"
#include "platform/web_views.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/curl.hpp"
#include "services/polling/polling_service.hpp"

namespace vantorel::commands::kick {

inline constexpr std::string_view kLoginWindowLabel = "kick-auth";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kLoginWatchPasses = 300;
// The log target of the account's own tasks.
inline constexpr std::string_view kTaskTarget = core::log::kTargetLib;

struct KickUserInfo {
  std::int64_t id = 0;
  std::string username;
  std::string profile_pic;
};

struct KickProfile {
  std::int64_t id = 0;
  std::string username;
  std::string avatar_url;
  bool operator==(const KickProfile&) const = default;
};

nlohmann::ordered_json profile_json(const KickProfile& profile);
KickProfile profile_from(const KickUserInfo& user);

// The error of an account request made before the Kick client is set up.
core::AppError missing_kick_client();

// The credentials of the stored account, copied as stored.
services::kick_api::KickCredentials stored_credentials(const services::config::AppConfig& config);

// One GET of the user endpoint with the credentials; the user it names, or why not.
core::asio::awaitable<core::Result<KickUserInfo>> verify_kick_session(
    std::shared_ptr<services::kick_api::KickApiClient> api, services::kick_api::KickCredentials credentials);

// Writes the seven account keys under the configuration lock, then saves a copy.
core::asio::awaitable<core::Result<void>> store_kick_account(std::shared_ptr<app::AppState> state,
                                                             services::kick_api::KickCredentials credentials,
                                                             KickUserInfo user);

// Whether `config` is signed in (a token is stored) with the account `account`.
bool is_signed_in_as(const services::config::AppConfig& config, std::optional<std::int64_t> account);

// Stores fresh session values of the signed-in account: under the
// configuration lock, and only while `user` (already verified with
// `credentials`) is the account signed in, the token, cookies and XSRF value
// that are not empty replace the stored ones, the name and picture are
// refreshed and a copy is saved. False, with nothing changed, when another
// account or none is signed in by then.
core::asio::awaitable<core::Result<bool>> renew_kick_session(std::shared_ptr<app::AppState> state,
                                                             services::kick_api::KickCredentials credentials,
                                                             KickUserInfo user);

// Emits "kick-auth-changed" with the profile, or null.
core::Result<void> emit_kick_auth_changed(core::EventSink& sink, const std::optional<KickProfile>& profile);

// Clears the time of the last full refresh and runs one polling cycle.
core::asio::awaitable<void> post_login_refresh(services::polling::PollingService service);

// The stored account as the page sees it, or null when signed out.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_auth_profile(std::shared_ptr<app::AppState> state);

// Signs in with a pasted session token.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_manual_token(std::shared_ptr<app::AppState> state,
                                                                              core::EventSink& sink,
                                                                              std::string token);

// Signs out: empties the account, favourites and groups, saves, then (under
// the polling cycle's lock) deletes both caches and resets the card lists,
// tells the page, closes the sign-in window and clears browsing data.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_logout(std::shared_ptr<app::AppState> state,
                                                                        core::EventSink& sink,
                                                                        platform::WebViews* web_views);

// What the login watcher works with. `sleep` waits between passes and
// `start_refresh` starts the post-login refresh; both are replaced in tests.
struct LoginWatch {
  std::shared_ptr<app::AppState> state;
  core::EventSink* sink = nullptr;
  platform::WebViews* web_views = nullptr;
  std::function<core::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  std::function<void()> start_refresh;
};

// The default pause (an asio timer) and refresh start (a task of its own on `executor`).
LoginWatch default_login_watch(std::shared_ptr<app::AppState> state, core::EventSink* sink,
                               platform::WebViews* web_views, core::asio::any_io_executor executor);

// Reads the sign-in window's cookies once a second until a session is stored,
// the window is gone, its cookies cannot be read, or the passes run out.
core::asio::awaitable<void> watch_login_window(LoginWatch watch);

// Opens the sign-in window (or brings it forward) and starts its watcher.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_open_login(LoginWatch watch);

}  // namespace vantorel::commands::kick
