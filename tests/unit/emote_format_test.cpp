/*
 * Checks how chat text with emote codes such as :kekw: is turned into [emote:id:name] tokens. A
 * table of cases drives format_message over whole messages, covering white space, letter case,
 * word boundaries and the order of the emote list. A separate test calls emote_token on single
 * words with a plain list of name and id pairs, mainly to pin down when a word must come back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/kick.hpp"
#include "services/kick_auth/emote_token.hpp"

namespace emote_format_test {

using vantorel::commands::kick::format_message;
using vantorel::services::kick_auth::emote_token;
using vantorel::services::kick_auth::EmoteNameId;
using vantorel::services::kick_auth::KickEmote;

namespace {

struct FormatCase {
  const char* what;
  std::string content;
  std::vector<KickEmote> emotes;
  std::string expected;
};

// Takes the id first, then the name; the last two KickEmote fields are the same in every case.
KickEmote emote(std::string id, std::string name) { return KickEmote{std::move(id), std::move(name), "", false}; }

const std::vector<KickEmote> kKekw = {emote("37226", "KEKW")};

// "Şeker" and "şeker" in UTF-8.
const std::string kSekerCapital =
    "\xc5\x9e"
    "eker";
// The literal is split because a hex escape takes in every hex digit after it: joined up, the "e"
// of "eker" would become part of \x9f.
const std::string kSekerSmall =
    "\xc5\x9f"
    "eker";

// An empty emote list must leave the text untouched byte for byte, while a non-empty one also
// normalises white space, even if no code matches. For ":::" with an emote named ":", the outer
// colons are the delimiters and the middle one is the name, giving "[emote:7::]".
const std::vector<FormatCase> kCases = {
    {"no emotes: text exactly as given", "  hello  :KEKW:\tworld\r\n", {}, "  hello  :KEKW:\tworld\r\n"},
    {"no emotes: only white space kept", " \t\n", {}, " \t\n"},
    {"typed case replaced by the stored name", "hello  :kekw:\tworld", kKekw, "hello [emote:37226:KEKW] world"},
    {"runs of white space collapse, ends trimmed", "\n  a   b\t\tc  ", kKekw, "a b c"},
    // VT, FF, NEL, no-break space, ideographic space, line separator all split.
    {"Unicode white space splits",
     "a\vb\fc\xc2\x85"
     "d\xc2\xa0"
     "e\xe3\x80\x80"
     "f\xe2\x80\xa8g",
     kKekw, "a b c d e f g"},
    // A zero-width space is not White_Space: it stays inside the word.
    {"zero-width space is no separator", "a\xe2\x80\x8b :kekw:", kKekw, "a\xe2\x80\x8b [emote:37226:KEKW]"},
    {"only white space gives nothing", " \t\xe3\x80\x80\n", kKekw, ""},
    {"one or two colons stay", ": :: :kekw:", kKekw, ": :: [emote:37226:KEKW]"},
    {"one-letter name, other case", ":k: :K:", {emote("9", "K")}, "[emote:9:K] [emote:9:K]"},
    {"code inside a word stays", "text:kekw: :kekw:text", kKekw, "text:kekw: :kekw:text"},
    {"two codes without a space stay", ":kekw::kekw:", kKekw, ":kekw::kekw:"},
    {"unknown code stays", ":nope: :kekw", kKekw, ":nope: :kekw"},
    {"longer or shorter name does not match", ":kekww: :kek:", kKekw, ":kekww: :kek:"},
    {"first matching emote wins", ":KEKW:", {emote("1", "KEKW"), emote("2", "kekw")}, "[emote:1:KEKW]"},
    {"first matching emote wins, reversed", ":KEKW:", {emote("2", "kekw"), emote("1", "KEKW")}, "[emote:2:kekw]"},
    {"non-ASCII letters compared exactly",
     ":" + kSekerCapital + ":",
     {emote("5", kSekerSmall)},
     ":" + kSekerCapital + ":"},
    {"ASCII letters folded around non-ASCII ones",
     ":\xc5\x9e"
     "EKER:",
     {emote("5", kSekerCapital)},
     "[emote:5:" + kSekerCapital + "]"},
    {"picker token passes unchanged", "[emote:37226:KEKW] :kekw:", kKekw, "[emote:37226:KEKW] [emote:37226:KEKW]"},
    {"colon-only name", ":::", {emote("7", ":")}, "[emote:7::]"},
};

class FormatMessageTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatMessageTest, Formats) {
  const FormatCase& c = GetParam();
  // The case's description is printed on failure, since the strings alone may differ only in
  // invisible characters.
  EXPECT_EQ(format_message(c.content, c.emotes), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatMessageTest, ::testing::ValuesIn(kCases));

TEST(EmoteToken, ReturnsTheWordWhenNoPairMatches) {
  // Here the name comes before the id, the reverse of the emote() helper.
  const std::vector<EmoteNameId> pairs = {{"KEKW", "1"}, {"LUL", "2"}};
  EXPECT_EQ(emote_token(":lul:", pairs), "[emote:2:LUL]");
  EXPECT_EQ(emote_token(":lul", pairs), ":lul");
  EXPECT_EQ(emote_token("lul:", pairs), "lul:");
  // Two colons enclose no name, so there is nothing to look up.
  EXPECT_EQ(emote_token("::", pairs), "::");
  EXPECT_EQ(emote_token(":lul:", {}), ":lul:");
  // Letters outside A-Z/a-z never fold: '@' (0x40) and '`' (0x60) sit next to them.
  EXPECT_EQ(emote_token(":@:", std::vector<EmoteNameId>{{"`", "3"}}), ":@:");
}

}  // namespace

}  // namespace emote_format_test
