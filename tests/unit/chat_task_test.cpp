// The chat connection task against a TLS websocket fixture on loopback: the
// handshake, the exact frames it sends, the state events, back-off, silence,
// and how a stale generation silences and ends it. Timings are scaled down;
// reconnect waits go through a recording sleep instead of the clock.

#include "services/chat/chat_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "services/chat/pusher_frames.hpp"
#include "support/fake_kick_api.hpp"
#include "support/pusher_server.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace chat_task_test {

namespace {

namespace asio = boost::asio;
namespace chat = vantorel::services::chat;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using vantorel::core::AsyncRuntime;
using vantorel::core::FakeClock;
using vantorel::core::log::Level;
using vantorel::test::CapturingSink;
using vantorel::test::PusherServer;
using vantorel::test::RecordingEventSink;

// warnings_starting matches the log target exactly and the two texts below as prefixes. They have
// to follow the wording the task logs; otherwise the tests that expect no warning would pass
// without checking anything.
constexpr const char* kTarget = "vantorel_lib::services::chat";
constexpr const char* kConnectError = "Pusher bağlantı hatası: ";
constexpr const char* kReadError = "Pusher okuma hatası: ";

// Records every reconnect wait and, once `end_after` waits have begun, makes
// the task's generation stale (as a stop would), so the task ends right after.
struct SleepRecorder {
  // Guards the waits, which the task adds on a runtime thread while the test thread reads them.
  std::mutex mutex;
  std::vector<milliseconds> waits;
  // The same counter the fixture hands to the task, so raising it here is the stop the task sees.
  std::shared_ptr<chat::GenerationCounter> generation;
  std::size_t end_after = 0;  // 0: never

  // Returns a copy made under the lock, so the caller can compare it while a task is still
  // running.
  std::vector<milliseconds> recorded() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

// The recorder is taken by value: the coroutine frame then owns a share of it and stays valid
// after the calling lambda has returned. It completes without really waiting, so a reconnect
// follows at once.
asio::awaitable<void> record_sleep(std::shared_ptr<SleepRecorder> recorder, milliseconds delay) {
  {
    // The inner block releases the lock before the coroutine finishes, so no lock is held when the
    // task resumes.
    std::lock_guard lock(recorder->mutex);
    recorder->waits.push_back(delay);
    // The wait is recorded first and counted after that. With end_after at 6, the sixth wait
    // raises the generation, the task finds itself stale when it returns, and exactly six waits
    // remain on record.
    if (recorder->end_after != 0 && recorder->waits.size() >= recorder->end_after) recorder->generation->fetch_add(1);
  }
  co_return;
}

// Holds a live server, a recording shell and the settings for the tasks. A test adjusts settings,
// server and recorder first and then calls start(), because the task runs on other threads from
// that moment.
class PusherTaskTest : public ::testing::Test {
 protected:
  // Everything is wired before a task exists. The recorder must share the generation counter, or
  // end_after could not end a task.
  PusherTaskTest() {
    recorder->generation = generation;
    settings->endpoint = server.endpoint();
    settings->clock = &clock;
    settings->timings.backoff_base = milliseconds(2);
    settings->timings.backoff_cap = milliseconds(30);
    // The lambda keeps its own share of the recorder, so the sleep stays usable for as long as the
    // settings live.
    settings->reconnect_sleep = [r = recorder](milliseconds delay) { return record_sleep(r, delay); };
  }
  // Tasks hold plain pointers to the shell and the clock, so they must be over before the members
  // go. Raising the generation keeps a task from reconnecting, cancelling wakes one that is
  // waiting, and then the runtime is stopped.
  ~PusherTaskTest() override {
    generation->fetch_add(1);
    for (const auto& task : tasks) task.cancel();
    runtime.stop();
  }

