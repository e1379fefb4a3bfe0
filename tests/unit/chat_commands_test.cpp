// The chat commands with the chat service pointed at the Pusher fixture and
// the channel lookup at the fake Kick web API: name normalisation, room
// lookup, stop and switch, status, and serialised connects.

#include "commands/chat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "services/chat/chat_service.hpp"
#include "services/chat/pusher_frames.hpp"
#include "services/kick_api/channel_names.hpp"
#include "services/kick_api/client.hpp"
#include "support/fake_kick_api.hpp"
#include "support/pusher_server.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace chat_commands_test {

namespace {

namespace asio = boost::asio;
namespace chat = vantorel::services::chat;
namespace commands = vantorel::commands::chat;
namespace kick = vantorel::services::kick_api;
using Json = nlohmann::ordered_json;
using vantorel::core::AsyncRuntime;
using vantorel::core::FakeClock;
using vantorel::core::Result;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::PusherServer;
using vantorel::test::RecordedRequest;
using vantorel::test::RecordingEventSink;

// The connection name is derived from the lookup name, not from the raw input, so a row describes
// two steps in sequence.
struct NameCase {
  const char* input;
  const char* lookup;
  const char* connection;
};

TEST(ChatChannelName, LookupAndConnectionNamesFollowTheirOwnRules) {
  const std::vector<NameCase> cases = {
      {"Foo", "Foo", "Foo"},
      {"  @@Foo/ ", "Foo", "Foo"},
      {"https://kick.com/Foo/", "Foo", "Foo"},
      {"http://kick.com/foo", "foo", "foo"},
      {"kick.com/kick.com/foo", "foo", "foo"},
      {"https://kick.com/https://kick.com/foo//", "foo", "foo"},
      {"https://kick.com/http://kick.com/kick.com/foo", "foo", "foo"},
      // an earlier kind after a later one stays
      {"kick.com/https://kick.com/foo", "https://kick.com/foo", "https://kick.com/foo"},
      {"http://kick.com/https://kick.com/foo", "https://kick.com/foo", "https://kick.com/foo"},
      // an at sign or blank after a removed prefix goes only in the second step
      {"https://kick.com/@Foo", "@Foo", "Foo"},
      {"kick.com/ @Foo", " @Foo", "Foo"},
      {"@https://kick.com/Foo", "Foo", "Foo"},
      // nothing else changes
      {"https://www.kick.com/foo", "https://www.kick.com/foo", "https://www.kick.com/foo"},
      {"HTTPS://KICK.COM/Foo", "HTTPS://KICK.COM/Foo", "HTTPS://KICK.COM/Foo"},
      {"Foo Bar", "Foo Bar", "Foo Bar"},
      {"foo@bar", "foo@bar", "foo@bar"},
      {"\xc2\xa0\xe3\x80\x80" "Foo\xe2\x80\x83", "Foo", "Foo"},  // NBSP, ideographic space, em space
      // empty results
      {"", "", ""},
      {" \t\n", "", ""},
      {"@@@", "", ""},
      {"///", "", ""},
      {"@https://kick.com/", "", ""},
      {"kick.com/", "", ""},
  };
  for (const NameCase& c : cases) {
    const std::string lookup = kick::chat_lookup_name(c.input);
    EXPECT_EQ(lookup, c.lookup) << c.input;
    EXPECT_EQ(kick::chat_connection_name(lookup), c.connection) << c.input;
  }
}

// "Geçersiz işlem veya parametre: Kanal adı belirtilmedi"
constexpr const char* kNoName = "Ge\xc3\xa7" "ersiz i\xc5\x9flem veya parametre: Kanal ad\xc4\xb1 belirtilmedi";

// Wires a whole application state to local fakes, so the commands run as they would in the
// application while the test watches three ends: events at the shell, requests at the web API and
// frames at the Pusher server.
class ChatCommandsTest : public ::testing::Test {
 protected:
  ChatCommandsTest() {
    // The slug alone selects the answer, so a test picks a scenario through the channel name it
    // connects to. A name without a special meaning gets room 77.
    api.answer_others([](const RecordedRequest& request) {
      const std::string prefix = "/api/v2/channels/";
      const std::string path = request.path();
      // This also covers the v1 path. "missing" is therefore absent on both paths, which a
      // not-found error requires.
      if (!path.starts_with(prefix)) return FakeAnswer::json(R"({"message":"Not Found"})", 404);
      const std::string slug = path.substr(prefix.size());
      if (slug == "missing") return FakeAnswer::json(R"({"message":"Not Found"})", 404);
      // Here the channel exists but its chatroom is null, and for "emptyroom" below it is an
      // object without an id. Both lookups succeed and still yield no room, which is a different
      // error from a missing channel.
      if (slug == "noroom") return FakeAnswer::json(R"({"id":3,"slug":"noroom","chatroom":null})");
      if (slug == "emptyroom") return FakeAnswer::json(R"({"id":4,"slug":"emptyroom","chatroom":{}})");
      if (slug == "slow") {
        FakeAnswer slow = FakeAnswer::json(R"({"id":5,"slug":"slow","chatroom":{"id":55}})");
        // Real time, not the fake clock: it keeps the lookup open long enough for a second connect
        // to be called meanwhile.
        slow.delay = std::chrono::milliseconds(300);
        return slow;
      }
      return FakeAnswer::json(fmt::format(R"({{"id":1,"slug":"{}","chatroom":{{"id":77}}}})", slug));
    });
    auto client = std::make_shared<kick::KickApiClient>();
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    client->client = std::move(*http);
    client->env = api.shared_environment();
    client->clock = &clock;

    auto settings = std::make_shared<chat::ChatSettings>();
    settings->endpoint = server.endpoint();
    settings->clock = &clock;
    // Completes at once, so a dropped connection is reopened without a real pause.
    settings->reconnect_sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    auto service = std::make_shared<chat::ChatService>();
    // The service holds raw addresses of the shell and the clock, both fixture members, so no chat
    // task may outlive the fixture.
    service->app_handle = &shell;
    service->settings = std::move(settings);

    state->kick_api = std::move(client);
    state->chat = std::move(service);
  }
  // The order matters: disconnecting is itself a coroutine and needs a running runtime, or the
  // wait for its future would not end. Once the chat task is stopped, the runtime can be shut down
  // before the members it refers to are destroyed.
  ~ChatCommandsTest() override {
    disconnect();
    runtime.stop();
  }

