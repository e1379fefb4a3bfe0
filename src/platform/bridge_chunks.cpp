#include "platform/bridge_chunks.hpp"

#include <algorithm>

namespace vantorel::platform {

namespace {

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string_view> split_into_pieces(std::string_view text, std::size_t most) {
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
      if (start > from && !continues_character(text[start])) to = start;
    }
    pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  return pieces;
}

}  // namespace vantorel::platform
