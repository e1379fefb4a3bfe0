#pragma once

// The rules of the pipe's loopback HTTP server without its sockets: the fixed
// answers, the judgement of the player's request from the bytes read so far,
// and the cutting of segment bytes into whole transport-stream packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel::services::hls_pipe {

// Sent for GET and HEAD on the stream path; no length, the body ends when the
// connection closes.
inline constexpr std::string_view kStreamHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: video/mp2t\r\n"
    "Cache-Control: no-store\r\n"
    "Accept-Ranges: none\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kMethodNotAllowedAnswer = "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadRequestAnswer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

// The most request bytes read while no blank line has come.
inline constexpr std::size_t kMaxRequestHead = 8192;
// Size of one MPEG transport-stream packet.
inline constexpr std::size_t kTsPacketSize = 188;

// True when `method` is "get" in any mix of ASCII case.
bool is_get_method(std::string_view method);

enum class RequestVerdict {
  NeedMore,          // read again
  TooLong,           // no blank line in more than 8,192 bytes: answer 400
  NotFound,          // another path: answer 404
  Head,              // answer with the stream header only
  Get,               // answer with the stream header and stream
  MethodNotAllowed,  // answer 405
};

// What to do with the request bytes read so far (`buffer`, from the first byte
// of the connection) on a server whose stream lives at `path`. The path is
// compared byte for byte before the method is looked at; a query is ignored.
RequestVerdict judge_player_request(std::span<const std::uint8_t> buffer, std::string_view path);

// The tail of the last piece that did not fill a whole packet.
struct PacketRemainder {
  std::array<std::uint8_t, kTsPacketSize> bytes{};
  std::size_t count = 0;

  void clear() { count = 0; }
};

// Fills `buffer` with the remainder followed by `piece`, keeps the bytes after
// the largest multiple of 188 in `rest` and leaves that multiple (returned) in
// `buffer`. The buffer's capacity is reused.
std::size_t cut_to_packets(PacketRemainder& rest, std::vector<std::uint8_t>& buffer,
                           std::span<const std::uint8_t> piece);

}  // namespace vantorel::services::hls_pipe
