#include "platform/bridge_chunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace bridge_chunks_test {

using vantorel::platform::split_into_pieces;

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

TEST(BridgePieces, EveryPieceIsWithinTheBoundAndWholeUtf8) {
  // "ğ" is two bytes, "€" three, "😀" four: at every piece size each cut that
  // would split one of them moves back to its first byte.
  const std::string text = "ab\xC4\x9F" "c\xE2\x82\xAC" "d\xF0\x9F\x98\x80" "ef\xF0\x9F\x98\x80\xE2\x82\xAC" "g";
  for (std::size_t most = 4; most <= text.size() + 1; ++most) {
    const auto pieces = split_into_pieces(text, most);
    EXPECT_EQ(joined(pieces), text) << "at " << most;
    for (std::string_view piece : pieces) {
      EXPECT_FALSE(piece.empty()) << "at " << most;
      EXPECT_LE(piece.size(), most) << "at " << most;
      EXPECT_TRUE(vantorel::core::unicode::is_valid_utf8(piece)) << "at " << most << ": " << piece;
    }
  }
}

TEST(BridgePieces, CountsAndEdges) {
  struct Case {
    std::string text;
    std::size_t most;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", 8, {}},
      {"abcdefgh", 8, {"abcdefgh"}},
      {"abcdefghi", 8, {"abcdefgh", "i"}},
      {"abc\xF0\x9F\x98\x80", 4, {"abc", "\xF0\x9F\x98\x80"}},
      // A size below one character's longest form counts as four.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      // Not UTF-8: cut where the size says.
      {"\x80\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80\x80"}},
  };
  for (const Case& c : cases) {
    const auto pieces = split_into_pieces(c.text, c.most);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.text;
  }
  // A long list goes as pieces of the default size, all but the last full.
  const std::string list(std::size_t{1} << 20, 'x');
  const auto pieces = split_into_pieces(list);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces.front().size(), vantorel::platform::kBridgePieceBytes);
}

}  // namespace bridge_chunks_test
