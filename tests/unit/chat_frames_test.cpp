// The Pusher frames the chat sends, byte for byte, and the reading of every
// kind of incoming text frame.

#include "services/chat/pusher_frames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "services/chat/chat_task.hpp"

namespace chat_frames_test {

namespace {

namespace chat = vantorel::services::chat;
using Json = nlohmann::json;
using Kind = chat::FrameAction::Kind;
using std::chrono::milliseconds;

// The comparison is on whole strings, so one space, one extra member or a changed order fails the
// test. "auth" stands before "channel" and "data" before "event" because nlohmann::json keeps
// object members sorted by key; building the frames with ordered_json could change the bytes.
TEST(ChatFrames, SentFramesAreCompactWithSortedMembers) {
  EXPECT_EQ(chat::subscribe_frame(42), R"({"data":{"auth":"","channel":"chatrooms.42.v2"},"event":"pusher:subscribe"})");
  // The id must be written from the 64-bit integer itself. Passed through a double,
  // 9223372036854775807 would come out rounded to 9223372036854775808, and through an unsigned
  // type the -3 below would lose its sign.
  EXPECT_EQ(chat::subscribe_frame(std::numeric_limits<std::int64_t>::max()),
            R"({"data":{"auth":"","channel":"chatrooms.9223372036854775807.v2"},"event":"pusher:subscribe"})");
  EXPECT_EQ(chat::subscribe_frame(-3), R"({"data":{"auth":"","channel":"chatrooms.-3.v2"},"event":"pusher:subscribe"})");
  EXPECT_EQ(chat::unsubscribe_frame(7), R"({"data":{"channel":"chatrooms.7.v2"},"event":"pusher:unsubscribe"})");
  EXPECT_EQ(chat::pong_frame(), R"({"data":{},"event":"pusher:pong"})");
  EXPECT_EQ(chat::ping_frame(), R"({"data":{},"event":"pusher:ping"})");
  EXPECT_EQ(chat::room_channel_name(1), "chatrooms.1.v2");
}

// One row of the table below: the raw frame, the action it must give, and the chat data it must
// carry.
struct FrameCase {
  std::string text;
  Kind kind;
  std::optional<std::string> data;  // the parsed chat data, dumped; none when unusable
};

TEST(ChatFrames, IncomingTextFramesAreReadByTheirEvent) {
  // The chat data is JSON inside a JSON string, so it is parsed twice: once with the frame and
  // once by itself. That is why an object placed directly under "data" still gives ChatMessage but
  // carries no data, while the text "{}" gives an empty object. Any valid JSON value is accepted
  // in the text, also an array or a string, with blanks around it. The doubled backslashes are
  // JSON escapes: the event compared is App\Events\ChatMessageEvent.
  const std::vector<FrameCase> cases = {
      {R"({"event":"pusher:ping","data":{}})", Kind::SendPong, std::nullopt},
      {R"({"event":"pusher:ping"})", Kind::SendPong, std::nullopt},
      {R"({"data":"x","event":"pusher:ping","extra":[1]})", Kind::SendPong, std::nullopt},
      {R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":120}"})",
       Kind::SendSubscribe, std::nullopt},
      {R"({"event":"pusher:connection_established","data":"not json"})", Kind::SendSubscribe, std::nullopt},
      // chat events, with the data text parsed in turn
      {R"({"event":"App\\Events\\ChatMessageEvent","data":"{\"id\":\"m\",\"content\":\"hi\"}"})", Kind::ChatMessage,
       R"({"content":"hi","id":"m"})"},
      {R"({"event":"ChatMessageEvent","data":"{}"})", Kind::ChatMessage, "{}"},
      {R"({"event":"ChatMessageEvent","data":"[1,2]"})", Kind::ChatMessage, "[1,2]"},
      {R"({"event":"ChatMessageEvent","data":"\"text\""})", Kind::ChatMessage, R"("text")"},
      {R"({"event":"ChatMessageEvent","data":" {\"content\":\"a\"} "})", Kind::ChatMessage, R"({"content":"a"})"},
      {R"({"event":"App\\Events\\ChatMessageEvent","data":{"content":"hi"}})", Kind::ChatMessage, std::nullopt},
      {R"({"event":"ChatMessageEvent","data":"{\"content\":"})", Kind::ChatMessage, std::nullopt},
      {R"({"event":"ChatMessageEvent","data":""})", Kind::ChatMessage, std::nullopt},
      {R"({"event":"ChatMessageEvent","data":null})", Kind::ChatMessage, std::nullopt},
      {R"({"event":"ChatMessageEvent"})", Kind::ChatMessage, std::nullopt},
      // events are compared exactly
      {R"({"event":"Pusher:Ping"})", Kind::Ignore, std::nullopt},
      {R"({"event":"pusher:ping "})", Kind::Ignore, std::nullopt},
      {R"({"event":"chatMessageEvent","data":"{}"})", Kind::Ignore, std::nullopt},
      {R"({"event":"App\\Events\\ChatMessageEvent2","data":"{}"})", Kind::Ignore, std::nullopt},
      {R"({"event":"pusher:pong","data":"{}"})", Kind::Ignore, std::nullopt},
      {R"({"event":"pusher_internal:subscription_succeeded","data":"{}"})", Kind::Ignore, std::nullopt},
      {R"({"event":"pusher:error","data":{"code":4200}})", Kind::Ignore, std::nullopt},
      {R"({"event":"App\\Events\\MessageDeletedEvent","data":"{}"})", Kind::Ignore, std::nullopt},
      // no usable event
      {R"({"event":5})", Kind::Ignore, std::nullopt},
      {R"({"event":null})", Kind::Ignore, std::nullopt},
      {R"({"data":"{}"})", Kind::Ignore, std::nullopt},
      {R"({})", Kind::Ignore, std::nullopt},
      {R"(["pusher:ping"])", Kind::Ignore, std::nullopt},
      {R"("pusher:ping")", Kind::Ignore, std::nullopt},
      // not JSON
      {"", Kind::Ignore, std::nullopt},
      {"pusher:ping", Kind::Ignore, std::nullopt},
      {R"({"event":"pusher:ping"} x)", Kind::Ignore, std::nullopt},
      {R"({"event":"pusher:ping")", Kind::Ignore, std::nullopt},
      {std::string(R"({"event":"pusher:ping","data":")") + "\xff\xfe" + R"("})", Kind::Ignore, std::nullopt},
  };
  for (const FrameCase& c : cases) {
    const chat::FrameAction action = chat::read_frame(c.text);
    EXPECT_EQ(action.kind, c.kind) << c.text;
    // Both directions are checked, so data appearing where none is expected fails as well.
    if (c.data) {
      // ASSERT leaves the test here, because the next line dereferences the optional. The
      // remaining rows are then not run, unlike after a failed EXPECT.
      ASSERT_TRUE(action.data.has_value()) << c.text;
      // The dump has its members sorted, so the row with "id" first in the input expects "content"
      // first.
      EXPECT_EQ(action.data->dump(), *c.data) << c.text;
    } else {
      EXPECT_FALSE(action.data.has_value()) << c.text;
    }
  }
}

