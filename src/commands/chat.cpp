#include "commands/chat.hpp"

#include <array>

#include "core/unicode.hpp"
#include "services/kick_api/environment.hpp"

namespace vantorel::commands::chat {

namespace {

using services::kick_api::KICK_WEB_ROOT;

constexpr std::string_view kHttpsScheme = "https://";

// The host name of the web root, e.g. "kick.com".
constexpr std::string_view web_host() {
  static_assert(KICK_WEB_ROOT.starts_with(kHttpsScheme));
  return KICK_WEB_ROOT.substr(kHttpsScheme.size());
}

// The four address forms, in the order in which they are stripped.
const std::array<std::string, 4>& address_prefixes() {
  static const std::array<std::string, 4> prefixes = {
      std::string(KICK_WEB_ROOT) + "/",
      "http://" + std::string(web_host()) + "/",
      std::string(kHttpsScheme) + "www." + std::string(web_host()) + "/",
      std::string(web_host()) + "/",
  };
  return prefixes;
}

}  // namespace

std::string normalize_channel_name(std::string_view name) {
  const std::string compact = core::unicode::remove_white_space(name);
  std::string_view rest = compact;

  while (rest.starts_with('@')) rest.remove_prefix(1);

  for (const std::string& prefix : address_prefixes()) {
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }

  while (rest.ends_with('/')) rest.remove_suffix(1);

  return std::string(rest);
}

}  // namespace vantorel::commands::chat
