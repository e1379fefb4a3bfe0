// Chat messages built from Pusher event data: defaults for every missing or
// mistyped member, the badge list, integer ranges, ids and local times.

#include "services/chat/chat_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace chat_message_test {

namespace {

namespace chat = vantorel::services::chat;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using vantorel::core::FakeClock;
using vantorel::test::ScopedTimeZone;

// 2024-03-10 16:09:07.250 UTC
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::milliseconds(1710086947250));
// The same instant as kInstant, written as the text an event without a usable id gets. The two
// must be changed together.
constexpr const char* kInstantMillis = "1710086947250";

// Slug and room are fixed here, so tests can tell values taken from the arguments from those found
// in the data. Malformed JSON makes Json::parse throw, which fails the calling test.
chat::ChatMessage build(const char* data_text, FakeClock& clock) {
  return chat::build_chat_message(Json::parse(data_text), "Foo", 42, clock);
}

TEST(ChatMessageBuild, OnlyContentGivesEveryDefault) {
  // The timestamp is local time, so the zone is pinned; otherwise "16:09" would depend on the
  // machine running the test.
  ScopedTimeZone tz("UTC0");
  FakeClock clock(kInstant);
  const chat::ChatMessage m = build(R"({"content":"merhaba"})", clock);
  // Comparing the dumped text checks the key order along with the values. The content appears
  // twice, as message and as raw_message.
  EXPECT_EQ(chat::chat_message_json(m).dump(),
            std::string(R"({"id":")") + kInstantMillis +
                R"(","username":"?","color_hex":"#60E0B1","message":"merhaba","raw_message":"merhaba",)"
                R"("timestamp":"16:09","badges":[],"user_id":null,"chatroom_id":42,"channel_slug":"Foo"})");
}

TEST(ChatMessageBuild, FullEventKeepsItsValuesAndKeyOrder) {
  ScopedTimeZone tz("UTC0");
  FakeClock clock(kInstant);
  // The event brings a chatroom_id of 999 and a sender slug, yet the result has 42 and "Foo" from
  // the arguments. The first badge has no "active" and becomes true, the second has no "count" and
  // becomes null. The emote marker stays in the message as it came.
  const chat::ChatMessage m = build(R"({
      "id":"0b7f-aa", "chatroom_id":999, "content":"selam [emote:1:K]", "type":"message",
      "sender":{"id":123456,"username":"ayse","slug":"ayse",
                "identity":{"color":"#FF00AA","badges":[{"type":"subscriber","text":"Abone","count":3},
                                                       {"type":"vip","text":"VIP","active":false}]}}})",
                                    clock);
  EXPECT_EQ(chat::chat_message_json(m).dump(),
            R"({"id":"0b7f-aa","username":"ayse","color_hex":"#FF00AA","message":"selam [emote:1:K]",)"
            R"("raw_message":"selam [emote:1:K]","timestamp":"16:09","badges":[)"
            R"({"type":"subscriber","text":"Abone","count":3,"active":true},)"
            R"({"type":"vip","text":"VIP","count":null,"active":false}],)"
            R"("user_id":123456,"chatroom_id":42,"channel_slug":"Foo"})");
}

// One event and the fields expected from it. The message is compared with both message and
// raw_message, and user_id is a JSON value so that a row can expect either null or an integer.
struct FieldCase {
  const char* data;
  std::string id;
  std::string username;
  std::string color;
  std::string message;
  Ordered user_id;
};