  // Starts a task with the current generation (or `own` when given).
  chat::ChatTaskHandle start(std::int64_t chatroom_id = 42, std::string channel = "Foo",
                             std::optional<std::uint64_t> own = std::nullopt) {
    // By default the task gets the generation that is current now, so a task started after an
    // earlier stop is not stale. Passing an older number gives a task that is stale from the
    // start.
    chat::ChatTaskArgs args{&shell,     std::move(channel),           generation, outgoing,
                            own.value_or(generation->load()), chatroom_id, settings};
    // The handle is also kept in the list so that the destructor can cancel tasks whose test
    // ignores the return value.
    tasks.push_back(chat::spawn_chat_task(runtime.executor(), std::move(args)));
    return tasks.back();
  }

  // The payload of the state event is a bare boolean. The order is that of emission, so a vector
  // such as true, false, true reads as connected, lost, connected again.
  std::vector<bool> states() const {
    std::vector<bool> out;
    for (const auto& e : shell.events_named("chat-connection-state")) out.push_back(e.payload.get<bool>());
    return out;
  }
  std::size_t count(const char* event) const { return shell.events_named(event).size(); }

  std::vector<std::string> warnings_starting(const char* prefix) const {
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) {
      if (line.level == Level::Warn && line.target == kTarget && line.message.starts_with(prefix)) {
        out.push_back(line.message);
      }
    }
    return out;
  }

  // Waits until the given connection, counted from 0, has delivered n frames. False means the wait
  // ran out, so callers assert it before they index into the frames.
  bool received_at_least(std::size_t connection, std::size_t n) const {
    return PusherServer::wait_until([&] { return server.received(connection).size() >= n; });
  }

  // Members are destroyed in reverse order. The runtime is declared last and so goes first, while
  // the shell, the clock and the server its tasks use still exist. Keep it at the end.
  CapturingSink sink;
  vantorel::test::ScopedTimeZone tz{"UTC0"};
  // Messages without an id get this instant as their id, and in the UTC zone set above its time
  // reads 16:09.
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1710086947250))};
  RecordingEventSink shell;
  PusherServer server;
  std::shared_ptr<chat::GenerationCounter> generation = std::make_shared<chat::GenerationCounter>(1);
  std::shared_ptr<chat::OutgoingQueue> outgoing = chat::OutgoingQueue::create();
  std::shared_ptr<SleepRecorder> recorder = std::make_shared<SleepRecorder>();
  std::shared_ptr<chat::ChatSettings> settings = std::make_shared<chat::ChatSettings>();
  std::vector<chat::ChatTaskHandle> tasks;
  AsyncRuntime runtime{2, 1};
};

