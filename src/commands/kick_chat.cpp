/*
 * Serves the chat side of the page: it lists a channel's emotes, fetches an emote's picture and
 * sends messages. Listing and sending first copy the stored credentials and then make their
 * requests with that copy, so the configuration lock is not held while the network is slow. The
 * kick_auth helpers build the addresses and bodies and read the emotes, while the commands here
 * set the order of steps and judge the HTTP status.
 */
#include "commands/kick_chat.hpp"

#include <utility>

#include "commands/kick_account.hpp"
#include "services/kick_api/curl.hpp"
#include "services/kick_auth/chat_send.hpp"
#include "services/kick_auth/emotes.hpp"
#include "services/kick_auth/follow.hpp"

namespace vantorel::commands::kick {

namespace asio = core::asio;
using Json = nlohmann::ordered_json;
using services::kick_api::KickCredentials;

// (GCC 12: awaited calls are first bound to a local, never awaited as temporaries.)

namespace {

// The guard lives until the coroutine ends, so the credentials are copied before the lock is
// released. The state comes by reference and must outlive the await; both callers hold a shared
// pointer to it.
asio::awaitable<KickCredentials> credentials_of(const app::AppState& state) {
  auto locking = state.config->read();
  auto guard = co_await std::move(locking);
  co_return stored_credentials(*guard);
}

}  // namespace

asio::awaitable<core::Result<Json>> kick_channel_emotes(std::shared_ptr<app::AppState> state,
                                                        std::string channel_slug) {
  const std::string channel = services::kick_auth::account_channel_name(channel_slug);
  // A dot segment cannot name a channel: the path would leave "/emotes/".
  if (channel == "." || channel == "..") co_return Json::array();
  if (!state->kick_api) co_return core::fail(missing_kick_client());
  auto copying = credentials_of(*state);
  KickCredentials credentials = co_await std::move(copying);
  const std::shared_ptr<const services::kick_api::KickEnvironment> env = state->kick_api->env;
  const std::string url = services::kick_auth::channel_emotes_url(*env, channel);

  auto requesting = services::kick_api::curl_request(*env, "GET", url, std::move(credentials), std::nullopt);
  auto answer = co_await std::move(requesting);
  if (!answer) co_return core::fail(std::move(answer.error()));
  std::string body;
  // Any other status leads to a second, plain request for the same address without the stored
  // credentials, so a 401 for an expired session need not cost the user the emote list. A request
  // that failed outright has already returned above and is not repeated.
  if (answer->status >= 200 && answer->status <= 299) {
    body = std::move(answer->body);
  } else {
    auto asking = services::kick_api::get_text(*env, url);
    auto text = co_await std::move(asking);
    if (!text) co_return core::fail(std::move(text.error()));
    body = std::move(*text);
  }

  auto emotes = services::kick_auth::read_channel_emotes(body, channel);
  if (!emotes) co_return core::fail(std::move(emotes.error()));
  Json out = Json::array();
  for (const auto& emote : *emotes) out.push_back(services::kick_auth::emote_json(emote));
  co_return out;
}

// The cache is a reference and must outlive the coroutine, while the environment is kept alive by
// its shared pointer. The inner call is qualified because the helper has the same name as this
// command.
asio::awaitable<core::Result<Json>> fetch_emote_image(std::shared_ptr<const services::kick_api::KickEnvironment> env,
                                                      services::kick_auth::EmoteImageCache& cache,
                                                      std::string emote_id) {
  auto fetching = services::kick_auth::fetch_emote_image(*env, cache, std::move(emote_id));
  auto data_url = co_await std::move(fetching);
  if (!data_url) co_return core::fail(std::move(data_url.error()));
  co_return Json(std::move(*data_url));
}

asio::awaitable<core::Result<Json>> kick_send_message(std::shared_ptr<app::AppState> state, std::int64_t chatroom_id,
                                                      std::string content, std::optional<nlohmann::json> reply) {
  auto copying = credentials_of(*state);
  KickCredentials credentials = co_await std::move(copying);
  // The sign-in, the client and the text are checked in this order before the request, so a
  // message that fails one of them never reaches the network.
  if (credentials.token.empty())
    co_return core::fail(core::AppError::general("Mesaj göndermek için Kick hesabına giriş yapın"));
  if (!state->kick_api) co_return core::fail(missing_kick_client());
  auto text = services::kick_auth::checked_message_text(content);
  if (!text) co_return core::fail(std::move(text.error()));

  const std::shared_ptr<const services::kick_api::KickEnvironment> env = state->kick_api->env;
  // Built from the checked text rather than from the raw content.
  std::optional<std::string> body = services::kick_auth::message_body(*text, reply);
  auto sending = services::kick_api::curl_request(*env, "POST", services::kick_auth::send_message_url(*env, chatroom_id),
                                                  std::move(credentials), std::move(body));
  auto answer = co_await std::move(sending);
  if (!answer) co_return core::fail(std::move(answer.error()));
  // The request went through but the service refused the message; send_failure gets both the
  // status and the body to form the error.
  if (answer->status < 200 || answer->status > 299)
    co_return core::fail(services::kick_auth::send_failure(answer->status, answer->body));
  Json out = Json::object();
  out["ok"] = true;
  out["message"] = "Mesaj gönderildi";
  co_return out;
}

}  // namespace vantorel::commands::kick