  // Blocks the calling thread until the coroutine is done, so it belongs on the test thread; on a
  // runtime thread it would tie up a worker the task may need. An exception leaving the coroutine
  // is thrown again by get().
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
  // Leaving out the id makes the command look the room up by name; a positive id skips the lookup.
  Result<Json> connect(std::string name, std::optional<std::int64_t> id = std::nullopt) {
    return run(commands::connect_chat(state, std::move(name), id));
  }
  // Success is JSON null, and so is the fallback Json(), so the EXPECT_TRUE is what makes a
  // failure visible.
  Json disconnect() {
    auto result = run(commands::disconnect_chat(state));
    EXPECT_TRUE(result.has_value());
    return result ? *result : Json();
  }
  // Null stands for no chosen chat; otherwise the value is an array of connection name and room
  // id, such as ["Foo", 42].
  Json status() {
    auto result = run(commands::get_chat_status(state));
    EXPECT_TRUE(result.has_value());
    return result ? *result : Json();
  }

  // Events in the order they were emitted. A stop adds false and an opened socket adds true, so
  // one connect reads false, true.
  std::vector<bool> states() const {
    std::vector<bool> out;
    for (const auto& e : shell.events_named("chat-connection-state")) out.push_back(e.payload.get<bool>());
    return out;
  }
  // n counts from the start of the test, not from the last call: one connect brings 2 events, a
  // switch afterwards 4. Events come from the chat task, possibly after connect has returned, so
  // tests wait here before comparing the whole list.
  bool wait_states(std::size_t n) const {
    return PusherServer::wait_until([&] { return shell.events_named("chat-connection-state").size() >= n; });
  }
  // Connections are numbered from 0 in the order they open. The first frame a client sends is its
  // subscription, so any received frame will do as the sign.
  bool wait_subscribed(std::size_t connection) const {
    return PusherServer::wait_until([&] { return !server.received(connection).empty(); });
  }
  // Counts the v2 path of foo alone, so it is of use just for names that reduce to that slug.
  std::size_t lookups() const { return api.count("/api/v2/channels/foo"); }

