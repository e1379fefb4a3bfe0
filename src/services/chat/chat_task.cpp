#include "services/chat/chat_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <limits>
#include <utility>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/tls.hpp"
#include "services/chat/chat_message.hpp"
#include "services/chat/pusher_frames.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::chat {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using WsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
using logging::kTargetChat;

// What the reader hands to the connected loop, in the order it read them.
struct Incoming {
  enum class Kind {
    Text,     // a text frame; `text` holds it
    Binary,   // a binary frame (ignored)
    Control,  // a websocket ping or pong (ignored; counts as hearing from the server)
    Closed,   // the server's close frame
    End,      // the stream ended
    Error,    // the read failed; `text` describes why
  };
  Kind kind = Kind::Text;
  std::string text;
};
using IncomingQueue = core::AsyncQueue<Incoming>;

// One open websocket, shared by the loop and its reader.
struct Connection {
  Connection(std::shared_ptr<asio::ssl::context> context, const asio::any_io_executor& executor)
      : tls(std::move(context)), ws(executor, *tls) {}

  // Closes the socket: pending reads and writes end with an error.
  void shut() { beast::get_lowest_layer(ws).close(); }

  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  WsStream ws;
  std::shared_ptr<IncomingQueue> incoming = IncomingQueue::create();
};

// Closes a connection when the scope that holds it ends, however it ends
// (also when the task is cancelled), so that its reader stops.
struct ShutOnExit {
  explicit ShutOnExit(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  ShutOnExit(const ShutOnExit&) = delete;
  ShutOnExit& operator=(const ShutOnExit&) = delete;
  ~ShutOnExit() {
    if (connection) connection->shut();
  }
  std::shared_ptr<Connection> connection;
};

// Why a connection could not be opened: the Turkish reason the page shows
// and the original description for the log line.
struct OpenFailure {
  std::string reason;
  std::string detail;
};

constexpr std::string_view kReasonSetup = "bağlantı hazırlanamadı";
constexpr std::string_view kReasonResolve = "sohbet sunucusunun adresi çözülemedi";
constexpr std::string_view kReasonTimeout = "sohbet sunucusu zamanında yanıt vermedi";
constexpr std::string_view kReasonRefused = "sohbet sunucusu bağlantıyı reddetti";
constexpr std::string_view kReasonUnreachable = "sohbet sunucusuna ağ üzerinden ulaşılamıyor";
constexpr std::string_view kReasonConnect = "sohbet sunucusuna bağlanılamadı";
constexpr std::string_view kReasonTls = "güvenli bağlantı kurulamadı";
constexpr std::string_view kReasonHandshake = "sohbet sunucusu bağlantıyı kabul etmedi";
constexpr std::string_view kReasonLost = "bağlantı koptu";

OpenFailure open_failure(std::string_view reason, std::string detail) {
  return OpenFailure{std::string(reason), std::move(detail)};
}

// A failed step of opening: a time-out of the shared deadline and the usual
// socket errors get their own reason, anything else the step's.
OpenFailure step_failure(std::string_view step_reason, const error_code& error) {
  if (error == beast::error::timeout || error == asio::error::timed_out) {
    return open_failure(kReasonTimeout, error.message());
  }
  if (error == asio::error::connection_refused) return open_failure(kReasonRefused, error.message());
  if (error == asio::error::network_unreachable || error == asio::error::host_unreachable) {
    return open_failure(kReasonUnreachable, error.message());
  }
  return open_failure(step_reason, error.message());
}

// The Host header: the host, with the port unless it is the https default.
std::string host_header(const PusherEndpoint& endpoint) {
  if (endpoint.port == 443) return endpoint.host;
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

// Name resolution, TCP, TLS (peer certificate and host name verified) and the
// websocket handshake. TCP, TLS and the handshake share one deadline. The
// error is the description for the log line.
asio::awaitable<std::expected<std::shared_ptr<Connection>, OpenFailure>> open_connection(
    std::shared_ptr<const ChatSettings> settings) {
  const PusherEndpoint& endpoint = settings->endpoint;
  const ChatTimings& timings = settings->timings;
  if (endpoint.scheme != "wss") {
    co_return std::unexpected(open_failure(kReasonSetup, fmt::format("unsupported scheme: {}", endpoint.scheme)));
  }

  auto context = core::tls::client_context(endpoint.ca_pem);
  if (!context) co_return std::unexpected(open_failure(kReasonSetup, context.error().message()));

  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(std::move(*context), executor);
  ShutOnExit guard{connection};
  if (auto prepared = core::tls::prepare_client_stream(connection->ws.next_layer(), endpoint.host); !prepared) {
    co_return std::unexpected(open_failure(kReasonSetup, prepared.error().message()));
  }

  tcp::resolver resolver(executor);
  auto resolve = resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                        asio::as_tuple(asio::use_awaitable));
  auto [resolve_error, addresses] = co_await std::move(resolve);
  if (resolve_error) co_return std::unexpected(open_failure(kReasonResolve, resolve_error.message()));

  auto& socket = beast::get_lowest_layer(connection->ws);
  socket.expires_after(timings.connect_limit);
  auto connect = socket.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  auto [connect_error, peer] = co_await std::move(connect);
  (void)peer;
  if (connect_error) co_return std::unexpected(step_failure(kReasonConnect, connect_error));

  auto tls_handshake =
      connection->ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto [tls_error] = co_await std::move(tls_handshake);
  if (tls_error) co_return std::unexpected(step_failure(kReasonTls, tls_error));

  // The websocket's own timer bounds the closing handshake later on.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timings.connect_limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  connection->ws.set_option(limits);
  auto ws_handshake =
      connection->ws.async_handshake(host_header(endpoint), endpoint.target, asio::as_tuple(asio::use_awaitable));
  auto [ws_error] = co_await std::move(ws_handshake);
  if (ws_error) co_return std::unexpected(step_failure(kReasonHandshake, ws_error));
  socket.expires_never();

  connection->ws.text(true);
  guard.connection.reset();
  co_return connection;
}

Incoming read_failure(const error_code& error) {
  if (error == websocket::error::closed) return {Incoming::Kind::Closed, {}};
  if (error == asio::error::eof) return {Incoming::Kind::End, {}};
  return {Incoming::Kind::Error, error.message()};
}

// The one reader of a connection: hands every frame to the loop until the
// connection fails or is closed.
asio::awaitable<void> read_frames(std::shared_ptr<Connection> connection) {
  for (;;) {
    beast::flat_buffer buffer;
    auto read = connection->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(read);
    (void)size;
    if (error) {
      connection->incoming->try_push(read_failure(error));
      co_return;
    }
    if (connection->ws.got_text()) {
      connection->incoming->try_push({Incoming::Kind::Text, beast::buffers_to_string(buffer.data())});
    } else {
      connection->incoming->try_push({Incoming::Kind::Binary, {}});
    }
  }
}

asio::awaitable<error_code> send_text(std::shared_ptr<Connection> connection, std::string text) {
  auto write = connection->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  auto [error, size] = co_await std::move(write);
  (void)size;
  co_return error;
}

// A frame queued by the stop side: sent, then a close frame without a status
// code; errors of both are ignored.
asio::awaitable<void> forward_and_close(std::shared_ptr<Connection> connection, std::string text) {
  auto send = send_text(connection, std::move(text));
  (void)co_await std::move(send);
  auto close = connection->ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(close);
}

class ChatTask {
 public:
  explicit ChatTask(ChatTaskArgs args) : args_(std::move(args)) {}

