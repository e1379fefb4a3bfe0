/*
 * Trims and measures a typed message, builds the address and JSON body of its send request, and
 * turns the answer to a refused send into an error for the user. The functions share no state and
 * do no network work themselves. message_body does not check its text, so the length limit holds
 * only for text that has passed through checked_message_text.
 */
#include "services/kick_auth/chat_send.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantorel::services::kick_auth {

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are skipped: "ş" is C5 9F, where C5
    // masks to C0 and counts, and 9F masks to 80 and does not.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// The answer's "message", or its "error" only when "message" is absent, when
// that is a non-empty string.
std::optional<std::string> detail_of(std::string_view body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  // A "message" that is present but empty or not a string still wins, so
  // {"message":"","error":"x"} gives no detail.
  auto found = document.find("message");
  if (found == document.end()) found = document.find("error");
  if (found == document.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

core::Result<std::string> checked_message_text(std::string_view content) {
  const std::string_view text = core::unicode::trim(content);
  if (text.empty()) return core::fail(core::AppError::invalid_input("Mesaj boş olamaz"));
  // Measured after trimming, so outer white space does not use up the limit; exactly 500 code
  // points still pass.
  if (code_points(text) > kMaxMessageCodePoints)
    return core::fail(core::AppError::invalid_input("Mesaj 500 karakterden uzun olamaz"));
  return std::string(text);
}

std::string message_body(std::string_view text, const std::optional<nlohmann::json>& reply) {
  // nlohmann::json keeps object keys sorted, which is the order the body needs.
  nlohmann::json body = nlohmann::json::object();
  body["content"] = std::string(text);
  if (!reply) {
    body["type"] = "message";
  } else {
    body["type"] = "reply";
    nlohmann::json& metadata = body["metadata"];
    metadata["original_message"]["id"] = member_or_null(*reply, "id");
    metadata["original_message"]["content"] = member_or_null(*reply, "content");
    metadata["original_sender"]["id"] = member_or_null(*reply, "senderId");
    metadata["original_sender"]["username"] = member_or_null(*reply, "senderUsername");
  }
  // The default error handler would throw on invalid UTF-8; this one writes U+FFFD instead. An
  // indent of -1 keeps the body on one line.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string send_message_url(const kick_api::KickEnvironment& env, std::int64_t chatroom_id) {
  return env.web_root + "/api/v2/messages/send/" + std::to_string(chatroom_id);
}

core::AppError send_failure(std::uint16_t status, std::string_view body) {
  if (status == 401 || status == 403) {
    if (const auto detail = detail_of(body)) return core::AppError::general(fmt::format("Mesaj gönderilemedi: {}", *detail));
    return core::AppError::general("Mesaj gönderilemedi: oturum veya kanal izni yok (abone/takipçi kısıtı olabilir).");
  }
  if (status == 422) {
    if (const auto detail = detail_of(body)) return core::AppError::general(fmt::format("Kick mesajı reddetti: {}", *detail));
    return core::AppError::general("Kick mesajı reddetti");
  }
  // From here on the body is not read: the service's own text is shown only for 401, 403 and 422.
  if (status == 429) return core::AppError::general("Yavaş mod açık: biraz bekleyip tekrar deneyin.");
  return core::AppError::general(fmt::format("Mesaj gönderilemedi (HTTP {})", status));
}

}  // namespace vantorel::services::kick_auth
