#pragma once

// Kick channel emotes and the chat token that stands for one: an emote code
// typed as a word (":name:") becomes "[emote:<id>:<name>]".

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"

namespace vantorel::services::kick_auth {

struct KickEmote {
  std::string id;
  std::string name;
  std::string category;
  bool subscribers_only = false;

  bool operator==(const KickEmote&) const = default;
};

// Reads one emote strictly: an object ("id" and "name" required strings,
// "category" an optional string, "subscribers_only" an optional boolean, other
// members ignored, a member given twice refused) or an array of two to four
// elements in that order with the same types and defaults.
core::json::ReadResult<KickEmote> read_kick_emote(core::json::Reader& reader);

// (name, identifier) of one emote, in the order in which codes are tried.
using EmoteNameId = std::pair<std::string_view, std::string_view>;

// The emote token for `word` when the word is a code (longer than two bytes,
// first and last byte a colon) whose inner text equals a name with ASCII letter
// case ignored; the first such pair wins. Any other word comes back as it is.
std::string emote_token(std::string_view word, std::span<const EmoteNameId> pairs);

}  // namespace vantorel::services::kick_auth
