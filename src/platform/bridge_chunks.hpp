#pragma once

// Long texts on their way to the page. Handing WebKit one very long answer or
// event payload keeps the main thread inside a single WebKit call for as long
// as the text takes to become a script value (seconds for tens of megabytes),
// and nothing else, not even a request to quit, is taken meanwhile. So a text
// longer than one piece goes over in pieces, one WebKit call each, with turns
// of the main loop in between, and the page puts them together.

#include <cstddef>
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

}  // namespace vantorel::platform