TEST(ChatMessageBuild, MissingOrMistypedMembersFallBack) {
  ScopedTimeZone tz("UTC0");
  // Each member falls back by itself, so a bad colour does not cost the username. An empty text
  // counts as a value and is kept; only a missing or mistyped member gets the default. The colour
  // is read from the identity alone: "#000000" directly under the sender is not used. For user
  // ids, 9223372036854775808 is one past the signed range, and 1e3 is parsed as a floating point
  // number, so both give null although they are whole numbers.
  const std::vector<FieldCase> cases = {
      // ids: only a text is used, also an empty one
      {R"({"id":"abc","content":"x"})", "abc", "?", "#60E0B1", "x", nullptr},
      {R"({"id":"","content":"x"})", "", "?", "#60E0B1", "x", nullptr},
      {R"({"id":12345,"content":"x"})", kInstantMillis, "?", "#60E0B1", "x", nullptr},
      {R"({"id":null})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      // content
      {R"({})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"content":5})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"content":""})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      // data that is no object at all
      {R"([1,2])", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"("text")", kInstantMillis, "?", "#60E0B1", "", nullptr},
      // sender present but not an object
      {R"({"sender":"ayse"})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"sender":null})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      // empty texts stay empty; other types give the defaults
      {R"({"sender":{"username":"","identity":{"color":""}}})", kInstantMillis, "", "", "", nullptr},
      {R"({"sender":{"username":7,"identity":{"color":7}}})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"sender":{"username":"u","identity":"red","color":"#000000"}})", kInstantMillis, "u", "#60E0B1", "",
       nullptr},
      {R"({"sender":{"identity":{"color":"not-a-colour"}}})", kInstantMillis, "?", "not-a-colour", "", nullptr},
      // user ids: integers within signed 64 bits only
      {R"({"sender":{"id":0}})", kInstantMillis, "?", "#60E0B1", "", 0},
      {R"({"sender":{"id":-7}})", kInstantMillis, "?", "#60E0B1", "", -7},
      {R"({"sender":{"id":9223372036854775807}})", kInstantMillis, "?", "#60E0B1", "", INT64_MAX},
      {R"({"sender":{"id":-9223372036854775808}})", kInstantMillis, "?", "#60E0B1", "", INT64_MIN},
      {R"({"sender":{"id":9223372036854775808}})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"sender":{"id":18446744073709551616}})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"sender":{"id":2.5}})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"sender":{"id":1e3}})", kInstantMillis, "?", "#60E0B1", "", nullptr},
      {R"({"sender":{"id":"42"}})", kInstantMillis, "?", "#60E0B1", "", nullptr},
  };
  for (const FieldCase& c : cases) {
    FakeClock clock(kInstant);
    const chat::ChatMessage m = build(c.data, clock);
    const Ordered out = chat::chat_message_json(m);
    EXPECT_EQ(m.id, c.id) << c.data;
    EXPECT_EQ(m.username, c.username) << c.data;
    EXPECT_EQ(m.color_hex, c.color) << c.data;
    EXPECT_EQ(m.message, c.message) << c.data;
    EXPECT_EQ(m.raw_message, c.message) << c.data;
    // Read from the JSON form, where a missing user id shows as null.
    EXPECT_EQ(out["user_id"], c.user_id) << c.data;
    EXPECT_EQ(m.chatroom_id, 42) << c.data;
    EXPECT_EQ(m.channel_slug, "Foo") << c.data;
  }
}

TEST(ChatMessageBuild, TimestampIsLocalHoursAndMinutes) {
  // A POSIX zone string, an instant, and the local hours and minutes expected for it.
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point when;
    const char* expected;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Midnight UTC as a fixed day, so that the rows can be written as plain offsets from it.
  const auto midnight_utc = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2024) /
                                                                                      std::chrono::March / 10));
  // POSIX zone strings count westwards, so "TRT-3" is three hours ahead of UTC and "EST5" five
  // hours behind. Thus 16:09 UTC gives 19:09, 21:00 UTC wraps to 00:00 of the next day, and 03:30
  // UTC gives 22:30 of the day before. Seconds are cut off, not rounded: 04:05:59 gives 07:05.
  const std::vector<Case> cases = {
      {"TRT-3", midnight_utc + hours(16) + minutes(9), "19:09"},
      {"TRT-3", midnight_utc + hours(4) + minutes(5) + seconds(59), "07:05"},
      {"UTC0", midnight_utc + hours(23) + minutes(59) + seconds(59), "23:59"},
      {"TRT-3", midnight_utc + hours(21), "00:00"},
      {"EST5", midnight_utc + hours(3) + minutes(30), "22:30"},
  };
  for (const Case& c : cases) {
    // The zone has to be in place before either call formats the time, and it is set anew for each
    // row.
    ScopedTimeZone tz(c.tz);
    FakeClock clock(c.when);
    // The empty object is enough, since the timestamp comes from the clock and not from the data.
    // This path and the direct call below must agree.
    EXPECT_EQ(chat::build_chat_message(Json::object(), "c", 1, clock).timestamp, c.expected) << c.tz;
    EXPECT_EQ(chat::format_local_time(c.when), c.expected) << c.tz;
  }
}

TEST(ChatMessageBuild, IdIsTheClockInMillisecondsWhenMissing) {
  // A null pointer stands for a missing id. The epoch itself gives "0", which shows that the
  // number is a plain count of milliseconds without padding.
  EXPECT_EQ(chat::message_id_or_now(nullptr, std::chrono::system_clock::time_point{}), "0");
  EXPECT_EQ(chat::message_id_or_now(nullptr, kInstant), kInstantMillis);
  const std::string given = "m-1";
  EXPECT_EQ(chat::message_id_or_now(&given, kInstant), "m-1");

  FakeClock clock(kInstant);
  const auto first = build(R"({"content":"a"})", clock);
  // The clock is read anew for every message: 1710086947250 + 1500 = 1710086948750. The first
  // message keeps the id it was built with.
  clock.advance(std::chrono::milliseconds(1500));
  const auto second = build(R"({"content":"b"})", clock);
  EXPECT_EQ(first.id, kInstantMillis);
  EXPECT_EQ(second.id, "1710086948750");
}

// The JSON here is the sender object alone, not a whole event, because parse_badges starts at the
// sender.
struct BadgeCase {
  const char* sender;
  const char* expected;  // the badges as JSON
};

