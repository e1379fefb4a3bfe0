/*
 * Brings start times to one UTC text form and finds them in JSON records. One helper hands back
 * the raw member for its caller to judge, the other falls back to a nested livestream object and
 * normalises what it finds. Nothing is shared between calls, and unreadable text gives none, not
 * an error.
 */
#include "services/kick_api/time.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "core/unicode.hpp"

namespace vantorel::services::kick_api {

namespace {

using Reading = core::rfc3339::DateTime;

std::string format_utc(const Reading& r) {
  const std::int64_t seconds = core::rfc3339::epoch_seconds(r);
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: -1 second gives day 0
  // and -1, which becomes day -1 and 86399, or 23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  core::rfc3339::civil_from_days(days, year, month, day);

  // Years outside four digits carry a sign: 10000 is written "+10000" and -1 is "-0001".
  std::string out = year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, in_day / 3600, in_day / 60 % 60,
                     in_day % 60);
  if (r.nanos != 0) {
    // The shortest exact group of three is used: 500000000 gives ".500" and 1500000 gives
    // ".001500".
    if (r.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", r.nanos / 1'000'000);
    } else if (r.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", r.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", r.nanos);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace

std::optional<std::string> normalize_kick_time(std::string_view text) {
  const std::string_view trimmed = core::unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto r = core::rfc3339::parse(trimmed)) return format_utc(*r);
  if (auto r = core::rfc3339::parse_naive(trimmed)) return format_utc(*r);
  return std::nullopt;
}

const nlohmann::json* first_start_member(const nlohmann::json& record) {
  if (!record.is_object()) return nullptr;
  // A member holding null also ends the search. The pointer refers into `record`.
  for (const char* key : {"start_time", "started_at", "created_at"}) {
    const auto member = record.find(key);
    if (member != record.end()) return &*member;
  }
  return nullptr;
}

std::optional<std::string> livestream_started_at(std::optional<std::string> found,
                                                 const nlohmann::json& value) {
  if (found) return found;
  if (!value.is_object()) return std::nullopt;
  auto livestream = value.find("livestream");
  if (livestream == value.end() || !livestream->is_object()) return std::nullopt;
  auto taken = livestream->find("start_time");
  if (taken == livestream->end()) taken = livestream->find("created_at");
  if (taken == livestream->end() || !taken->is_string()) return std::nullopt;
  return normalize_kick_time(taken->get_ref<const std::string&>());
}

}  // namespace vantorel::services::kick_api
