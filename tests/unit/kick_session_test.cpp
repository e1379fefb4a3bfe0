// Session-token clean-up, percent decoding and the cookie header.

#include "services/kick_auth/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kick_session_test {

namespace {

namespace auth = vantorel::services::kick_auth;

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(CleanSessionToken, FollowsTheOrderOfItsSteps) {
  const std::vector<TextCase> cases = {
      {"abc", "abc"},
      {"  \"Bearer 12%7Cab%2Bc\"  ", "12|ab+c"},  // blanks, quotes, prefix, escapes
      {"bearer tok", "tok"},
      {"BEARER tok", "BEARER tok"},  // any other spelling stays
      {"Bearer", "Bearer"},          // six bytes: kept
      {"Bearer ", "Bearer"},         // trimmed to "Bearer" first, so the prefix is not there
      {"Bearer  x", "x"},            // one blank removed with the prefix, the other by the last trim
      {"\"\"\"tok\"\"", "tok"},      // runs of quotes at both ends
      {"a\"b", "a\"b"},              // quotes inside stay
      {" \" \" ", ""},               // blanks and quotes only
      {"\" Bearer tok \"", "tok"},   // trimmed again after the quotes
      {"\"%20tok%20\"", "tok"},      // decoded blanks are trimmed at the end
      {"Bearer%20tok", "Bearer tok"},  // the prefix is looked for before decoding
      {"a+b", "a+b"},
      {"\u3000tok\u00a0", "tok"},    // Unicode white space
      {"%FFx", "\xEF\xBF\xBDx"},     // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(auth::clean_session_token(c.input), c.expected) << c.input;
}

TEST(PercentDecode, DecodesOnlyCompleteEscapesInOnePass) {
  const std::vector<TextCase> cases = {
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%4", "%4"},      // one byte after the sign
      {"x%", "x%"},      // sign last
      {"%zz", "%zz"},    // not hexadecimal: kept with the letters
      {"%%41", "%A"},    // the bytes after a lone sign are examined normally
      {"%2541", "%41"},  // decoded once only
      {"a+b", "a+b"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3%BC", "\xC3\xBC"},  // a valid two-byte sequence
      {"%C3", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::percent_decode(c.input), c.expected) << c.input;
}

TEST(CookieHeader, JoinsCompletePairsInOrder) {
  using Pairs = std::vector<auth::CookiePair>;
  EXPECT_EQ(auth::cookie_header({}), "");
  EXPECT_EQ(auth::cookie_header(Pairs{{"", "v"}, {"n", ""}}), "");
  EXPECT_EQ(auth::cookie_header(Pairs{{"b", "2"}, {"", "x"}, {"a", "%22q%22"}, {"c", ""}, {"d", "a=b"}}),
            "b=2; a=%22q%22; d=a=b");
}

}  // namespace

}  // namespace kick_session_test