TEST(ChatBadges, ListIsChosenAndElementsAreReadWithDefaults) {
  // The list under identity wins whenever it is an array, even an empty one; only when it is
  // missing or of another type is the sender's own list read. So an empty identity list gives "[]"
  // although the sender has a badge "b". An element needs a text as its type, which may be empty.
  // Only a real boolean false makes a badge inactive: "false" and 0 leave it true. A count that is
  // no signed 64-bit integer becomes null.
  const std::vector<BadgeCase> cases = {
      // which list
      {R"({"identity":{"badges":[{"type":"a"}]},"badges":[{"type":"b"}]})",
       R"([{"type":"a","text":"","count":null,"active":true}])"},
      {R"({"identity":{"badges":null},"badges":[{"type":"b"}]})",
       R"([{"type":"b","text":"","count":null,"active":true}])"},
      {R"({"identity":{"badges":{"type":"x"}},"badges":[{"type":"b"}]})",
       R"([{"type":"b","text":"","count":null,"active":true}])"},
      {R"({"identity":{},"badges":[{"type":"b"}]})", R"([{"type":"b","text":"","count":null,"active":true}])"},
      {R"({"identity":"x","badges":[{"type":"b"}]})", R"([{"type":"b","text":"","count":null,"active":true}])"},
      {R"({"badges":[{"type":"b"}]})", R"([{"type":"b","text":"","count":null,"active":true}])"},
      {R"({"identity":{"badges":[]},"badges":[{"type":"b"}]})", "[]"},
      {R"({"badges":"x"})", "[]"},
      {R"({})", "[]"},
      {R"([{"type":"a"}])", "[]"},
      {R"("x")", "[]"},
      // unusable elements are left out, the others keep their order
      {R"({"badges":[{"type":"one"},{"text":"no type"},{"type":5},"str",null,[{"type":"x"}],{"type":"two"}]})",
       R"([{"type":"one","text":"","count":null,"active":true},{"type":"two","text":"","count":null,"active":true}])"},
      // count
      {R"({"badges":[{"type":"c","count":3}]})", R"([{"type":"c","text":"","count":3,"active":true}])"},
      {R"({"badges":[{"type":"c","count":-1}]})", R"([{"type":"c","text":"","count":-1,"active":true}])"},
      {R"({"badges":[{"type":"c","count":2.5}]})", R"([{"type":"c","text":"","count":null,"active":true}])"},
      {R"({"badges":[{"type":"c","count":"3"}]})", R"([{"type":"c","text":"","count":null,"active":true}])"},
      {R"({"badges":[{"type":"c","count":9223372036854775808}]})",
       R"([{"type":"c","text":"","count":null,"active":true}])"},
      // active and text
      {R"({"badges":[{"type":"c","active":false}]})", R"([{"type":"c","text":"","count":null,"active":false}])"},
      {R"({"badges":[{"type":"c","active":"false"}]})", R"([{"type":"c","text":"","count":null,"active":true}])"},
      {R"({"badges":[{"type":"c","active":0}]})", R"([{"type":"c","text":"","count":null,"active":true}])"},
      {R"({"badges":[{"type":"c","text":7}]})", R"([{"type":"c","text":"","count":null,"active":true}])"},
      {R"({"badges":[{"type":"","text":"t"}]})", R"([{"type":"","text":"t","count":null,"active":true}])"},
  };
  for (const BadgeCase& c : cases) {
    const Json sender = Json::parse(c.sender);
    // Only the badges of this message matter. Going through chat_message_json lets the rows state
    // the defaults as the page receives them.
    chat::ChatMessage m;
    m.badges = chat::parse_badges(&sender);
    EXPECT_EQ(chat::chat_message_json(m)["badges"].dump(), c.expected) << c.sender;
  }
  // No sender at all is a valid input and gives an empty list.
  EXPECT_TRUE(chat::parse_badges(nullptr).empty());
}

TEST(ChatMessageEmit, SendsOneChatMessageEventAndIgnoresFailures) {
  ScopedTimeZone tz("UTC0");
  FakeClock clock(kInstant);
  vantorel::test::RecordingEventSink shell;
  const chat::ChatMessage m = build(R"({"id":"1","content":"hi"})", clock);
  EXPECT_TRUE(chat::emit_chat_message(&shell, m).has_value());
  const auto events = shell.events();
  // Must hold before events[0] is read below, and it also rules out a second event for the same
  // message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "chat-message");
  EXPECT_EQ(events[0].payload, chat::chat_message_json(m));

  // From here on the sink refuses events. The failure comes back in the result instead of being
  // thrown.
  shell.fail_emits = true;
  EXPECT_FALSE(chat::emit_chat_message(&shell, m).has_value());
  // Having no sink counts as success, so a caller needs no null check of its own.
  EXPECT_TRUE(chat::emit_chat_message(nullptr, m).has_value());
}

}  // namespace

}  // namespace chat_message_test