  vantorel::test::ScopedTimeZone tz{"UTC0"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1710086947250))};
  RecordingEventSink shell;
  FakeKickApi api;
  PusherServer server;
  std::shared_ptr<vantorel::app::AppState> state = std::make_shared<vantorel::app::AppState>();
  // Declared last and so destroyed first, before the state, the servers and the sink its tasks
  // work with.
  AsyncRuntime runtime{2, 2};
};

TEST_F(ChatCommandsTest, StatusIsNullBeforeAnyConnectAndDisconnectAloneStillEmitsFalse) {
  EXPECT_EQ(status(), Json(nullptr));
  EXPECT_EQ(disconnect(), Json(nullptr));
  EXPECT_EQ(states(), std::vector<bool>{false});
  EXPECT_EQ(status(), Json(nullptr));
}

// "  @@Foo/ " becomes Foo with its case kept. The same name then shows up in the status and in
// each message's channel_slug.
TEST_F(ChatCommandsTest, AGivenRoomIsUsedWithoutLookupAndTheBareNameReachesMessages) {
  const auto room = connect("  @@Foo/ ", 42);
  ASSERT_TRUE(room.has_value()) << room.error().display_text();
  EXPECT_EQ(*room, Json(42));
  EXPECT_EQ(api.requests().size(), 0u);
  EXPECT_EQ(status(), Json::array({"Foo", 42}));

  ASSERT_TRUE(wait_subscribed(0));
  EXPECT_EQ(server.received(0)[0], chat::subscribe_frame(42));
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (std::vector<bool>{false, true}));  // the connect's own stop, then the open socket

  server.send_text(0, vantorel::test::pusher_chat_event(R"({"content":"selam"})"));
  ASSERT_TRUE(PusherServer::wait_until([&] { return !shell.events_named("chat-message").empty(); }));
  const Json message = shell.events_named("chat-message")[0].payload;
  EXPECT_EQ(message["channel_slug"], "Foo");
  EXPECT_EQ(message["chatroom_id"], 42);
  EXPECT_EQ(message["message"], "selam");
}

// Zero and negative ids are treated like a missing one. The name has to serve twice: the web API
// is asked for foo, the status shows Foo.
TEST_F(ChatCommandsTest, NoPositiveRoomMeansALookupByTheFirstName) {
  for (const std::optional<std::int64_t> given :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0), std::optional<std::int64_t>(-5)}) {
    const std::size_t before = lookups();
    const auto room = connect("https://kick.com/@Foo", given);
    ASSERT_TRUE(room.has_value()) << room.error().display_text();
    EXPECT_EQ(*room, Json(77));
    EXPECT_EQ(lookups(), before + 1);  // the lookup lower-cases and strips the at sign itself
    EXPECT_EQ(status(), Json::array({"Foo", 77}));
    // Ten seconds exceed the 2.5 s an answer stays fresh. Without this step the next round would
    // be served from the cache and the expected before + 1 would not be reached.
    clock.advance(std::chrono::seconds(10));  // past the lookup cache
  }
}

