#pragma once

// A chat message as the Kick web API takes it: the checks on its text, the
// request body of a message or a reply, and the error a refused send turns
// into.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "services/kick_api/environment.hpp"

namespace vantorel::services::kick_auth {

// The longest message, in Unicode code points.
inline constexpr std::size_t kMaxMessageCodePoints = 500;

// The text trimmed of Unicode white space; fails with "Mesaj boş olamaz" when
// nothing is left and with "Mesaj 500 karakterden uzun olamaz" past 500 code points.
core::Result<std::string> checked_message_text(std::string_view content);

// Compact JSON with every object's keys in ascending byte order:
// {"content","type":"message"} for a plain message; for a reply also
// "metadata" with "original_message" {"content","id"} and "original_sender"
// {"id","username"}, copied from the reply's "content", "id", "senderId" and
// "senderUsername" (null when missing, or when the reply is no object).
std::string message_body(std::string_view text, const std::optional<nlohmann::json>& reply);

// web_root + "/api/v2/messages/send/" + the chat room in decimal.
std::string send_message_url(const kick_api::KickEnvironment& env, std::int64_t chatroom_id);

// The error of a send answered with a status outside 200 to 299.
core::AppError send_failure(std::uint16_t status, std::string_view body);

}  // namespace vantorel::services::kick_auth
