/*
 * Runs a WebSocket server over TLS on loopback that greets like Pusher, records what clients send
 * and lets a test send, close or drop. One thread runs all coroutines: accept_loop starts serve
 * for each connection, which does the handshakes, adds a record and reads frames, while write_loop
 * sends what is put in the session's outbox. Test threads never touch a session; they post work to
 * the server thread and copy results out of the records under the mutex. A connection is known by
 * its index, which is the same in records and sessions.
 */
#include "support/pusher_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantorel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string pusher_greeting() {
  return pusher_event("pusher:connection_established", R"({"socket_id":"123.456","activity_timeout":120})");
}

namespace {

// Parsing without exceptions turns malformed text into a value that is not an object, so such a
// frame simply counts as no ping.
bool is_pusher_ping(const std::string& text) {
  const auto frame = nlohmann::json::parse(text, nullptr, false);
  return frame.is_object() && frame.value("event", "") == "pusher:ping";
}

}  // namespace

// The data field is a string even when it holds JSON, so the payload is encoded twice: "{}" gives
// {"event":"pusher:pong","data":"{}"}.
std::string pusher_event(std::string_view event, std::string_view data_text) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["event"] = event;
  frame["data"] = data_text;
  return frame.dump();
}

std::string pusher_chat_event(std::string_view data_json) {
  return pusher_event("App\\Events\\ChatMessageEvent", data_json);
}

// HTTP header names ignore case, so both sides are lowered (ASCII only). The first match wins, and
// a missing header gives an empty string.
std::string PusherServer::Handshake::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
  };
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

namespace {

struct Outgoing {
  // Close performs the WebSocket closing handshake; Drop closes the TCP socket without a word to
  // the client.
  enum class Kind { Text, Binary, Close, Drop };
  Kind kind;
  std::string data;
};

// One accepted connection; lives on the server's thread.
struct Session {
  Session(tcp::socket socket, asio::ssl::context& context)
      : ws(std::move(socket), context), wake(ws.get_executor()) {}
  websocket::stream<asio::ssl::stream<tcp::socket>> ws;
  asio::steady_timer wake;  // wakes the writer when the outbox gets an entry
  std::deque<Outgoing> outbox;
  // Set when reading has ended; the writer then stops, even with entries left in the outbox.
  bool done = false;
};

// What a test reads back, per connection.
struct Record {
  PusherServer::Handshake handshake;
  std::vector<std::string> received;
  bool ended = false;
  // True only if reading ended with websocket::error::closed; a connection that just breaks sets
  // ended alone.
  bool closed_by_client = false;
};

}  // namespace

struct PusherServer::State {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string cert_pem;
  std::thread thread;

