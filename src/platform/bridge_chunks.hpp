#pragma once

// Long texts on their way to the page. Handing WebKit one very long answer or
// event payload keeps the main thread inside a single WebKit call for as long
// as the text takes to become a script value (seconds for tens of megabytes),
// and nothing else, not even a request to quit, is taken meanwhile. So a text
// longer than one piece goes over in pieces, one WebKit call each, with turns
// of the main loop in between, and the page puts them together.
//
// Everything for the page (events, replies, progress reports) goes through one
// outbox, so that it arrives in the order it was sent: a short reply or event
// waits behind the pieces of a long one sent before it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

// The most bytes of text the bridge hands WebKit in one call.
inline constexpr std::size_t kBridgePieceBytes = std::size_t{256} << 10;

// `text` cut into consecutive pieces of at most `most` bytes (at least 4, the
// longest UTF-8 character), each ending on a whole UTF-8 character, so that
// each piece of a valid UTF-8 text is valid UTF-8 text itself; joined, they
// give `text` back. An empty text gives no pieces. Bytes that are not UTF-8
// are cut where the size says.
std::vector<std::string_view> split_into_pieces(std::string_view text, std::size_t most = kBridgePieceBytes);

// One call to make to the page: a piece of a long text, an event (with its
// payload, or naming the pieces that hold it), a reply (with its value, or
// naming its pieces) or a report to a channel the page opened.
struct BridgeCall {
  enum class Kind { Piece, Event, EventFromPieces, Reply, Channel };
  Kind kind = Kind::Piece;
  std::uint32_t pieces = 0;  // the number of the pieces of one text
  std::uint32_t count = 0;   // how many there are (EventFromPieces)
  std::uint32_t channel = 0;
  std::string name;  // of an event
  std::string text;  // a piece, a payload or a reply's value
  // Hands the page a reply's value; the caller's, never called here.
  std::function<void(const std::string&)> answer;
};

// The calls waiting to go to the page, in the order they were sent. A call
// that nothing waits before is given back to be made at once; everything
// else waits its turn, taken one call at a time.
class BridgeOutbox {
 public:
  explicit BridgeOutbox(std::size_t piece_bytes = kBridgePieceBytes) : piece_bytes_(piece_bytes) {}

  // Each gives the call to make at once, or none when the call (or its
  // pieces) waits in the outbox.
  std::optional<BridgeCall> event(std::string name, std::string payload);
  std::optional<BridgeCall> reply(std::function<void(const std::string&)> answer, std::string value);
  std::optional<BridgeCall> channel(std::uint32_t channel, std::string payload);

  bool empty() const { return waiting_.empty(); }
  // The next waiting call; none when the outbox is empty.
  std::optional<BridgeCall> take();
  void clear() { waiting_.clear(); }

 private:
  // Queues `call` behind the waiting ones, or gives it back when none wait.
  std::optional<BridgeCall> send(BridgeCall call);
  // Queues the pieces of `text`; gives their number and count.
  std::pair<std::uint32_t, std::uint32_t> queue_pieces(std::string_view text);

  std::size_t piece_bytes_;
  std::uint32_t next_pieces_ = 1;
  std::deque<BridgeCall> waiting_;
};

}  // namespace vantorel::platform