// A connect settles name and room before it stops the running chat. Each row fails in that first
// part, so chat 5 has to go on untouched.
TEST_F(ChatCommandsTest, FailuresBeforeTheStopLeaveTheRunningChatAlone) {
  ASSERT_TRUE(connect("Foo", 5).has_value());
  ASSERT_TRUE(wait_states(2));
  ASSERT_TRUE(wait_subscribed(0));

  struct Case {
    const char* name;
    std::string error;
  };
  // "@kick.com/" loses its at sign, then its prefix, and nothing is left. The last row shows that
  // the message quotes the cleaned name, emptyroom, and not the input.
  const std::vector<Case> cases = {
      {"   ", kNoName},
      {"@@", kNoName},
      {"//", kNoName},
      {"@kick.com/", kNoName},
      {"missing", ""},  // the lookup's own error, passed through
      {"noroom", "Bilinmeyen sistem hatas\xc4\xb1: 'noroom' kanal\xc4\xb1na ait sohbet odas\xc4\xb1 ID'si bulunamad\xc4\xb1"},
      {"kick.com/emptyroom/",
       "Bilinmeyen sistem hatas\xc4\xb1: 'emptyroom' kanal\xc4\xb1na ait sohbet odas\xc4\xb1 ID'si bulunamad\xc4\xb1"},
  };
  for (const Case& c : cases) {
    const auto result = connect(c.name);
    ASSERT_FALSE(result.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(result.error().kind(), vantorel::core::AppError::Kind::ChannelNotFound) << c.name;
    } else {
      EXPECT_EQ(result.error().display_text(), c.error) << c.name;
    }
  }
  // A stop would have added another false here, even if the chat had been reopened afterwards.
  EXPECT_EQ(states(), (std::vector<bool>{false, true}));
  EXPECT_EQ(status(), Json::array({"Foo", 5}));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_FALSE(server.ended(0));
}

