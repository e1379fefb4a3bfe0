#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json_reader_test {

using vantorel::core::json::Reader;

TEST(JsonReader, EscapedSurrogatePairsDecodeToOneFourByteCharacter) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // Worked through for the first row: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which UTF-8 writes
  // as F0 9F 98 80.
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},        // the first character past the 16-bit range
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},        // the last one
      {R"("a\ud83d\ude00b")", "a\xF0\x9F\x98\x80" "b"},  // between plain text
      {R"("\ud7ff\ue000")", "\xED\x9F\xBF\xEE\x80\x80"},  // just outside the surrogates: two characters
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    auto text = reader.read_string();
    ASSERT_TRUE(text.has_value()) << c.text << ": " << text.error().to_string();
    EXPECT_EQ(*text, c.bytes) << c.text;
    EXPECT_TRUE(reader.finish().has_value()) << c.text;
  }
}

TEST(JsonReader, LoneOrUnpairedSurrogatesAreRefused) {
  struct Case {
    const char* text;
    std::string error;
  };
  // Columns count from 1 with the opening quote included, so the first escape fills columns 2 to 7
  // and the second 8 to 13. In the last row column 13 is the closing quote, found where the fourth
  // hex digit belongs.
  const Case cases[] = {
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud83d\ud83d")", "lone leading surrogate in hex escape at line 1 column 13"},
      // A trailing half first: the reader's vocabulary has one name for both halves.
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ude00\ud83d")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\ude0")", "invalid escape at line 1 column 13"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    auto text = reader.read_string();
    ASSERT_FALSE(text.has_value()) << c.text;
    EXPECT_EQ(text.error().to_string(), c.error) << c.text;
  }
}

}  // namespace json_reader_test
