/*
 * Judges a player's HTTP request from the bytes gathered so far, and cuts the outgoing stream into
 * whole transport packets. The verdict keeps no state, so the caller passes the whole buffer again
 * after each NeedMore. The cutter does carry state: the bytes of an unfinished packet wait in the
 * remainder for the next piece.
 */
#include "services/hls_pipe/player_request.hpp"

#include <algorithm>
#include <string>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace vantorel::services::hls_pipe {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";


}  // namespace

bool is_get_method(std::string_view method) { return core::ascii::iequals(method, "get"); }

RequestVerdict judge_player_request(std::span<const std::uint8_t> buffer, std::string_view path) {
  if (buffer.size() < 4) return RequestVerdict::NeedMore;
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  const std::size_t blank = bytes.find(kBlankLine);
  if (blank == std::string_view::npos) {
    // The limit counts only while the blank line is missing; a buffer of exactly kMaxRequestHead
    // bytes may still grow.
    return buffer.size() > kMaxRequestHead ? RequestVerdict::TooLong : RequestVerdict::NeedMore;
  }

  // This string must outlive the parsing below, because line is a view into it.
  const std::string head = core::unicode::to_valid_utf8(bytes.substr(0, blank));
  std::string_view line(head);
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const auto words = core::unicode::split_white_space(line);
  const std::string_view method = words.size() > 0 ? words[0] : std::string_view{};
  std::string_view target = words.size() > 1 ? words[1] : std::string_view{};
  // The query plays no part in the match: "/a?x=1" is compared as "/a".
  if (const std::size_t query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);

  // The path decides before the method: a wrong path is 404 whatever was asked.
  if (target != path) return RequestVerdict::NotFound;
  if (core::ascii::iequals(method, "head")) return RequestVerdict::Head;
  if (is_get_method(method)) return RequestVerdict::Get;
  return RequestVerdict::MethodNotAllowed;
}

std::size_t cut_to_packets(PacketRemainder& rest, std::vector<std::uint8_t>& buffer,
                           std::span<const std::uint8_t> piece) {
  buffer.clear();
  buffer.insert(buffer.end(), rest.bytes.begin(), rest.bytes.begin() + static_cast<std::ptrdiff_t>(rest.count));
  rest.clear();
  buffer.insert(buffer.end(), piece.begin(), piece.end());

  const std::size_t whole = buffer.size() / kTsPacketSize * kTsPacketSize;
  const std::size_t tail = buffer.size() - whole;
  // The tail must be saved before the resize cuts it off. With 188-byte packets, 100 kept bytes
  // and 300 new ones make 400: 376 stay in the buffer and 24 are kept. A piece that completes no
  // packet gives 0.
  std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(whole), buffer.end(), rest.bytes.begin());
  rest.count = tail;
  buffer.resize(whole);
  return whole;
}

}  // namespace vantorel::services::hls_pipe
