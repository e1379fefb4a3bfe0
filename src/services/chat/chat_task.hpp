#pragma once

// The chat connection task: one websocket to the Pusher service for one chat
// room, kept open for as long as the task's generation is current. It
// subscribes when greeted, answers the server's pings, sends its own ping
// every ping period, emits "chat-message" for chat events and
// "chat-connection-state" when the socket opens (true) or is lost (false),
// and reconnects with exponential back-off.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/async_queue.hpp"
#include "core/event_sink.hpp"
#include "core/task_handle.hpp"

namespace vantorel::services::chat {

inline constexpr std::string_view kConnectionStateEvent = "chat-connection-state";
// Sent with "chat-connection-state" false before every reconnect wait: why the
// connection failed or was lost (Turkish, for the page; the log keeps the
// original error) and when the task tries again.
// Payload: {"reason": text, "retry_in_ms": wait, "attempt": failures in a row}.
inline constexpr std::string_view kConnectionRetryEvent = "chat-connection-retry";

// The application key of Kick's Pusher app.
inline constexpr std::string_view PUSHER_APP_KEY = "32cbd69e4b950bf97679";
// The websocket host of the Pusher cluster that Kick uses.
inline constexpr std::string_view PUSHER_HOST = "ws-us2.pusher.com";
inline constexpr std::string_view PUSHER_QUERY = "protocol=7&client=js&version=8.4.0&flash=false";

// Where the chat connects. The program uses the defaults; tests point it at
// their loopback fixture and trust the fixture's own certificate.
struct PusherEndpoint {
  std::string scheme = "wss";  // the only scheme the chat speaks: TLS with a verified peer
  std::string host = std::string(PUSHER_HOST);
  std::uint16_t port = 443;
  // Path and query of the handshake request.
  std::string target = "/app/" + std::string(PUSHER_APP_KEY) + "?" + std::string(PUSHER_QUERY);
  // Certificates to trust instead of the system store (tests); none = system store.
  std::optional<std::string> ca_pem;
};

// Every duration of the task, with the program's values as defaults (tests
// scale them down).
struct ChatTimings {
  // Reconnect waits: backoff_base after the first failure, doubling with each
  // further one, never more than backoff_cap (2, 4, 8, 16, 30, 30 ... s).
  std::chrono::milliseconds backoff_base{2000};
  std::chrono::milliseconds backoff_cap{30000};
  // The own "pusher:ping" is sent this long after the handshake and then every period.
  std::chrono::milliseconds ping_period{30000};
  // Limit on opening a connection: TCP connect, TLS and websocket handshakes
  // together (also bounds the closing handshake).
  std::chrono::milliseconds connect_limit{30000};
  // A connection that receives nothing (no frame of any kind) for this long
  // is treated as lost: two and a half ping periods.
  std::chrono::milliseconds silence_limit{75000};
};

// The wait before a reconnect; by default a steady timer. Tests replace it to
// record the waits (and may end the task from inside it).
using ReconnectSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct ChatSettings {
  PusherEndpoint endpoint;
  ChatTimings timings;
  // Message ids and times of chat messages.
  const core::Clock* clock = &core::system_clock();
  ReconnectSleep reconnect_sleep;  // empty: a steady timer
};

// Frames queued by the stop side for the task to forward (the unsubscribe frame).
using OutgoingQueue = core::AsyncQueue<std::string>;
using GenerationCounter = std::atomic<std::uint64_t>;

// What a task is started with.
struct ChatTaskArgs {
  core::EventSink* app_handle = nullptr;
  std::string channel_name;  // copied into every message as channel_slug
  std::shared_ptr<GenerationCounter> generation;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::uint64_t own_generation = 0;
  std::int64_t chatroom_id = 0;
  std::shared_ptr<const ChatSettings> settings;
};

// Sends "chat-connection-state" with `open` to the page; a failure is
// ignored, a null handle sends nothing.
void emit_connection_state(core::EventSink* app_handle, bool open);

// Sends "chat-connection-retry"; a failure is ignored, a null handle sends nothing.
void emit_connection_retry(core::EventSink* app_handle, std::string_view reason, std::chrono::milliseconds wait,
                           std::uint32_t attempt);

// The wait after `attempts` consecutive failures (attempts >= 1):
// min(backoff_base * 2^(min(attempts, 5) - 1), backoff_cap).
std::chrono::milliseconds reconnect_delay(std::uint32_t attempts, const ChatTimings& timings);

// The task body. Ends when its generation is no longer current, after
// forwarding a queued frame, or when cancelled; reports nothing to its caller.
// Run it on a strand: it spawns a reader on its own executor.
boost::asio::awaitable<void> run_chat_task(ChatTaskArgs args);

// A spawned chat task: the means to cancel it (nothing more is emitted or
// sent once the cancellation lands).
using ChatTaskHandle = core::TaskHandle;

// Starts run_chat_task on a new strand of `executor`.
ChatTaskHandle spawn_chat_task(boost::asio::any_io_executor executor, ChatTaskArgs args);

}  // namespace vantorel::services::chat