  bool current() const { return args_.generation->load() == args_.own_generation; }

  asio::awaitable<void> run() {
    std::uint32_t attempts = 0;
    if (!current()) co_return;
    for (;;) {
      std::string reason(kReasonLost);
      auto open = open_connection(args_.settings);
      auto opened = co_await std::move(open);
      if (!opened) {
        core::log::warn(kTargetChat, "Pusher bağlantı hatası: {}", opened.error().detail);
        reason = std::move(opened.error().reason);
      } else {
        ShutOnExit guard{std::move(*opened)};
        if (!current()) co_return;
        attempts = 0;
        emit_connection_state(args_.app_handle, true);
        const std::shared_ptr<Connection>& connection = guard.connection;
        connection->ws.control_callback([incoming = connection->incoming](websocket::frame_type kind,
                                                                          beast::string_view) {
          if (kind != websocket::frame_type::close) incoming->try_push({Incoming::Kind::Control, {}});
        });
        auto executor = co_await asio::this_coro::executor;
        // The reader ends with the connection; an end by an exception is
        // logged (the loop then meets the silence limit and reconnects).
        asio::co_spawn(executor, read_frames(connection),
                       core::log_task_end(std::string(kTargetChat), "Pusher okuma görevi"));
        if (!current()) co_return;
        auto session = run_connected(connection);
        const bool finished = co_await std::move(session);
        if (finished) co_return;
      }
      if (!current()) co_return;
      emit_connection_state(args_.app_handle, false);
      if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
      const std::chrono::milliseconds delay = reconnect_delay(attempts, args_.settings->timings);
      emit_connection_retry(args_.app_handle, reason, delay, attempts);
      auto pause = wait(delay);
      co_await std::move(pause);
      if (!current()) co_return;
    }
  }

