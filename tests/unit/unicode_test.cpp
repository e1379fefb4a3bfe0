#include "core/unicode.hpp"

#include <gtest/gtest.h>

namespace unicode_test {

namespace u = vantorel::core::unicode;

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
  struct Case {
    const char* in;
    const char* trimmed;
  };
  const Case cases[] = {
      {"  abc \t\r\n", "abc"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},          // no-break space, ideographic space
      {"\xE2\x80\xA8" "a b" "\xC2\x85", "a b"},          // line separator, NEL
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},      // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(u::trim(c.in), c.trimmed) << c.in;
  EXPECT_EQ(u::trim_end("x \n"), "x");
  EXPECT_EQ(u::trim_start(" \nx "), "x ");
  EXPECT_EQ(u::remove_white_space(" a\xC2\xA0 b\tc "), "abc");
}

TEST(Unicode, CaseMappingIsRootLocaleNotTurkish) {
  // The Turkish locale would map I to dotless ı; the root locale maps it to i.
  EXPECT_EQ(u::to_lower("KICK Iİ ÇĞŞ"), "kick ii\xCC\x87 çğş");
  EXPECT_EQ(u::to_upper("ıi straße"), "II STRASSE");
}

TEST(Unicode, Utf8Validation) {
  EXPECT_TRUE(u::is_valid_utf8("çğ 🎮"));
  EXPECT_FALSE(u::is_valid_utf8("\xC3"));
  EXPECT_FALSE(u::is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(u::is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(u::to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(u::to_lower("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace unicode_test
