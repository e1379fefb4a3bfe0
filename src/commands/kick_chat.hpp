#pragma once

// The Kick chat actions of the signed-in account: a channel's emotes, emote
// pictures as data URLs, and sending a message or a reply. Nothing here
// writes to the log.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "services/kick_api/environment.hpp"
#include "services/kick_auth/emote_image.hpp"

namespace vantorel::commands::kick {

// The emotes usable in a channel's chat, asked with the stored account's
// credentials and, when that answer is not a success, once more without them.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_channel_emotes(std::shared_ptr<app::AppState> state,
                                                                                std::string channel_slug);

// The picture of an emote as a data URL (cached for the run).
core::asio::awaitable<core::Result<nlohmann::ordered_json>> fetch_emote_image(
    std::shared_ptr<const services::kick_api::KickEnvironment> env, services::kick_auth::EmoteImageCache& cache,
    std::string emote_id);

// Posts a message, or a reply when `reply` is given, into a chat room.
// Answers {"ok":true,"message":"Mesaj gönderildi"}.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> kick_send_message(std::shared_ptr<app::AppState> state,
                                                                              std::int64_t chatroom_id,
                                                                              std::string content,
                                                                              std::optional<nlohmann::json> reply);

}  // namespace vantorel::commands::kick