 private:
  // The connected loop: waits for a queued frame, the reader's next item or
  // the timer (own ping, silence limit). True when the task is to end, false
  // when the connection is lost and a reconnect follows.
  asio::awaitable<bool> run_connected(std::shared_ptr<Connection> connection) {
    using namespace asio::experimental::awaitable_operators;
    const ChatTimings& timings = args_.settings->timings;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto last_heard = SteadyClock::now();
    auto next_ping = last_heard + timings.ping_period;

    for (;;) {
      timer.expires_at(std::min(next_ping, last_heard + timings.silence_limit));
      {
        // Neither queue wait takes an item out, so the two that lose the
        // race lose nothing; the items are taken below.
        auto queued = args_.outgoing->ready();
        auto incoming = connection->incoming->ready();
        auto tick = timer.async_wait(asio::use_awaitable);
        auto first = std::move(queued) || std::move(incoming) || std::move(tick);
        co_await std::move(first);
      }

      for (;;) {
        if (auto frame = args_.outgoing->try_pop()) {
          auto forward = forward_and_close(connection, std::move(*frame));
          co_await std::move(forward);
          co_return true;
        }
        auto item = connection->incoming->try_pop();
        if (!item) break;
        last_heard = SteadyClock::now();
        switch (item->kind) {
          case Incoming::Kind::Text: {
            auto handle = handle_text(connection, std::move(item->text));
            const bool end = co_await std::move(handle);
            if (end) co_return true;
            break;
          }
          case Incoming::Kind::Binary:
          case Incoming::Kind::Control:
            break;
          case Incoming::Kind::Closed:
          case Incoming::Kind::End:
            co_return false;
          case Incoming::Kind::Error:
            core::log::warn(kTargetChat, "Pusher okuma hatası: {}", item->text);
            co_return false;
        }
        if (!current()) co_return true;
      }

      const auto now = SteadyClock::now();
      if (now >= last_heard + timings.silence_limit) {
        const std::chrono::duration<double> silence = timings.silence_limit;
        core::log::warn(kTargetChat, "Pusher okuma hatası: {}",
                        fmt::format("nothing received from the server for {:g}s", silence.count()));
        co_return false;
      }
      if (now >= next_ping) {
        auto ping = send_text(connection, ping_frame());
        const error_code error = co_await std::move(ping);
        if (error) {
          core::log::warn(kTargetChat, "Pusher ping iletim hatası: {}", error.message());
          co_return false;
        }
        next_ping += timings.ping_period;
        if (next_ping <= now) next_ping = now + timings.ping_period;
        if (!current()) co_return true;
      }
    }
  }

  // One incoming text frame; true when the task is to end.
  asio::awaitable<bool> handle_text(std::shared_ptr<Connection> connection, std::string text) {
    FrameAction action = read_frame(text);
    switch (action.kind) {
      case FrameAction::Kind::SendPong: {
        auto send = send_text(connection, pong_frame());
        (void)co_await std::move(send);  // a broken connection shows at the next read
        break;
      }
      case FrameAction::Kind::SendSubscribe: {
        auto send = send_text(connection, subscribe_frame(args_.chatroom_id));
        (void)co_await std::move(send);
        break;
      }
      case FrameAction::Kind::ChatMessage: {
        if (!current()) co_return true;
        if (!action.data) break;
        ChatMessage message = build_chat_message(*action.data, args_.channel_name, args_.chatroom_id,
                                                 *args_.settings->clock);
        if (current()) (void)emit_chat_message(args_.app_handle, message);
        break;
      }
      case FrameAction::Kind::Ignore:
        break;
    }
    co_return false;
  }

  asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    if (args_.settings->reconnect_sleep) {
      auto sleep = args_.settings->reconnect_sleep(delay);
      co_await std::move(sleep);
      co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    auto expired = timer.async_wait(asio::use_awaitable);
    co_await std::move(expired);
  }

  ChatTaskArgs args_;
};

}  // namespace

void emit_connection_state(core::EventSink* app_handle, bool open) {
  if (app_handle != nullptr) (void)app_handle->emit(kConnectionStateEvent, nlohmann::ordered_json(open));
}

void emit_connection_retry(core::EventSink* app_handle, std::string_view reason, std::chrono::milliseconds wait,
                           std::uint32_t attempt) {
  if (app_handle == nullptr) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["reason"] = reason;
  payload["retry_in_ms"] = wait.count();
  payload["attempt"] = attempt;
  (void)app_handle->emit(kConnectionRetryEvent, payload);
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempts, const ChatTimings& timings) {
  const std::uint32_t exponent = std::clamp<std::uint32_t>(attempts, 1, 5);
  const auto delay = timings.backoff_base * (1 << (exponent - 1));
  return std::min(delay, timings.backoff_cap);
}

asio::awaitable<void> run_chat_task(ChatTaskArgs args) {
  ChatTask task(std::move(args));
  auto run = task.run();
  co_await std::move(run);
}

ChatTaskHandle spawn_chat_task(asio::any_io_executor executor, ChatTaskArgs args) {
  return core::spawn_cancellable(asio::make_strand(executor), run_chat_task(std::move(args)));
}

}  // namespace vantorel::services::chat