  // Guards behaviour and records, which test threads and the server thread share.
  mutable std::mutex mutex;
  Behaviour behaviour;
  std::vector<Record> records;                     // guarded by mutex
  std::vector<std::shared_ptr<Session>> sessions;  // server thread only

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accept = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [error, socket] = co_await std::move(accept);
      if (error) co_return;
      asio::co_spawn(io, serve(std::make_shared<Session>(std::move(socket), tls)), asio::detached);
    }
  }

  // A connection that fails before its record is added leaves no trace, so connections() counts
  // completed WebSocket handshakes only.
  asio::awaitable<void> serve(std::shared_ptr<Session> session) {
    auto tls_handshake = session->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                  asio::as_tuple(asio::use_awaitable));
    auto [tls_error] = co_await std::move(tls_handshake);
    if (tls_error) co_return;

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read here, not by the WebSocket stream, so that its target and
    // headers can be recorded; async_accept then gets the parsed request.
    auto read_request = http::async_read(session->ws.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
    auto [read_error, read_size] = co_await std::move(read_request);
    (void)read_size;
    if (read_error) co_return;

    Handshake handshake;
    handshake.target = std::string(request.target());
    for (const auto& field : request) {
      handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto accept = session->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    auto [accept_error] = co_await std::move(accept);
    if (accept_error) co_return;

    std::size_t index = 0;
    Behaviour now;
    {
      std::lock_guard lock(mutex);
      index = records.size();
      records.push_back(Record{std::move(handshake), {}, false, false});
      // Each connection keeps the behaviour it started with, so a later set_behaviour affects only
      // connections recorded after it.
      now = behaviour;
    }
    // No co_await lies between adding the record and this line, so on the single server thread
    // both lists keep the same order.
    sessions.push_back(session);
    // Closing at once takes precedence over the greeting, which is then not sent.
    if (now.close_at_once) {
      session->outbox.push_back({Outgoing::Kind::Close, {}});
    } else if (now.greet) {
      session->outbox.push_back({Outgoing::Kind::Text, pusher_greeting()});
    }
    // All writes go through this one coroutine, because a Beast stream allows only one write at a
    // time, though a read may run beside it.
    asio::co_spawn(io, write_loop(session), asio::detached);

    for (;;) {
      beast::flat_buffer frame;
      auto read = session->ws.async_read(frame, asio::as_tuple(asio::use_awaitable));
      auto [error, size] = co_await std::move(read);
      (void)size;
      // Taken after the await and released at the end of the round, so the lock is never held
      // while suspended. The record is looked up anew each time because records may have
      // reallocated.
      std::lock_guard lock(mutex);
      Record& record = records[index];
      if (error) {
        record.ended = true;
        record.closed_by_client = (error == websocket::error::closed);
        break;
      }
      // Binary frames are read but not recorded.
      if (!session->ws.got_text()) continue;
      record.received.push_back(beast::buffers_to_string(frame.data()));
      if (now.answer_pings && is_pusher_ping(record.received.back())) {
        session->outbox.push_back({Outgoing::Kind::Text, pusher_event("pusher:pong", "{}")});
        session->wake.cancel();
      }
    }
    session->done = true;
    session->wake.cancel();
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Session> session) {
    for (;;) {
      while (session->outbox.empty()) {
        if (session->done) co_return;
        // The timer serves as a signal: it never expires by itself, and cancel() ends the wait.
        // The loop then checks the outbox again, so a wake without an entry does no harm.
        session->wake.expires_at(asio::steady_timer::time_point::max());
        auto wait = session->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(wait);
      }
      if (session->done) co_return;
      Outgoing next = std::move(session->outbox.front());
      session->outbox.pop_front();
      // The pending read then fails, and serve marks the record as ended.
      if (next.kind == Outgoing::Kind::Drop) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(session->ws).close(ignored);
        co_return;
      }
      if (next.kind == Outgoing::Kind::Close) {
        auto close = session->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(close);
        // The writer ends with the close, so entries queued behind it are never sent.
        co_return;
      }
      session->ws.text(next.kind == Outgoing::Kind::Text);
      // next lives in the coroutine frame, which keeps the buffer valid until the write completes.
      auto write = session->ws.async_write(asio::buffer(next.data), asio::as_tuple(asio::use_awaitable));
      auto [error, size] = co_await std::move(write);
      (void)size;
      if (error) co_return;
    }
  }

  // Callable from any thread, since the outbox is touched only in the posted handler. A test that
  // has just seen a new record can send at once: the handler runs after serve has stored the
  // session. An index without a session is ignored.
  void enqueue(std::size_t index, Outgoing item) {
    asio::post(io, [this, index, item = std::move(item)]() mutable {
      // Sessions are stored in the order of their records.
      if (index >= sessions.size()) return;
      auto& session = sessions[index];
      session->outbox.push_back(std::move(item));
      session->wake.cancel();
    });
  }
};

PusherServer::PusherServer(TestCert cert) : state_(std::make_unique<State>()) {
  state_->cert_pem = cert.cert_pem;
  state_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  state_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back after the bind, so several
  // servers can run side by side.
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(where.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(where);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() would return at once without work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// Stopping abandons open connections without close frames; the join ensures that nothing uses the
// state when it is destroyed.
PusherServer::~PusherServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t PusherServer::port() const { return state_->port; }

const std::string& PusherServer::cert_pem() const { return state_->cert_pem; }

services::chat::PusherEndpoint PusherServer::endpoint() const {
  services::chat::PusherEndpoint endpoint;
  endpoint.scheme = "wss";
  endpoint.host = "127.0.0.1";
  endpoint.port = state_->port;
  // The server's own certificate is handed over as the authority, so the client can verify it.
  endpoint.ca_pem = state_->cert_pem;
  return endpoint;
}

void PusherServer::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = behaviour;
}

std::size_t PusherServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

// Throws std::out_of_range for an unknown index, whereas received() gives an empty list and
// ended() gives false.
PusherServer::Handshake PusherServer::handshake(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return state_->records.at(index).handshake;
}

std::vector<std::string> PusherServer::received(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->records.size()) return {};
  return state_->records[index].received;
}

bool PusherServer::ended(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return index < state_->records.size() && state_->records[index].ended;
}

bool PusherServer::closed_by_client(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return index < state_->records.size() && state_->records[index].closed_by_client;
}

void PusherServer::send_text(std::size_t index, std::string text) {
  state_->enqueue(index, {Outgoing::Kind::Text, std::move(text)});
}

void PusherServer::send_binary(std::size_t index, std::string bytes) {
  state_->enqueue(index, {Outgoing::Kind::Binary, std::move(bytes)});
}

void PusherServer::close(std::size_t index) { state_->enqueue(index, {Outgoing::Kind::Close, {}}); }

void PusherServer::drop(std::size_t index) { state_->enqueue(index, {Outgoing::Kind::Drop, {}}); }

// Polls every millisecond and checks at least once, even with a guard of zero. The condition runs
// without the mutex held, so it may call the accessors above, which lock it themselves.
bool PusherServer::wait_until(const std::function<bool()>& condition, std::chrono::seconds guard) {
  const auto limit = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantorel::test
