/*
 * Builds the channel addresses used for following and interprets the answers to those requests.
 * The address functions share one way of encoding the channel, and nothing here sends a request or
 * keeps state. They do not test the name themselves, so is_channel_path_name has to be asked
 * separately. Unusable bodies never throw: they give an undetermined state or an error that
 * carries just the status.
 */
#include "services/kick_auth/follow.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "services/kick_api/channel_names.hpp"
#include "services/kick_api/endpoints.hpp"

namespace vantorel::services::kick_auth {

namespace {

std::string channels_url(const kick_api::KickEnvironment& env, std::string_view channel, std::string_view tail) {
  // Only the channel is encoded; the tail is appended as it is and brings its own slash.
  return env.web_root + "/api/v2/channels/" + kick_api::channel_path_segment(channel) + std::string(tail);
}

// The value of "message", or of "error" only when "message" is absent.
const nlohmann::json* detail_node(const nlohmann::json& document) {
  // The result points into the document and is valid only while that lives. Its type is not
  // checked here, so a null "message" is returned and hides a usable "error".
  if (!document.is_object()) return nullptr;
  if (const auto message = document.find("message"); message != document.end()) return &*message;
  if (const auto error = document.find("error"); error != document.end()) return &*error;
  return nullptr;
}

}  // namespace

std::string account_channel_name(std::string_view name) {
  return core::unicode::to_lower(kick_api::normalize_channel_name(name));
}

bool is_channel_path_name(std::string_view name) { return kick_api::is_requestable_slug(name); }

std::string follow_state_url(const kick_api::KickEnvironment& env, std::string_view channel) {
  return channels_url(env, channel, "/me");
}

std::string follow_request_url(const kick_api::KickEnvironment& env, std::string_view channel) {
  return channels_url(env, channel, "/follow");
}

std::string channel_page_url(const kick_api::KickEnvironment& env, std::string_view channel) {
  return env.web_root + "/" + kick_api::channel_path_segment(channel);
}

FollowState follow_state_of(std::uint16_t status, std::string_view body) {
  // A refusal is not read as "not following", whatever its body says.
  if (status < 200 || status > 299) return FollowState::Undetermined;
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return FollowState::Undetermined;
  auto found = document.find("is_following");
  if (found == document.end()) found = document.find("following");
  // {"is_following":null,"following":true} is undetermined, because the second key is consulted
  // only when the first is absent.
  if (found == document.end() || !found->is_boolean()) return FollowState::Undetermined;
  return found->get<bool>() ? FollowState::Following : FollowState::NotFollowing;
}

core::AppError follow_failure(std::uint16_t status, std::string_view body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_discarded()) {
    const nlohmann::json* detail = detail_node(document);
    // The type test must precede get_ref, which throws when the value is not a string.
    if (detail != nullptr && detail->is_string() && !detail->get_ref<const std::string&>().empty())
      return core::AppError::general(fmt::format("Takip isteği başarısız: {}", detail->get_ref<const std::string&>()));
  }
  return core::AppError::general(fmt::format("Takip isteği başarısız (HTTP {})", status));
}

}  // namespace vantorel::services::kick_auth
