/*
 * Rewrites emote codes word by word, giving emote_token each word and all name and id pairs.
 */
#include "commands/kick.hpp"

#include "core/unicode.hpp"

namespace vantorel::commands::kick {

std::string format_message(std::string_view content, const std::vector<services::kick_auth::KickEmote>& emotes) {
  if (emotes.empty()) return std::string(content);
  std::vector<services::kick_auth::EmoteNameId> pairs;
  pairs.reserve(emotes.size());
  for (const auto& emote : emotes) pairs.emplace_back(emote.name, emote.id);

  std::string out;
  out.reserve(content.size());
  bool first = true;
  for (std::string_view word : core::unicode::split_white_space(content)) {
    // Written before every word but the first, so no space trails.
    if (!first) out += ' ';
    first = false;
    out += services::kick_auth::emote_token(word, pairs);
  }
  return out;
}

}  // namespace vantorel::commands::kick