TEST_F(PusherTaskTest, HandshakeIsPlainAndTheGreetingIsAnsweredWithTheExactSubscribe) {
  start(42);
  ASSERT_TRUE(received_at_least(0, 1));
  EXPECT_EQ(server.received(0)[0], R"({"data":{"auth":"","channel":"chatrooms.42.v2"},"event":"pusher:subscribe"})");
  // True is emitted once the handshake is done, so it is already there when the answer to the
  // greeting arrives. It does not depend on the greeting: a server that never greets also gives
  // true.
  EXPECT_EQ(states(), std::vector<bool>{true});

  const PusherServer::Handshake handshake = server.handshake(0);
  EXPECT_EQ(handshake.target, "/app/32cbd69e4b950bf97679?protocol=7&client=js&version=8.4.0&flash=false");
  // The port belongs in the Host header because the fixture does not listen on the default 443.
  EXPECT_EQ(handshake.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(handshake.header("Sec-WebSocket-Version"), "13");
  EXPECT_FALSE(handshake.header("Sec-WebSocket-Key").empty());
  std::vector<std::string> names;
  for (const auto& [name, value] : handshake.headers) names.push_back(name);
  // The five are the headers a websocket upgrade cannot do without: Host, Upgrade, Connection and
  // the key and version fields. The count catches any extra header, also one not named in the list
  // below.
  EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
  for (const char* absent : {"Origin", "User-Agent", "Cookie", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
    EXPECT_EQ(handshake.header(absent), "") << absent;
  }
}

TEST_F(PusherTaskTest, ServerPingsAreAnsweredWithTheExactPongAndTheGreetingAgainWithASubscribe) {
  start(7);
  ASSERT_TRUE(received_at_least(0, 1));
  server.send_text(0, R"({"event":"pusher:ping","data":{}})");
  // Waiting for the pong before sending the next frame fixes the positions: subscribe at 0, pong
  // at 1, second subscribe at 2.
  ASSERT_TRUE(received_at_least(0, 2));
  EXPECT_EQ(server.received(0)[1], R"({"data":{},"event":"pusher:pong"})");
  server.send_text(0, vantorel::test::pusher_greeting());
  ASSERT_TRUE(received_at_least(0, 3));
  EXPECT_EQ(server.received(0)[2], R"({"data":{"auth":"","channel":"chatrooms.7.v2"},"event":"pusher:subscribe"})");
}

TEST_F(PusherTaskTest, OnlyUsableChatEventsBecomeMessagesAndNothingElseEndsTheConnection) {
  start(42, "Foo");
  ASSERT_TRUE(received_at_least(0, 1));
  // The length is given explicitly, because the first byte is zero and a string built from the
  // literal alone would be empty.
  server.send_binary(0, std::string("\x00\x01\x02", 3));
  server.send_text(0, "not json at all");
  server.send_text(0, R"({"event":"pusher:pong","data":"{}"})");
  server.send_text(0, R"({"event":"pusher_internal:subscription_succeeded","data":"{}"})");
  server.send_text(0, R"({"event":"App\\Events\\ChatMessageEvent","data":{"content":"object data"}})");
  server.send_text(0, R"({"event":"App\\Events\\ChatMessageEvent","data":"{broken"})");
  server.send_text(0, vantorel::test::pusher_chat_event(
                          R"({"id":"m1","content":"merhaba","sender":{"id":5,"username":"ayse",)"
                          R"("identity":{"color":"#123456","badges":[{"type":"moderator","text":"Mod"}]}}})"));
  // The two usable events are sent last on purpose. Frames of one connection are read in order, so
  // when the second message shows up, the six frames before them have been handled too, and the
  // checks below cover them.
  server.send_text(0, vantorel::test::pusher_event("ChatMessageEvent", R"({"content":"ikinci"})"));
  ASSERT_TRUE(PusherServer::wait_until([&] { return count("chat-message") >= 2; }));

  const auto messages = shell.events_named("chat-message");
  // The wait above accepts two or more; this line makes sure that none of the other frames became
  // a message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].payload.dump(),
            R"({"id":"m1","username":"ayse","color_hex":"#123456","message":"merhaba","raw_message":"merhaba",)"
            R"("timestamp":"16:09","badges":[{"type":"moderator","text":"Mod","count":null,"active":true}],)"
            R"("user_id":5,"chatroom_id":42,"channel_slug":"Foo"})");
  EXPECT_EQ(messages[1].payload["message"], "ikinci");
  // This event has no id, so the id is the fake clock in milliseconds.
  EXPECT_EQ(messages[1].payload["id"], "1710086947250");
  // Still the first connection, nothing sent beyond the subscribe, no log line.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_FALSE(server.ended(0));
  EXPECT_EQ(server.received(0).size(), 1u);
  EXPECT_EQ(states(), std::vector<bool>{true});
  EXPECT_TRUE(sink.lines().empty());
}

TEST_F(PusherTaskTest, UnreachableServerBacksOffTwoFourEightSixteenThirtyThirty) {
  settings->endpoint.port = vantorel::test::closed_loopback_port();
  // Six waits are needed to see the cap twice: 2, 4, 8, 16, then 32 cut to 30, then 30 again.
  recorder->end_after = 6;
  const auto task = start();
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));

  EXPECT_EQ(recorder->recorded(), (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(8),
                                                             milliseconds(16), milliseconds(30), milliseconds(30)}));
  // false before each wait, never true, nothing after the generation went stale.
  EXPECT_EQ(states(), std::vector<bool>(6, false));
  EXPECT_EQ(warnings_starting(kConnectError).size(), 6u);
  // Together with the line above this shows that the connection warnings are the only lines
  // logged.
  EXPECT_EQ(sink.lines().size(), 6u);
}

TEST_F(PusherTaskTest, AHandshakeResetsTheBackOffSoAcceptThenCloseWaitsTwoEveryTime) {
  // The handshake succeeds and the server then closes without a greeting. Each success starts the
  // attempts over, so the waits stay at 2 instead of growing to 4 and 8.
  server.set_behaviour({.greet = false, .close_at_once = true});
  recorder->end_after = 3;
  const auto task = start();
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));

  EXPECT_EQ(recorder->recorded(), (std::vector<milliseconds>{milliseconds(2), milliseconds(2), milliseconds(2)}));
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_TRUE(warnings_starting(kConnectError).empty());
  EXPECT_TRUE(warnings_starting(kReadError).empty());  // a close frame is no read error
}

