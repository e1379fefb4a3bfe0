#pragma once

// The loopback stream server of a pipe session: accepts the player's one
// connection, answers its request with a fixed header and then writes the
// bodies of the queued segments, cut to whole 188-byte transport-stream
// packets, into that single response while the next segment is opened ahead.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/stop_signal.hpp"
#include "services/hls_pipe/http_client.hpp"
#include "services/hls_pipe/session.hpp"
#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

// What reading the player's request gave: the connection ready for the
// stream, closed (answered or gone), or an error.
struct RequestClosed {};
using PlayerRequestOutcome = std::variant<boost::asio::ip::tcp::socket, RequestClosed, core::AppError>;

// Reads and answers one request on `socket`. A stop of the session closes a
// request that is still being read.
boost::asio::awaitable<PlayerRequestOutcome> read_player_request(boost::asio::ip::tcp::socket socket,
                                                                 std::string path,
                                                                 std::shared_ptr<core::StopSignal> stop,
                                                                 PipeTimings timings);

boost::asio::awaitable<void> serve_pipe(boost::asio::ip::tcp::acceptor listener, std::string path,
                                        std::shared_ptr<PipeHttpClient> client, HeaderMap headers,
                                        std::shared_ptr<SegmentChannel> segments,
                                        std::shared_ptr<core::StopSignal> stop,
                                        std::shared_ptr<SharedPipeStatus> status, PipeTimings timings);

}  // namespace vantorel::services::hls_pipe
