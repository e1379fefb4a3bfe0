#pragma once

// Start times as the Kick web API writes them, brought to one form: RFC 3339
// text in UTC with the offset written as +00:00.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorel::services::kick_api {

// Accepts, after trimming Unicode white space and in this order: an RFC 3339
// date-time (separator 'T', 't' or one blank; 'Z', 'z' or ±HH:MM), then a
// naive "YYYY-MM-DD HH:MM:SS" with an optional fraction, taken as UTC. The
// fraction keeps at most nine digits and is written with 3, 6 or 9 digits, or
// left out when zero. Returns nothing for any other text.
std::optional<std::string> normalize_kick_time(std::string_view text);

// The first of a record's start-time members, "start_time", "started_at" and
// "created_at" in this order, that is present at all, whatever its value;
// null when none is (or `record` is no object). Every list that gives a
// channel's start (the follow list, discovery, past streams) reads it so.
const nlohmann::json* first_start_member(const nlohmann::json& record);

// `found` when present; otherwise the normalised livestream.start_time of
// `value`, or livestream.created_at only when start_time is absent.
std::optional<std::string> livestream_started_at(std::optional<std::string> found,
                                                 const nlohmann::json& value);

}  // namespace vantorel::services::kick_api