TEST_F(PusherTaskTest, AServerThatFallsSilentIsLeftAfterTheSilenceLimitAndReconnected) {
  // With a ping every 120 ms, about two pings, near 120 and 240 ms, go out before the limit of 300
  // ms. They must not count as a sign of life: only what the server sends restarts the limit.
  settings->timings.ping_period = milliseconds(120);
  settings->timings.silence_limit = milliseconds(300);
  recorder->end_after = 2;
  const auto task = start(9);
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));

  // The greeting answered and own pings every period until the limit; nothing answers them.
  const auto frames = server.received(0);
  // At least one rather than exactly two, since a slow machine may shift the timers.
  EXPECT_GE(std::count(frames.begin(), frames.end(), chat::ping_frame()), 1);
  for (const std::string& frame : frames) {
    EXPECT_TRUE(frame == chat::ping_frame() || frame == chat::subscribe_frame(9)) << frame;
  }
  EXPECT_TRUE(server.ended(0));
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(recorder->recorded(), (std::vector<milliseconds>{milliseconds(2), milliseconds(2)}));
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true, false}));
  // One warning for each of the two connections. The limit of 300 ms is printed in seconds, as
  // 0.3s.
  EXPECT_EQ(warnings_starting(kReadError),
            (std::vector<std::string>(2, std::string(kReadError) + "nothing received from the server for 0.3s")));
}

TEST_F(PusherTaskTest, OwnPingsAreSentEveryPeriodAfterTheHandshake) {
  // The silence limit keeps its long default here, so the unanswered pings do not end the
  // connection during the test.
  settings->timings.ping_period = milliseconds(20);
  start();
  ASSERT_TRUE(received_at_least(0, 4));
  // The greeting's subscribe comes whenever the greeting arrives; everything else is the own ping.
  const auto frames = server.received(0);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), chat::subscribe_frame(42)), 1);
  // All frames but the one subscribe must be pings: of four frames, three. Where the subscribe
  // stands among them is left open. The cast gives both sides a signed type.
  EXPECT_EQ(std::count(frames.begin(), frames.end(), chat::ping_frame()), static_cast<long>(frames.size()) - 1);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(states(), std::vector<bool>{true});
}

TEST_F(PusherTaskTest, ConnectingIsLimitedAsAWhole) {
  // A listener that never accepts: TCP connects (the kernel queues it), TLS never starts.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back for the settings.
  asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  settings->endpoint.port = mute.local_endpoint().port();
  // The limit covers TCP and TLS together. TCP succeeds at once here, so a limit on that step
  // alone would never fire and the task would hang in the TLS handshake.
  settings->timings.connect_limit = milliseconds(50);
  recorder->end_after = 2;
  const auto task = start();
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  const auto warnings = warnings_starting(kConnectError);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("timeout"), std::string::npos) << warnings[0];
  EXPECT_EQ(states(), (std::vector<bool>{false, false}));
}

