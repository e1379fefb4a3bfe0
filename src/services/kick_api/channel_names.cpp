/*
 * Reduces what a user typed for a Kick channel to a bare name by peeling text off its ends. The
 * normal form and the chat lookup form each run over their own prefix table, and the chat
 * connection form takes the lookup result and trims it once more. Each works on a string_view over
 * text that outlives it and copies the remainder out only at the end.
 */
#include "services/kick_api/channel_names.hpp"

#include <array>

#include "core/unicode.hpp"
#include "services/kick_api/environment.hpp"

namespace vantorel::services::kick_api {

namespace {

constexpr std::string_view kHttpsScheme = "https://";

// The host name of the web root, e.g. "kick.com".
constexpr std::string_view web_host() {
  // The cut below drops exactly the length of this scheme, so a web root with another scheme stops
  // the build instead of yielding a broken host name.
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

// The three address forms connect_chat strips, in that order.
const std::array<std::string, 3>& chat_address_prefixes() {
  static const std::array<std::string, 3> prefixes = {
      std::string(KICK_WEB_ROOT) + "/",
      "http://" + std::string(web_host()) + "/",
      std::string(web_host()) + "/",
  };
  return prefixes;
}

void strip_leading_at_signs(std::string_view& text) {
  while (text.starts_with('@')) text.remove_prefix(1);
}

}  // namespace

std::string normalize_channel_name(std::string_view name) {
  // Must stay a named local: rest is a view into it until the final copy.
  const std::string compact = core::unicode::remove_white_space(name);
  std::string_view rest = compact;

  while (rest.starts_with('@')) rest.remove_prefix(1);

  for (const std::string& prefix : address_prefixes()) {
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }

  while (rest.ends_with('/')) rest.remove_suffix(1);

  return std::string(rest);
}

std::string chat_lookup_name(std::string_view name) {
  std::string_view rest = core::unicode::trim(name);
  strip_leading_at_signs(rest);
  // "@kick.com/@Foo/" leaves here as "@Foo", from which chat_connection_name then makes "Foo".
  for (const std::string& prefix : chat_address_prefixes()) {
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

std::string chat_connection_name(std::string_view lookup_name) {
  std::string_view rest = core::unicode::trim(lookup_name);
  strip_leading_at_signs(rest);
  return std::string(rest);
}

}  // namespace vantorel::services::kick_api