// Each connect begins with its own stop, so two of them give false, true, false, true. A true
// before the third event's false would mean that both tasks were live together.
TEST_F(ChatCommandsTest, SwitchingChannelsStopsTheOldTaskBeforeTheNewOneOpens) {
  ASSERT_TRUE(connect("alpha", 1).has_value());
  ASSERT_TRUE(wait_subscribed(0));
  ASSERT_TRUE(wait_states(2));

  ASSERT_TRUE(connect("beta", 2).has_value());
  EXPECT_EQ(status(), Json::array({"beta", 2}));
  ASSERT_TRUE(wait_subscribed(1));
  EXPECT_EQ(server.received(1)[0], chat::subscribe_frame(2));
  ASSERT_TRUE(wait_states(4));
  EXPECT_EQ(states(), (std::vector<bool>{false, true, false, true}));

  // The old connection is gone; whatever it would still deliver reaches no one.
  ASSERT_TRUE(PusherServer::wait_until([&] { return server.ended(0); }));
  // Sent ahead of the new message on purpose: if the old task were still listening, "old" would
  // also turn up and break the count of one below.
  server.send_text(0, vantorel::test::pusher_chat_event(R"({"content":"old"})"));
  server.send_text(1, vantorel::test::pusher_chat_event(R"({"content":"new"})"));
  ASSERT_TRUE(PusherServer::wait_until([&] { return !shell.events_named("chat-message").empty(); }));
  const auto messages = shell.events_named("chat-message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].payload["channel_slug"], "beta");
  EXPECT_EQ(messages[0].payload["chatroom_id"], 2);

  EXPECT_EQ(disconnect(), Json(nullptr));
  EXPECT_EQ(status(), Json(nullptr));
  // The server notices the closed socket on its own time, so this is polled instead of checked
  // right after the command.
  ASSERT_TRUE(PusherServer::wait_until([&] { return server.ended(1); }));
  EXPECT_EQ(states().back(), false);
}

// Status reflects the chosen channel and not the state of the socket, so a dropped connection
// leaves it in place. The middle false comes from the drop and the last true from connection 1.
TEST_F(ChatCommandsTest, StatusStaysWhileTheTaskWaitsToReconnect) {
  ASSERT_TRUE(connect("Foo", 8).has_value());
  ASSERT_TRUE(wait_subscribed(0));
  server.close(0);
  ASSERT_TRUE(wait_subscribed(1));
  EXPECT_EQ(status(), Json::array({"Foo", 8}));
  EXPECT_EQ(states(), (std::vector<bool>{false, true, false, true}));
}

TEST_F(ChatCommandsTest, ConnectsTakeEffectInTheOrderTheyWereCalled) {
  // The first connect is still looking its room up when the second, which
  // needs no lookup, is called: the second still comes second.
  auto first = asio::co_spawn(runtime.executor(), commands::connect_chat(state, "slow", std::nullopt), asio::use_future);
  // Seeing the request at the fake API proves that the first connect is already under way;
  // spawning both at once would leave their order open.
  ASSERT_TRUE(PusherServer::wait_until([&] { return api.in_flight() == 1; }));
  auto second = asio::co_spawn(runtime.executor(), commands::connect_chat(state, "beta", 2), asio::use_future);
  // The first call still reports its own room, 55, although the second replaces that chat right
  // after.
  ASSERT_EQ(first.get().value(), Json(55));
  ASSERT_EQ(second.get().value(), Json(2));
  ASSERT_EQ(status(), Json::array({"beta", 2}));
  // Searches instead of using a fixed index, since the first chat may be stopped before or after
  // it opened a connection. If the old one is still open when polled, the result is false and the
  // wait tries again.
  ASSERT_TRUE(PusherServer::wait_until([&] {
    for (std::size_t i = 0; i < server.connections(); ++i) {
      if (!server.ended(i) && !server.received(i).empty()) return server.received(i)[0] == chat::subscribe_frame(2);
    }
    return false;
  }));
}

// Which of the four calls comes last is not fixed, so the test reads the winner from the status
// and checks the rest against it. Later rounds start with the previous winner still running, so
// they cover replacing a live chat too.
TEST_F(ChatCommandsTest, OverlappingConnectsLeaveTheStatusAndTheLiveTaskInAgreement) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<Result<Json>>> calls;
    for (int id = 1; id <= 4; ++id) {
      // The room id encodes round and channel: round 2 with id 3 gives room 23 and name kanal3.
      // Subtracting round * 10 below turns the room back into the number in the name, so a name
      // paired with another call's room is caught.
      calls.push_back(asio::co_spawn(runtime.executor(),
                                     commands::connect_chat(state, fmt::format("kanal{}", id), round * 10 + id),
                                     asio::use_future));
    }
    // Calls whose chat is soon replaced must report success as well. Collecting them all first
    // also means that no connect is pending when the status is read.
    for (auto& call : calls) ASSERT_TRUE(call.get().has_value());
    const Json now = status();
    ASSERT_TRUE(now.is_array());
    const std::int64_t room = now[1].get<std::int64_t>();
    EXPECT_EQ(now[0], fmt::format("kanal{}", room - round * 10));

    // Exactly one connection stays open in the end, and it is subscribed to the status's room.
    EXPECT_TRUE(PusherServer::wait_until(
        [&] {
          std::size_t open = 0;
          std::size_t live = 0;
          // Connections pile up over the rounds and ended ones keep their index, so the loop skips
          // those. live means something only when open is exactly 1, which the return value
          // demands along with the right subscription.
          for (std::size_t i = 0; i < server.connections(); ++i) {
            if (!server.ended(i)) {
              open += 1;
              live = i;
            }
          }
          const auto frames = server.received(live);
          return open == 1 && !frames.empty() && frames[0] == chat::subscribe_frame(room);
        },
        std::chrono::seconds(10)))
        << "status " << now.dump();
  }
}

}  // namespace

}  // namespace chat_commands_test