TEST(ChatFrames, DeepNestingIsReadWithoutTrouble) {
  // A parser that recursed once per bracket could run out of stack at 100000 levels. The text is
  // valid JSON, but its outermost value is an array without an event, hence Ignore.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(chat::read_frame(deep).kind, Kind::Ignore);
  // Here the nesting sits in the data text, so it is the second parse that has to cope with it.
  // Brackets need no escaping inside a JSON string, so plain concatenation gives a valid frame.
  const std::string data = R"({"event":"ChatMessageEvent","data":")" + std::string(50000, '[') +
                           std::string(50000, ']') + R"("})";
  const chat::FrameAction action = chat::read_frame(data);
  EXPECT_EQ(action.kind, Kind::ChatMessage);
  // Only the presence of the data is checked. Dumping it would make nlohmann::json recurse through
  // all 50000 levels.
  EXPECT_TRUE(action.data.has_value());
}

TEST(ChatReconnectDelay, DoublesFromTheBaseUpToTheCap) {
  const chat::ChatTimings program;
  // Attempts count from 1. The fifth delay would be 2000 * 16 = 32000 ms and is cut to 30000. The
  // largest attempt number checks for overflow: doubling that often fits no integer type, so the
  // result has to come from the cap.
  const std::vector<std::pair<std::uint32_t, milliseconds>> expected = {
      {1, milliseconds(2000)},  {2, milliseconds(4000)},  {3, milliseconds(8000)},
      {4, milliseconds(16000)}, {5, milliseconds(30000)}, {6, milliseconds(30000)},
      {40, milliseconds(30000)}, {std::numeric_limits<std::uint32_t>::max(), milliseconds(30000)},
  };
  for (const auto& [attempts, delay] : expected) {
    EXPECT_EQ(chat::reconnect_delay(attempts, program), delay) << attempts;
  }
  // Base and cap are both a thousandth of the defaults, so the steps keep their shape: 2, 4, 8,
  // 16, then 30 instead of 32. The connection task tests run with these same two values.
  chat::ChatTimings scaled;
  scaled.backoff_base = milliseconds(2);
  scaled.backoff_cap = milliseconds(30);
  std::vector<milliseconds> waits;
  for (std::uint32_t a = 1; a <= 7; ++a) waits.push_back(chat::reconnect_delay(a, scaled));
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(8), milliseconds(16),
                                              milliseconds(30), milliseconds(30), milliseconds(30)}));
}

// The defaults are repeated here as literals, so changing one in the header must be a deliberate
// change in both places.
TEST(ChatEndpoint, DefaultsAreTheProgramsPusherEndpoint) {
  const chat::PusherEndpoint endpoint;
  EXPECT_EQ(endpoint.scheme, "wss");
  EXPECT_EQ(endpoint.host, "ws-us2.pusher.com");
  EXPECT_EQ(endpoint.port, 443);
  EXPECT_EQ(endpoint.target, "/app/32cbd69e4b950bf97679?protocol=7&client=js&version=8.4.0&flash=false");
  EXPECT_FALSE(endpoint.ca_pem.has_value());
  // The silence limit leaves room for two own pings, at 30 and 60 seconds, before a quiet
  // connection is given up at 75 seconds. Changing one of these values should keep that relation.
  const chat::ChatTimings timings;
  EXPECT_EQ(timings.ping_period, milliseconds(30000));
  EXPECT_EQ(timings.connect_limit, milliseconds(30000));
  EXPECT_EQ(timings.silence_limit, milliseconds(75000));
}

}  // namespace

}  // namespace chat_frames_test
