/*
 * Converts between timestamp text and seconds since 1970-01-01 UTC. Parsing walks a cursor once
 * over the text and fills a DateTime with the fields as written plus their zone offset;
 * epoch_seconds() then applies that offset. Formatting goes the other way and writes UTC. Both
 * directions rest on a pair of day-count functions that start the year in March, which puts the
 * leap day last.
 */
#include "core/rfc3339.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/ascii.hpp"

namespace vantorel::core::rfc3339 {

namespace {

// A forward-only reader over ASCII fields; every read either consumes what it
// matched or reports failure.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<char> take_any_of(std::string_view set) {
    if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) return text_[pos_++];
    return std::nullopt;
  }

  // Exactly `count` decimal digits.
  std::optional<int> digits(int count) {
    // Digits read before a failure stay consumed, so callers give up instead of trying another
    // form at the same place.
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !ascii::is_digit(text_[pos_])) return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  // One or more digits after the dot already taken; digits past the ninth are
  // read but dropped.
  std::optional<std::int64_t> fraction_nanos() {
    std::int64_t value = 0;
    int kept = 0;
    std::size_t start = pos_;
    while (pos_ < text_.size() && ascii::is_digit(text_[pos_])) {
      if (kept < 9) {
        value = value * 10 + (text_[pos_] - '0');
        ++kept;
      }
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves value 5 with one digit kept, and
    // eight more tens make 500000000.
    for (; kept < 9; ++kept) value *= 10;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD" followed by one of `separators`, then "HH:MM:SS" and an
// optional ".digits". Days past the month's end, hours past 23 and minutes
// past 59 are refused; seconds past 59 unless a leap second is accepted.
bool read_date_time(Cursor& in, std::string_view separators, LeapSecond leap, DateTime& out) {
  auto year = in.digits(4);
  if (!year || !in.take('-')) return false;
  auto month = in.digits(2);
  if (!month || !in.take('-')) return false;
  auto day = in.digits(2);
  if (!day || !in.take_any_of(separators)) return false;
  auto hour = in.digits(2);
  if (!hour || !in.take(':')) return false;
  auto minute = in.digits(2);
  if (!minute || !in.take(':')) return false;
  auto second = in.digits(2);
  if (!second) return false;
  std::int64_t nanos = 0;
  if (in.take('.')) {
    auto fraction = in.fraction_nanos();
    if (!fraction) return false;
    nanos = *fraction;
  }
  // The month is checked before days_in_month() runs, because that function indexes its table with
  // month - 1.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > (leap == LeapSecond::Accept ? 60 : 59)) {
    return false;
  }
  out = DateTime{*year, *month, *day, *hour, *minute, *second, nanos, 0};
  return true;
}

std::optional<DateTime> read_rfc3339(std::string_view text, LeapSecond leap) {
  Cursor in(text);
  DateTime r;
  if (!read_date_time(in, "Tt ", leap, r)) return std::nullopt;
  // Without a Z a numeric offset is mandatory: "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds,
  // and a minus sign negates it.
  if (!in.take_any_of("Zz")) {
    auto sign = in.take_any_of("+-");
    if (!sign) return std::nullopt;
    auto hours = in.digits(2);
    if (!hours || !in.take(':')) return std::nullopt;
    auto minutes = in.digits(2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    r.offset_seconds = (*sign == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
  }
  if (!in.at_end()) return std::nullopt;
  return r;
}

// A date, one blank and a time without zone, optionally with a fraction.
std::optional<DateTime> read_naive(std::string_view text) {
  Cursor in(text);
  DateTime r;
  // The offset stays 0, so epoch_seconds() treats such a time as UTC.
  if (!read_date_time(in, " ", LeapSecond::Refuse, r) || !in.at_end()) return std::nullopt;
  return r;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the previous year. Eras are 400-year blocks
  // of 146097 days, and the adjusted division rounds down for negative years too. For 1970-01-01,
  // y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it keeps the result at 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Turns the March-based month back: 0 to 9 become March to December, 10 and 11 become January
  // and February, which belong to the next calendar year.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::optional<DateTime> parse(std::string_view text, LeapSecond leap) {
  return read_rfc3339(text, leap);
}

std::optional<DateTime> parse_naive(std::string_view text) { return read_naive(text); }

std::int64_t epoch_seconds(const DateTime& value) {
  // The offset is subtracted because the fields are local time: 01:00 at +01:00 is 00:00 UTC. A
  // leap second 60 lands on the first second of the next minute, and the fraction is not part of
  // the result.
  return days_from_civil(value.year, value.month, value.day) * 86400 + value.hour * 3600 + value.minute * 60 +
         value.second - value.offset_seconds;
}

std::string format_utc(std::int64_t seconds) {
  // 0000-01-01T00:00:00 and 9999-12-31T23:59:59.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kLast = 253402300799;
  // Clamping keeps the year within four digits; times outside the range come out as its nearest
  // end.
  seconds = std::clamp(seconds, kFirst, kLast);
  // Rounds down so that the time of day is never negative: -1 gives day -1 and 86399 seconds,
  // which is 1969-12-31T23:59:59.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - days * 86400;
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, year, month, day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, month, day, in_day / 3600, in_day / 60 % 60,
                     in_day % 60);
}

}  // namespace vantorel::core::rfc3339
