#pragma once

// A stand-in for the Pusher websocket service on loopback: a TLS websocket
// server on 127.0.0.1 (an ephemeral port, a certificate made at start) with
// its own thread. It greets each connection like the service does (or closes
// it at once), records the handshake and every text frame a client sends,
// and sends whatever frames a test scripts. It never answers on its own
// beyond the greeting, so a test decides when the server falls silent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/chat/chat_task.hpp"
#include "support/test_cert.hpp"

namespace vantorel::test {

// {"event":"pusher:connection_established","data":"{...}"} as the service greets.
std::string pusher_greeting();
// {"event":EVENT,"data":DATA} where DATA is the given text as a JSON string.
std::string pusher_event(std::string_view event, std::string_view data_text);
// A chat-message event ("App\Events\ChatMessageEvent") carrying `data_json` as its data text.
std::string pusher_chat_event(std::string_view data_json);

class PusherServer {
 public:
  struct Behaviour {
    bool greet = true;           // send the greeting right after the handshake
    bool close_at_once = false;  // send a close frame right after the handshake instead
    // Answer each "pusher:ping" with a "pusher:pong", as the service does, so
    // that a long test's quiet stretch is not a server fallen silent.
    bool answer_pings = false;
  };

  struct Handshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first value of a header (names compared without regard to ASCII case), or "".
    std::string header(std::string_view name) const;
  };

  // Starts listening at once; the destructor stops the server and joins its thread.
  explicit PusherServer(TestCert cert = make_test_cert());
  ~PusherServer();
  PusherServer(const PusherServer&) = delete;
  PusherServer& operator=(const PusherServer&) = delete;

  std::uint16_t port() const;
  const std::string& cert_pem() const;
  // wss to 127.0.0.1:port with the program's path and query, trusting only this server's certificate.
  services::chat::PusherEndpoint endpoint() const;

  // Applies to connections accepted from now on.
  void set_behaviour(Behaviour behaviour);

  // Connections whose websocket handshake completed, in order (index 0 first).
  std::size_t connections() const;
  Handshake handshake(std::size_t index) const;
  // Text frames received on a connection, in order.
  std::vector<std::string> received(std::size_t index) const;
  // True once the connection has ended (any way); closed_by_client() tells whether a close frame of the
  // client ended it.
  bool ended(std::size_t index) const;
  bool closed_by_client(std::size_t index) const;

  void send_text(std::size_t index, std::string text);
  void send_binary(std::size_t index, std::string bytes);
  // A close frame (normal closure).
  void close(std::size_t index);
  // Drops the connection as a failing network or server does: the socket is
  // closed with no close frame and no TLS close notification.
  void drop(std::size_t index);

  // Polls until `condition` holds; false when it did not within `guard`
  // (a limit that only catches a hung test).
  static bool wait_until(const std::function<bool()>& condition, std::chrono::seconds guard = std::chrono::seconds(30));

  struct State;  // the server's internals

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantorel::test
