/*
 * Pins down how normalize_kick_time turns service timestamps into UTC text, and how
 * livestream_started_at chooses which timestamp to report. Normalisation rows mostly pass through
 * expect_cases, which compares whole optional strings, so nullopt in a row means the input must be
 * refused. One test instead calls the function directly under several values of TZ, using
 * ScopedTimeZone to change and restore that process-wide setting. The last two tests cover the
 * selection step: a text already found wins, and otherwise the JSON is searched and its value
 * normalised.
 */
#include "services/kick_api/time.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kick_time_test {

namespace {

using vantorel::services::kick_api::livestream_started_at;
using vantorel::services::kick_api::normalize_kick_time;

struct Case {
  const char* input;
  std::optional<std::string> expected;
};

// Uses EXPECT, not ASSERT, so one bad row does not hide the rows after it. The input is printed
// because each failure reports this same source position.
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_kick_time(c.input), c.expected) << "input: \"" << c.input << '"';
  }
}

// A blank separator may stand without an offset and then means UTC, while T or t needs Z or a
// numeric offset. An offset is taken off the clock time: 21:30:05 at +03:00 becomes 18:30:05.
TEST(NormalizeKickTime, ServiceForms) {
  expect_cases({
      {"2024-05-01 18:30:05", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01 18:30:05.123456", "2024-05-01T18:30:05.123456+00:00"},
      {"2024-05-01T21:30:05+03:00", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01T18:30:05.000000Z", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01T18:30:05.5Z", "2024-05-01T18:30:05.500+00:00"},
      {"2024-05-01 18:30:05Z", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01t18:30:05z", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01T18:30:05+00:00", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01T18:30:05-00:00", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01T18:30:05", std::nullopt},
      {"2024-05-01t18:30:05", std::nullopt},
  });
}

// Subtracting the offset has to carry through the calendar. 01:30 minus 02:00 is 23:30 on the day
// before, and -23:59 adds, so 23:59:59 becomes 47:58:59, which is 23:58:59 the next day. Going
// back from 1 March lands on the 29th in 2024 but on the 28th in 2023. The 1970 row falls 60
// seconds before the epoch, so negative counts must work too.
TEST(NormalizeKickTime, OffsetsMoveTheInstantAcrossDaysMonthsAndYears) {
  expect_cases({
      {"2024-01-01T01:30:00+02:00", "2023-12-31T23:30:00+00:00"},
      {"2023-12-31T22:45:00-01:30", "2024-01-01T00:15:00+00:00"},
      {"2024-03-01T00:10:00+00:30", "2024-02-29T23:40:00+00:00"},
      {"2023-03-01T00:10:00+00:30", "2023-02-28T23:40:00+00:00"},
      {"2024-05-01T00:00:00+23:59", "2024-04-30T00:01:00+00:00"},
      {"2024-05-01T23:59:59-23:59", "2024-05-02T23:58:59+00:00"},
      {"1970-01-01T00:00:00+00:01", "1969-12-31T23:59:00+00:00"},
      {"2000-02-29T12:00:00.25+05:45", "2000-02-29T06:15:00.250+00:00"},
  });
}

// Input years have four digits, but an offset can push the result past either end. Such a year
// gets a sign, as in -0001 or +10000; 0000 and 9999 themselves stay unsigned.
TEST(NormalizeKickTime, YearsOutsideFourDigitsCarryASign) {
  expect_cases({
      {"0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00+00:00"},
      {"9999-12-31T23:30:00-01:00", "+10000-01-01T00:30:00+00:00"},
      {"0000-01-01 00:00:00", "0000-01-01T00:00:00+00:00"},
      {"9999-12-31 23:59:59", "9999-12-31T23:59:59+00:00"},
  });
}

// The fraction is printed with 0, 3, 6 or 9 digits, the fewest that lose nothing: .1234 becomes
// .123400, and .120000 becomes .120. In .0000000009 the 9 is the tenth digit, so what remains is
// zero and the fraction vanishes. A dot needs at least one digit after it.
TEST(NormalizeKickTime, FractionDigits) {
  expect_cases({
      {"2024-05-01T18:30:05.1Z", "2024-05-01T18:30:05.100+00:00"},
      {"2024-05-01T18:30:05.123Z", "2024-05-01T18:30:05.123+00:00"},
      {"2024-05-01T18:30:05.1234Z", "2024-05-01T18:30:05.123400+00:00"},
      {"2024-05-01T18:30:05.120000Z", "2024-05-01T18:30:05.120+00:00"},
      {"2024-05-01T18:30:05.000001Z", "2024-05-01T18:30:05.000001+00:00"},
      {"2024-05-01T18:30:05.0000001Z", "2024-05-01T18:30:05.000000100+00:00"},
      {"2024-05-01T18:30:05.123456789Z", "2024-05-01T18:30:05.123456789+00:00"},
      // Digits past the ninth are dropped, not rounded.
      {"2024-05-01T18:30:05.1234567899Z", "2024-05-01T18:30:05.123456789+00:00"},
      {"2024-05-01T18:30:05.0000000009Z", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01 18:30:05.999999999999", "2024-05-01T18:30:05.999999999+00:00"},
      {"2024-05-01 18:30:05.000", "2024-05-01T18:30:05+00:00"},
      {"2024-05-01 18:30:05.5", "2024-05-01T18:30:05.500+00:00"},
      {"2024-05-01T18:30:05.Z", std::nullopt},
      {"2024-05-01 18:30:05.", std::nullopt},
      {"2024-05-01T18:30:05,5Z", std::nullopt},
  });
}

// 1900 is divisible by 100 but not by 400, so it has no 29 February; 2000 has one, and its row
// shows that the check does not refuse too much. Second 60 is refused, so leap seconds are not
// accepted.
TEST(NormalizeKickTime, RejectsImpossibleFieldValues) {
  expect_cases({
      {"2024-02-30 12:00:00", std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"1900-02-29 12:00:00", std::nullopt},
      {"2000-02-29 12:00:00", "2000-02-29T12:00:00+00:00"},
      {"2024-04-31T12:00:00Z", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-00-01T12:00:00Z", std::nullopt},
      {"2024-05-00T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:00:60Z", std::nullopt},
      {"2024-05-01T12:00:00+24:00", std::nullopt},
      {"2024-05-01T12:00:00+05:60", std::nullopt},
  });
}

// Literals are split after some byte escapes because a hex escape takes in all hex digits that
// follow: without the split, \xa0 would swallow the 18 of the hour.
TEST(NormalizeKickTime, RejectsMalformedText) {
  expect_cases({
      {"", std::nullopt},
      {"2024-05-01T18:30:05Zjunk", std::nullopt},
      {"2024-05-01 18:30:05 ", "2024-05-01T18:30:05+00:00"},  // trimmed, not trailing junk
      {"2024-05-01 18:30:05x", std::nullopt},
      {"2024-05-01T18:30:05+03:00:00", std::nullopt},
      {"2024-05-01T18:30:05+0300", std::nullopt},
      {"2024-05-01T18:30:05+3:00", std::nullopt},
      {"2024-05-01T18:30:05 +03:00", std::nullopt},
      {"2024-5-01 18:30:05", std::nullopt},
      {"24-05-01 18:30:05", std::nullopt},
      {"2024-05-01 18:30", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024/05/01 18:30:05", std::nullopt},
      {"+2024-05-01 18:30:05", std::nullopt},
      {"2024-05-01  18:30:05", std::nullopt},   // two blanks
      {"2024-05-01\t18:30:05", std::nullopt},   // a tab is not the blank separator
      {"2024-05-01\t18:30:05Z", std::nullopt},
      {"2024-05-01\xc2\xa0" "18:30:05", std::nullopt},  // NO-BREAK SPACE inside
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-05-01 18:30:05", std::nullopt},  // Arabic-Indic digits
      {"1714588205", std::nullopt},
      {"Wed, 01 May 2024 18:30:05 GMT", std::nullopt},
  });
}

// The same NO-BREAK SPACE that is refused between date and time is removed at the ends. Text made
// only of white space trims down to nothing and is refused.
TEST(NormalizeKickTime, TrimsUnicodeWhiteSpaceAround) {
  expect_cases({
      {"  2024-05-01 18:30:05\t\n", "2024-05-01T18:30:05+00:00"},
      {"\xc2\xa0" "2024-05-01T21:30:05+03:00" "\xe3\x80\x80", "2024-05-01T18:30:05+00:00"},
      {"\xe2\x80\x83" "2024-05-01 18:30:05.5" "\xe2\x80\xa8", "2024-05-01T18:30:05.500+00:00"},
      {"   ", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80\t", std::nullopt},
  });
}

// Holds TZ at one value for a scope. The environment belongs to the whole process, so no other
// thread should be reading it meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was unset is removed again rather than set to empty text, because the two can
  // select different zones. tzset comes last so the C library picks up the restored value.
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the old zone a second time, possibly in the middle of another scope.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// In the POSIX notation UTC-14 lies 14 hours ahead of UTC, so reading 18:30:05 as local time there
// would give 04:30:05. In Istanbul it would give 15:30:05.
TEST(NormalizeKickTime, NaiveTimeIsUtcWhateverTheLocalZone) {
  for (const char* zone : {"Europe/Istanbul", "America/Los_Angeles", "UTC-14"}) {
    ScopedTimeZone tz(zone);
    EXPECT_EQ(normalize_kick_time("2024-05-01 18:30:05"), "2024-05-01T18:30:05+00:00") << zone;
    EXPECT_EQ(normalize_kick_time("2024-03-31 02:30:00"), "2024-03-31T02:30:00+00:00") << zone;
    EXPECT_EQ(normalize_kick_time("2024-05-01T21:30:05+03:00"), "2024-05-01T18:30:05+00:00") << zone;
  }
}

// The found text is passed through without normalising, blank separator and all. Even an empty
// string counts as found, since only nullopt starts the JSON search.
TEST(LivestreamStartedAt, FoundTextWinsUnchanged) {
  const auto value = nlohmann::json::parse(R"({"livestream":{"start_time":"2024-05-01 18:30:05"}})");
  EXPECT_EQ(livestream_started_at("2020-01-01 00:00:00", value), "2020-01-01 00:00:00");
  EXPECT_EQ(livestream_started_at("", value), "");
}

// created_at is consulted only when the start_time key is absent, not when its value is unusable.
// The livestream object must sit directly under a top-level object, so an array around it or a
// bare start_time gives nullopt.
TEST(LivestreamStartedAt, PicksAndNormalisesTheLivestreamTime) {
  struct JsonCase {
    const char* json;
    std::optional<std::string> expected;
  };
  const JsonCase cases[] = {
      {R"({"livestream":{"start_time":"2024-05-01 18:30:05"}})", "2024-05-01T18:30:05+00:00"},
      {R"({"livestream":{"start_time":"2024-05-01T21:30:05+03:00","created_at":"2000-01-01 00:00:00"}})",
       "2024-05-01T18:30:05+00:00"},
      {R"({"livestream":{"created_at":"2024-05-01 18:30:05.5"}})", "2024-05-01T18:30:05.500+00:00"},
      // A present start_time never falls back, whatever it holds.
      {R"({"livestream":{"start_time":null,"created_at":"2024-05-01 18:30:05"}})", std::nullopt},
      {R"({"livestream":{"start_time":17,"created_at":"2024-05-01 18:30:05"}})", std::nullopt},
      {R"({"livestream":{"start_time":"soon","created_at":"2024-05-01 18:30:05"}})", std::nullopt},
      {R"({"livestream":{"created_at":null}})", std::nullopt},
      {R"({"livestream":{"created_at":["2024-05-01 18:30:05"]}})", std::nullopt},
      {R"({"livestream":{}})", std::nullopt},
      {R"({"livestream":null})", std::nullopt},
      {R"({"livestream":"2024-05-01 18:30:05"})", std::nullopt},
      {R"({"start_time":"2024-05-01 18:30:05"})", std::nullopt},
      {R"([{"livestream":{"start_time":"2024-05-01 18:30:05"}}])", std::nullopt},
      {R"("2024-05-01 18:30:05")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(livestream_started_at(std::nullopt, nlohmann::json::parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace

}  // namespace kick_time_test
