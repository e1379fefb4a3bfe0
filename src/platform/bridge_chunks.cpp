/*
 * Cuts long texts for the page and keeps the calls to it in one first-in, first-out queue. An
 * event payload or reply value over the piece size is queued as numbered pieces, followed by the
 * call that names them; other calls go through send, which queues them only if something already
 * waits. The caller makes a returned call at once and fetches waiting ones with take.
 */
#include "platform/bridge_chunks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vantorel::platform {

namespace {

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string_view> split_into_pieces(std::string_view text, std::size_t most) {
  // At least 4, so that a whole character fits and each cut moves forward. With `most` 4, the six
  // bytes of `aaa€` would be cut inside the `€`; the cut steps back to byte 3, giving `aaa` and
  // `€`.
  most = std::max<std::size_t>(most, 4);
  std::vector<std::string_view> pieces;
  pieces.reserve(text.size() / most + 1);
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = std::min(text.size(), from + most);
    if (to < text.size()) {
      // Back to the start of the character the cut would split (a UTF-8
      // character has at most three bytes after its first).
      std::size_t start = to;
      while (start > from && to - start < 4 && continues_character(text[start])) --start;
      // If no character start turns up within four bytes, the text is not UTF-8 and the cut stays
      // at the size limit.
      if (start > from && !continues_character(text[start])) to = start;
    }
    pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  return pieces;
}

std::optional<BridgeCall> BridgeOutbox::send(BridgeCall call) {
  if (waiting_.empty()) return call;
  waiting_.push_back(std::move(call));
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> BridgeOutbox::queue_pieces(std::string_view text) {
  const std::uint32_t number = next_pieces_++;
  const std::vector<std::string_view> pieces = split_into_pieces(text, piece_bytes_);
  for (std::string_view piece : pieces) {
    BridgeCall next;
    next.pieces = number;
    // Copied, because the view points into the caller's text, which may be gone before this call
    // is taken.
    next.text = std::string(piece);
    waiting_.push_back(std::move(next));
  }
  return {number, static_cast<std::uint32_t>(pieces.size())};
}

std::optional<BridgeCall> BridgeOutbox::event(std::string name, std::string payload) {
  BridgeCall call;
  call.name = std::move(name);
  // A payload of exactly the piece size goes whole: by default 262144 bytes make one call, 262145
  // ASCII bytes two pieces and the event.
  if (payload.size() > piece_bytes_) {
    // The event names its pieces, which the page is sent before it.
    const auto [pieces, count] = queue_pieces(payload);
    call.kind = BridgeCall::Kind::EventFromPieces;
    call.pieces = pieces;
    call.count = count;
    waiting_.push_back(std::move(call));
    return std::nullopt;
  }
  call.kind = BridgeCall::Kind::Event;
  call.text = std::move(payload);
  return send(std::move(call));
}

std::optional<BridgeCall> BridgeOutbox::reply(std::function<void(const std::string&)> answer, std::string value) {
  BridgeCall call;
  call.kind = BridgeCall::Kind::Reply;
  call.answer = std::move(answer);
  if (value.size() > piece_bytes_) {
    // The answer names the pieces, which the page is sent before it.
    const auto [pieces, count] = queue_pieces(value);
    // The answer gets this text in place of the value, such as {"pieces":7,"count":2}.
    call.text = fmt::format(R"({{"pieces":{},"count":{}}})", pieces, count);
    waiting_.push_back(std::move(call));
    return std::nullopt;
  }
  call.text = std::move(value);
  return send(std::move(call));
}

std::optional<BridgeCall> BridgeOutbox::channel(std::uint32_t channel, std::string payload) {
  BridgeCall call;
  call.kind = BridgeCall::Kind::Channel;
  call.channel = channel;
  call.text = std::move(payload);
  return send(std::move(call));
}

std::optional<BridgeCall> BridgeOutbox::take() {
  if (waiting_.empty()) return std::nullopt;
  BridgeCall next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

}  // namespace vantorel::platform