// Before every reconnect wait the page is told why the connection failed (in
// its own words, not the socket's) and how long the wait is.
TEST_F(PusherTaskTest, EveryReconnectWaitIsAnnouncedWithItsReasonAndItsLength) {
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Copies of the untouched settings, put back before each case, so that the short connect limit
  // of one case does not reach the next.
  const chat::PusherEndpoint reachable = settings->endpoint;
  const chat::ChatTimings timings = settings->timings;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* reason;
    std::vector<std::int64_t> waits;
    std::vector<std::uint32_t> attempts;
  };
  // Failures before the handshake count up, giving waits of 2 and 4 with attempts 1 and 2. A
  // connection lost after it starts over, giving 2 and 2 with attempt 1 both times. The last case
  // changes the server, and the loop restores only endpoint and timings, so a case added after it
  // would meet the same closing server.
  const std::vector<Case> cases = {
      {"nothing listens", [&] { settings->endpoint.port = vantorel::test::closed_loopback_port(); },
       "sohbet sunucusu bağlantıyı reddetti", {2, 4}, {1, 2}},
      {"nothing answers",
       [&] {
         settings->endpoint.port = mute.local_endpoint().port();
         settings->timings.connect_limit = milliseconds(50);
       },
       "sohbet sunucusu zamanında yanıt vermedi", {2, 4}, {1, 2}},
      {"another certificate", [&] { settings->endpoint.ca_pem = vantorel::test::make_test_cert().cert_pem; },
       "güvenli bağlantı kurulamadı", {2, 4}, {1, 2}},
      {"closed after the handshake", [&] { server.set_behaviour({.greet = false, .close_at_once = true}); },
       "bağlantı koptu", {2, 2}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings->endpoint = reachable;
    settings->timings = timings;
    c.arrange();
    {
      std::lock_guard lock(recorder->mutex);
      // The recorder compares the total number of waits with end_after. Without clearing, the
      // first wait of the second case would be the third on record and would end that task too
      // early.
      recorder->waits.clear();
    }
    recorder->end_after = 2;
    // The shell keeps the events of all cases, so the new ones are found from this offset on.
    const std::size_t before = count("chat-connection-retry");
    // The previous case raised the generation to end its task; start() reads the raised value, so
    // this task is current again.
    const auto task = start();
    ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
    const auto events = shell.events_named("chat-connection-retry");
    ASSERT_EQ(events.size(), before + 2);
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& payload = events[before + i].payload;
      EXPECT_EQ(payload.at("reason").get<std::string>(), c.reason);
      EXPECT_EQ(payload.at("retry_in_ms").get<std::int64_t>(), c.waits[i]);
      EXPECT_EQ(payload.at("attempt").get<std::uint32_t>(), c.attempts[i]);
    }
    EXPECT_EQ(recorder->recorded(), (std::vector<milliseconds>{milliseconds(c.waits[0]), milliseconds(c.waits[1])}));
  }
}

TEST_F(PusherTaskTest, AStopWhileConnectingEndsTheTaskWithoutAnEvent) {
  // The test takes the task's TCP connection itself, so the task is known to be connecting.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  settings->endpoint.port = listener.local_endpoint().port();
  const auto task = start();
  // Blocks until the task's TCP connection is there. After that the task can only be waiting for
  // the TLS handshake.
  asio::ip::tcp::socket accepted = listener.accept();
  // Must come before the close. In the other order the task could notice the failure while still
  // current and emit a false state and a wait.
  generation->fetch_add(1);
  accepted.close();  // the TLS handshake fails
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(recorder->recorded().empty());
  // The failure is still logged; only events and waits are held back from a stale task.
  EXPECT_EQ(warnings_starting(kConnectError).size(), 1u);
}

