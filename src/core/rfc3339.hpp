#pragma once

// Reading RFC 3339 date-times ("YYYY-MM-DD", 'T', 't' or one blank,
// "HH:MM:SS" with an optional fraction, then 'Z', 'z' or ±HH:MM) and the
// proleptic Gregorian day arithmetic behind them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::core::rfc3339 {

struct DateTime {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;  // the fraction, digits past the ninth dropped
  int offset_seconds = 0;  // local time minus UTC
};

// Whether a seconds field of 60 (a leap second) is read; it then counts as
// the first second of the next minute.
enum class LeapSecond { Refuse, Accept };

// The whole text as an RFC 3339 date-time; none for anything else.
std::optional<DateTime> parse(std::string_view text, LeapSecond leap = LeapSecond::Refuse);

// The whole text as "YYYY-MM-DD HH:MM:SS" with an optional fraction and no
// zone (offset 0); none for anything else.
std::optional<DateTime> parse_naive(std::string_view text);

// Seconds from the Unix epoch to the instant (the fraction left out).
std::int64_t epoch_seconds(const DateTime& value);

// The instant `epoch_seconds` after the Unix epoch as "YYYY-MM-DDTHH:MM:SS+00:00"
// (years 0 to 9999; earlier or later instants are clamped to those years).
std::string format_utc(std::int64_t epoch_seconds);

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(std::int64_t year, int month, int day);
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day);

}  // namespace vantorel::core::rfc3339
