/*
 * Signs a Kick account in and out and keeps its stored session current. A pasted token and the
 * cookies of the sign-in window follow the same path: verify the session with the service, store
 * the account, tell the page, then start a channel refresh as a task of its own. Signing out
 * empties the stored account first and then resets what polling has gathered, holding the polling
 * cycle's lock meanwhile. Account fields are written only under the configuration's write lock.
 */
#include "commands/kick_account.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/ascii.hpp"
#include "services/config/config_file.hpp"
#include "services/kick_auth/session.hpp"
#include "services/polling/polling.hpp"

namespace vantorel::commands::kick {

namespace asio = core::asio;
using Json = nlohmann::ordered_json;
using services::kick_api::KickCredentials;

namespace {

constexpr std::string_view kLoginTitle = "Kick Hesabına Giriş Yap - Vantorel";

// (GCC 12: awaited calls are first bound to a local, never awaited as temporaries.)

std::string login_url(const services::kick_api::KickEnvironment& env) { return env.web_root + "/login"; }

// The result points into the given list, so it is valid only while that list lives unchanged; it
// is null when no cookie has the name. Names are compared without regard to ASCII case, and the
// first of several matches wins.
const std::string* first_cookie(const std::vector<services::kick_auth::CookiePair>& cookies, std::string_view name) {
  for (const auto& cookie : cookies) {
    if (core::ascii::iequals(cookie.first, name)) return &cookie.second;
  }
  return nullptr;
}

}  // namespace

Json profile_json(const KickProfile& profile) {
  Json out = Json::object();
  out["id"] = profile.id;
  out["username"] = profile.username;
  out["avatar_url"] = profile.avatar_url;
  return out;
}

KickProfile profile_from(const KickUserInfo& user) { return KickProfile{user.id, user.username, user.profile_pic}; }

core::AppError missing_kick_client() { return core::AppError::general("Kick API istemcisi hazır değil"); }

// The fields are filled by position, so the order token, cookies, XSRF value, user agent must
// match the declaration of KickCredentials.
KickCredentials stored_credentials(const services::config::AppConfig& config) {
  return KickCredentials{config.kick_token, config.kick_cookies, config.kick_xsrf, config.kick_user_agent};
}

// Each way to fail has its own error: no client, a failed request, a refused session, another bad
// status, unreadable JSON, or no usable id. Only the id is required; the name and the picture may
// be missing.
asio::awaitable<core::Result<KickUserInfo>> verify_kick_session(std::shared_ptr<services::kick_api::KickApiClient> api,
                                                                 KickCredentials credentials) {
  if (!api || !api->env) co_return core::fail(missing_kick_client());
  // This copy keeps the environment alive while the coroutine is suspended in the request.
  const std::shared_ptr<const services::kick_api::KickEnvironment> env = api->env;
  auto requesting =
      services::kick_api::curl_request(*env, "GET", env->web_root + "/api/v1/user", std::move(credentials), std::nullopt);
  auto response = co_await std::move(requesting);
  if (!response) co_return core::fail(std::move(response.error()));
  const unsigned status = response->status;
  // Picked out before the general status check, so that a refused session asks for a new sign-in,
  // while a 500 only reports its number.
  if (status == 401 || status == 403)
    co_return core::fail(core::AppError::general("Kick oturumu doğrulanamadı. Lütfen yeniden giriş yapın."));
  if (status < 200 || status > 299)
    co_return core::fail(core::AppError::general(fmt::format("Kick kullanıcı doğrulaması HTTP {} döndürdü", status)));

  // The last argument turns parse exceptions off; malformed text gives a discarded value, which
  // the next line tests.
  const nlohmann::json document = nlohmann::json::parse(response->body, nullptr, false);
  if (document.is_discarded()) co_return core::fail(core::AppError::general("Kick kullanıcı yanıtı okunamadı"));
  // The user is either wrapped, as in {"user": {"id": 7}}, or is the document itself. The
  // reference points into document, so nothing is copied and document must stay alive as long as
  // user is read.
  const nlohmann::json& user =
      document.is_object() && document.contains("user") ? document.at("user") : document;
  const auto missing_id = [] { return core::fail(core::AppError::general("Kick kullanıcı kimliği bulunamadı")); };
  if (!user.is_object()) co_return missing_id();
  const auto id = user.find("id");
  if (id == user.end() || !id->is_number_integer()) co_return missing_id();
  // Larger values do not fit the signed id and would come out negative: 9223372036854775807
  // passes, 9223372036854775808 is refused as a missing id.
  if (id->is_number_unsigned() &&
      id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    co_return missing_id();

  KickUserInfo info;
  info.id = id->get<std::int64_t>();
  const auto username = user.find("username");
  // A name that is absent or not a string gets a placeholder instead of failing the check.
  info.username = username != user.end() && username->is_string() ? username->get<std::string>() : "kick-user";
  // The user answer names the avatar "profilepic"; "profile_pic" is read
  // first, as the other Kick answers spell it.
  for (const char* key : {"profile_pic", "profilepic"}) {
    const auto picture = user.find(key);
    if (picture == user.end() || !picture->is_string()) continue;
    info.profile_pic = picture->get<std::string>();
    break;
  }
  co_return info;
}

// Replaces every account field, with empty values too, so nothing of a previous account remains.
// After a sign-in with a pasted token, for example, the stored cookies, XSRF value and user agent
// are empty.
asio::awaitable<core::Result<void>> store_kick_account(std::shared_ptr<app::AppState> state,
                                                       KickCredentials credentials, KickUserInfo user) {
  services::config::AppConfig copy;
  {
    auto locking = state->config->write();
    auto guard = co_await std::move(locking);
    guard->kick_token = std::move(credentials.token);
    guard->kick_cookies = std::move(credentials.cookies);
    guard->kick_xsrf = std::move(credentials.xsrf);
    guard->kick_user_agent = std::move(credentials.user_agent);
    guard->kick_user_id = user.id;
    guard->kick_username = std::move(user.username);
    guard->kick_avatar = std::move(user.profile_pic);
    // Copied while the guard is still held, so the saved record cannot mix fields from two
    // writers.
    copy = *guard;
  }
  co_return services::config::save_config(state->paths->config_path, copy);
}

// The token decides whether anyone is signed in, and both ids are optionals: with a token stored,
// an unset account matches an unset kick_user_id, while account 7 does not match a stored 8.
bool is_signed_in_as(const services::config::AppConfig& config, std::optional<std::int64_t> account) {
  return !config.kick_token.empty() && config.kick_user_id == account;
}

asio::awaitable<core::Result<bool>> renew_kick_session(std::shared_ptr<app::AppState> state,
                                                       KickCredentials credentials, KickUserInfo user) {
  services::config::AppConfig copy;
  {
    auto locking = state->config->write();
    auto guard = co_await std::move(locking);
    // The caller verified the user earlier, and a sign-out or a change of account may have
    // happened since. Testing under the write lock means the account cannot change again before
    // the fields are written; without the test, old session values could land in another account.
    if (!is_signed_in_as(*guard, user.id)) co_return false;
    // An empty value here means that nothing new was obtained, so the stored one stays. The user
    // agent and the id are left as they are.
    if (!credentials.token.empty()) guard->kick_token = std::move(credentials.token);
    if (!credentials.cookies.empty()) guard->kick_cookies = std::move(credentials.cookies);
    if (!credentials.xsrf.empty()) guard->kick_xsrf = std::move(credentials.xsrf);
    guard->kick_username = std::move(user.username);
    guard->kick_avatar = std::move(user.profile_pic);
    copy = *guard;
  }
  if (auto saved = services::config::save_config(state->paths->config_path, copy); !saved)
    co_return core::fail(std::move(saved.error()));
  co_return true;
}

core::Result<void> emit_kick_auth_changed(core::EventSink& sink, const std::optional<KickProfile>& profile) {
  return sink.emit("kick-auth-changed", profile ? profile_json(*profile) : Json(nullptr));
}

// The service is taken by value because this runs as a detached task and needs a copy in its own
// frame. The time is cleared before the cycle starts, and service is moved from only once that
// step, which was given the same object, has finished.
asio::awaitable<void> post_login_refresh(services::polling::PollingService service) {
  auto invalidating = services::polling::invalidate_last_refresh(service);
  co_await std::move(invalidating);
  auto cycle = services::polling::poll_channels_once(std::move(service));
  (void)co_await std::move(cycle);
}

namespace {

// Starts the refresh without waiting for it, so a sign-in is answered before the polling cycle
// ends. With no polling service set up there is nothing to start.
void spawn_refresh(const std::shared_ptr<app::AppState>& state, asio::any_io_executor executor) {
  if (!state->polling) return;
  asio::co_spawn(std::move(executor), post_login_refresh(*state->polling),
                 core::log_task_end(std::string(kTaskTarget), "Girişten sonraki kanal yenilemesi"));
}

}  // namespace

asio::awaitable<core::Result<Json>> kick_auth_profile(std::shared_ptr<app::AppState> state) {
  auto locking = state->config->read();
  auto guard = co_await std::move(locking);
  // The token alone decides between null and a profile; a stored account without an id is shown
  // with id 0.
  if (guard->kick_token.empty()) co_return Json(nullptr);
  co_return profile_json(KickProfile{guard->kick_user_id.value_or(0), guard->kick_username, guard->kick_avatar});
}

// Nothing is stored until the service has accepted the token, so a mistyped one leaves the current
// account as it was.
asio::awaitable<core::Result<Json>> kick_manual_token(std::shared_ptr<app::AppState> state, core::EventSink& sink,
                                                      std::string token) {
  std::string cleaned = services::kick_auth::clean_session_token(token);
  if (cleaned.empty()) co_return core::fail(core::AppError::invalid_input("Geçerli bir session_token girilmedi"));
  KickCredentials credentials{std::move(cleaned), {}, {}, {}};

  // Passed as a copy, since the same credentials are moved into the store step after the check
  // succeeds.
  auto verifying = verify_kick_session(state->kick_api, credentials);
  auto user = co_await std::move(verifying);
  if (!user) co_return core::fail(std::move(user.error()));
  auto storing = store_kick_account(state, std::move(credentials), *user);
  auto stored = co_await std::move(storing);
  if (!stored) co_return core::fail(std::move(stored.error()));

  const KickProfile profile = profile_from(*user);
  (void)emit_kick_auth_changed(sink, profile);
  // Started only after the account is stored, because a polling cycle works from the stored
  // configuration.
  spawn_refresh(state, co_await asio::this_coro::executor);
  co_return profile_json(profile);
}

asio::awaitable<core::Result<Json>> kick_logout(std::shared_ptr<app::AppState> state, core::EventSink& sink,
                                                platform::WebViews* web_views) {
  services::config::AppConfig copy;
  {
    // The account is emptied before the wait for the polling cycle further down, so a cycle that
    // starts in between already reads a signed-out configuration.
    auto locking = state->config->write();
    auto guard = co_await std::move(locking);
    guard->kick_token.clear();
    guard->kick_cookies.clear();
    guard->kick_xsrf.clear();
    guard->kick_user_agent.clear();
    guard->kick_user_id.reset();
    guard->kick_username.clear();
    guard->kick_avatar.clear();
    guard->favorites.clear();
    guard->channel_groups.clear();
    copy = *guard;
  }
  if (auto saved = services::config::save_config(state->paths->config_path, copy); !saved)
    co_return core::fail(std::move(saved.error()));

  {
    // A polling cycle that read the signed-in configuration must not publish
    // its cards (or rewrite the caches) after this reset: wait for it first.
    std::optional<services::polling::AsyncMutex::WriteGuard> cycle_guard;
    // The guard sits in an optional outside this branch so that, once taken, it lives to the end
    // of the block and also covers the two empty lists sent to the page. It stays unset without a
    // polling service.
    if (state->polling) {
      auto waiting = state->polling->refresh_lock->write();
      cycle_guard.emplace(co_await std::move(waiting));
    }
    // With an error_code, remove does not throw, and a cache file that does not exist is no error.
    // Other failures are ignored, so they cannot stop the sign-out.
    std::error_code ignored;
    std::filesystem::remove(state->paths->followed_cache_path, ignored);
    std::filesystem::remove(state->paths->cache_path, ignored);
    if (state->polling) {
      // Each of the three values has its own lock, taken and released in its own scope, so no two
      // of them are held together. Only the cycle's lock spans them all.
      const services::polling::PollingService& polling = *state->polling;
      {
        auto locking = polling.card_list->write();
        auto cards = co_await std::move(locking);
        cards->clear();
      }
      {
        auto locking = polling.channel_map->write();
        auto map = co_await std::move(locking);
        map->clear();
      }
      {
        auto locking = polling.last_full_refresh->write();
        auto last = co_await std::move(locking);
        last->reset();
      }
      polling.notifications_primed->store(false);
    }
    (void)sink.emit("channels:live-ready", Json::array());
    (void)sink.emit("channels-updated", Json::array());
  }

  // Web views are optional here, and each window is touched only if it exists. Closing the sign-in
  // window also ends its watcher, which looks for the window on each pass.
  if (web_views != nullptr) {
    if (web_views->exists(kLoginWindowLabel)) {
      (void)web_views->request_close(kLoginWindowLabel);
      web_views->clear_browsing_data(kLoginWindowLabel);
    }
    if (web_views->exists(kMainWindowLabel)) web_views->clear_browsing_data(kMainWindowLabel);
  }
  (void)emit_kick_auth_changed(sink, std::nullopt);
  co_return Json(nullptr);
}

LoginWatch default_login_watch(std::shared_ptr<app::AppState> state, core::EventSink* sink,
                               platform::WebViews* web_views, asio::any_io_executor executor) {
  LoginWatch watch;
  watch.state = state;
  watch.sink = sink;
  watch.web_views = web_views;
  watch.sleep = services::polling::timer_sleep;
  // Captures state and executor by value, so the callback works after this function has returned.
  // The sink and the web views are plain pointers and must outlive the watch.
  watch.start_refresh = [state, executor] { spawn_refresh(state, executor); };
  return watch;
}

// Runs as a detached task, so it owns its watch by value. The Kick client with its environment,
// the sink and the web views must not be null. The first pass runs at once and each later one
// after a second, so 300 passes include 299 seconds of pauses, plus the time the requests take.
asio::awaitable<void> watch_login_window(LoginWatch watch) {
  const std::shared_ptr<app::AppState> state = watch.state;
  const std::string cookie_url = state->kick_api->env->web_root;
  for (int pass = 0; pass < kLoginWatchPasses; ++pass) {
    if (pass > 0) {
      auto pausing = watch.sleep(std::chrono::seconds(1));
      co_await std::move(pausing);
    }
    // Tested after the pause, since the window can be closed during it.
    if (!watch.web_views->exists(kLoginWindowLabel)) co_return;
    auto read = watch.web_views->cookies(kLoginWindowLabel, cookie_url);
    if (!read) co_return;
    // No cookies, or no session cookie yet: the page has not loaded or the
    // user has not signed in; keep watching.
    const std::vector<services::kick_auth::CookiePair>& cookies = *read;
    const std::string* session = first_cookie(cookies, "session_token");
    if (session == nullptr) continue;
    std::string token = services::kick_auth::clean_session_token(*session);
    if (token.empty()) continue;
    const std::string* xsrf = first_cookie(cookies, "xsrf-token");
    // The whole cookie header is kept beside the token. The XSRF cookie is percent-decoded first,
    // so %3D in it becomes an equals sign; without that cookie the value is empty.
    KickCredentials credentials{std::move(token), services::kick_auth::cookie_header(cookies),
                                xsrf != nullptr ? services::kick_auth::percent_decode(*xsrf) : std::string(), {}};

    auto verifying = verify_kick_session(state->kick_api, credentials);
    auto user = co_await std::move(verifying);
    // A failed check does not end the watch: the cookies are read again on the next pass, and the
    // same goes for a failed store below.
    if (!user) continue;
    auto storing = store_kick_account(state, std::move(credentials), *user);
    auto stored = co_await std::move(storing);
    if (!stored) continue;

    const KickProfile profile = profile_from(*user);
    (void)watch.sink->emit("kick-auth-detected", profile_json(profile));
    // Asked again because the coroutine was suspended while verifying and storing, and the window
    // may be gone by now.
    if (watch.web_views->exists(kLoginWindowLabel)) (void)watch.web_views->request_close(kLoginWindowLabel);
    (void)emit_kick_auth_changed(*watch.sink, profile);
    // The callback may be unset, and calling an empty std::function throws.
    if (watch.start_refresh) watch.start_refresh();
    co_return;
  }
}

asio::awaitable<core::Result<Json>> kick_open_login(LoginWatch watch) {
  platform::WebViews* views = watch.web_views;
  if (views == nullptr)
    co_return core::fail(core::AppError::general("Giriş penceresi açılamadı: web görünümü yok"));
  // Returns before the spawn below, so repeated requests for an open window do not pile up
  // watchers.
  if (views->exists(kLoginWindowLabel)) {
    (void)views->show_and_focus(kLoginWindowLabel);
    co_return Json(nullptr);
  }
  const std::string url = login_url(*watch.state->kick_api->env);
  // The address starts with the environment's web_root, so a root without an http or https scheme
  // is refused before a window is created.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    co_return core::fail(core::AppError::invalid_input("Kick giriş adresi geçersiz"));
  platform::RemoteWindowSpec spec{std::string(kLoginWindowLabel), url, std::string(kLoginTitle), 480, 680, true};
  if (auto created = views->create_remote_window(spec); !created)
    co_return core::fail(core::AppError::general(fmt::format("Giriş penceresi açılamadı: {}", created.error().message())));
  (void)views->evaluate_script(kLoginWindowLabel, fmt::format("document.title = '{}';", kLoginTitle));
  // The window must exist before the watcher starts, or its first pass would find none and end.
  // The watch is moved into the task, which outlives this command.
  asio::co_spawn(co_await asio::this_coro::executor, watch_login_window(std::move(watch)),
                 core::log_task_end(std::string(kTaskTarget), "Giriş penceresi izleyicisi"));
  co_return Json(nullptr);
}

}  // namespace vantorel::commands::kick