TEST_F(PusherTaskTest, ATaskStartedStaleEndsWithoutConnecting) {
  generation->store(5);
  // The task owns generation 4 while the counter is at 5, so it must end before it opens any
  // connection.
  const auto task = start(42, "Foo", 4);
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(PusherTaskTest, AStaleTaskEmitsNoChatMessageAndEndsAtTheNextChatEvent) {
  const auto task = start();
  ASSERT_TRUE(received_at_least(0, 1));
  // The task is sitting in a read and does not notice the change by itself. The next chat event
  // makes it compare generations, drop the message and end, without a final false state.
  generation->fetch_add(1);  // a stop without cancellation
  server.send_text(0, vantorel::test::pusher_chat_event(R"({"content":"too late"})"));
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  ASSERT_TRUE(PusherServer::wait_until([&] { return server.ended(0); }));
  EXPECT_EQ(count("chat-message"), 0u);
  EXPECT_EQ(states(), std::vector<bool>{true});
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(PusherTaskTest, AQueuedFrameIsForwardedThenTheConnectionIsClosedAndTheTaskEnds) {
  const auto task = start(42);
  ASSERT_TRUE(received_at_least(0, 1));
  // A queued frame is also the sign to finish: the task sends it, closes the websocket itself and
  // ends, without a false state or a reconnect.
  outgoing->try_push(chat::unsubscribe_frame(42));
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  // The task may be done before the server has read the last frame, so its arrival is waited for
  // separately.
  ASSERT_TRUE(received_at_least(0, 2));
  EXPECT_EQ(server.received(0)[1], R"({"data":{"channel":"chatrooms.42.v2"},"event":"pusher:unsubscribe"})");
  ASSERT_TRUE(PusherServer::wait_until([&] { return server.ended(0); }));
  EXPECT_TRUE(server.closed_by_client(0));
  EXPECT_EQ(states(), std::vector<bool>{true});
}

TEST_F(PusherTaskTest, CancellationEndsAConnectedTaskWithoutFurtherEvents) {
  const auto task = start();
  ASSERT_TRUE(received_at_least(0, 1));
  // The generation stays current here, so it is the cancellation alone that ends the task. No
  // false state is emitted and no reconnect follows.
  task.cancel();
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  ASSERT_TRUE(PusherServer::wait_until([&] { return server.ended(0); }));
  EXPECT_EQ(states(), std::vector<bool>{true});
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(PusherTaskTest, ServerClosingLeadsToFalseAndAReconnect) {
  // With 0 the recorder never ends the task, so it goes on to reconnect; the destructor ends it.
  recorder->end_after = 0;
  start();
  ASSERT_TRUE(received_at_least(0, 1));
  server.close(0);
  // The subscribe on the second connection is the last step of the reconnect, so the states and
  // the wait checked below are complete by then.
  ASSERT_TRUE(received_at_least(1, 1));
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(recorder->recorded(), std::vector<milliseconds>{milliseconds(2)});
  // An orderly close by the server is not an error and leaves nothing in the log.
  EXPECT_TRUE(sink.lines().empty());
}

TEST_F(PusherTaskTest, APeerWithAnotherCertificateIsRefused) {
  // A freshly made certificate replaces the one the server's identity is checked against, so the
  // TLS handshake fails and no websocket connection comes about.
  settings->endpoint.ca_pem = vantorel::test::make_test_cert().cert_pem;
  recorder->end_after = 1;
  const auto task = start();
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(states(), std::vector<bool>{false});
  const auto warnings = warnings_starting(kConnectError);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("certificate verify failed"), std::string::npos) << warnings[0];
}

TEST_F(PusherTaskTest, OnlyTheSecureSchemeIsSpoken) {
  settings->endpoint.scheme = "ws";
  // An unsupported scheme takes the same path as a failed connection, with a warning and a wait,
  // so the task would retry for ever without this end.
  recorder->end_after = 1;
  const auto task = start();
  ASSERT_TRUE(PusherServer::wait_until([&] { return task.finished(); }));
  EXPECT_EQ(warnings_starting(kConnectError), std::vector<std::string>{std::string(kConnectError) + "unsupported scheme: ws"});
  EXPECT_EQ(server.connections(), 0u);
}

}  // namespace

TEST_F(PusherTaskTest, ADroppedConnectionIsAReadErrorAndTheReconnectSubscribesTheRoomAgain) {
  recorder->end_after = 0;
  start(31);
  ASSERT_TRUE(received_at_least(0, 1));
  server.drop(0);  // no close frame, no TLS close notification
  ASSERT_TRUE(received_at_least(1, 1));
  // The room is subscribed again on the new connection, because a subscription does not outlive
  // the connection it was made on.
  EXPECT_EQ(server.received(1).front(), chat::subscribe_frame(31));
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(recorder->recorded(), std::vector<milliseconds>{milliseconds(2)});
  // Unlike an orderly close, a connection that breaks off is logged as a read error, once. The
  // states and the wait are the same in both cases.
  EXPECT_EQ(warnings_starting(kReadError).size(), 1u);
}

}  // namespace chat_task_test
