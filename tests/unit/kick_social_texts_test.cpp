// The pure pieces of the follow, emote and chat-send actions: the channel name
// the account compares by, addresses with encoded slugs, follow-state answers
// and refusals, emote lists (ids, categories, order, repeats), emote-picture
// ids, types and Base64, message checks, request bodies byte for byte and the
// send errors. Texts stored mis-encoded are compared as hex.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "services/kick_auth/chat_send.hpp"
#include "services/kick_auth/emote_image.hpp"
#include "services/kick_auth/emotes.hpp"
#include "services/kick_auth/follow.hpp"
#include "support/test_support.hpp"

namespace kick_social_texts_test {

namespace {

namespace auth = vantorel::services::kick_auth;
using auth::FollowState;
using auth::KickEmote;
using vantorel::test::hex;

// Counts units, not bytes: a two-byte letter repeated 500 times gives 1000 bytes but 500 code
// points, which is what the message limit tests need. Zero times gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// ---- channel names and addresses --------------------------------------------------------

TEST(AccountChannelName, NormalisesThenLowerCasesInTheRootLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Name ", "name"},
      {"@@name//", "name"},
      {"https://kick.com/Name/", "name"},
      {"@https://www.kick.com/XQC", "xqc"},
      {"kick.com/kick.com/a b", "ab"},
      {"\xC4\xB0sim", "i\xCC\x87sim"},  // İsim: root locale, not Turkish
      {"   ", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(auth::account_channel_name(name), expected) << name;
}

TEST(FollowAddresses, SlugsArePercentEncodedPathSegments) {
  vantorel::services::kick_api::KickEnvironment env;
  // A made-up root shows that the addresses are built from the environment and not from a fixed
  // host.
  env.web_root = "https://kick.test";
  EXPECT_EQ(auth::follow_state_url(env, "name"), "https://kick.test/api/v2/channels/name/me");
  EXPECT_EQ(auth::follow_request_url(env, "name"), "https://kick.test/api/v2/channels/name/follow");
  EXPECT_EQ(auth::channel_page_url(env, "name"), "https://kick.test/name");
  // The slug must stay one path segment. Unencoded, its slashes would add segments, ? would start
  // a query and # a fragment, and the /me at the end would no longer be part of the path. The dots
  // stay as they are, since they need no encoding.
  EXPECT_EQ(auth::follow_state_url(env, "a/../b?x#y"), "https://kick.test/api/v2/channels/a%2F..%2Fb%3Fx%23y/me");
  EXPECT_EQ(auth::channel_page_url(env, "\xC3\xA7"), "https://kick.test/%C3%A7");
  // The percent sign is encoded as well, so a slug has to be passed in plain form: one that is
  // already encoded would be encoded twice.
  EXPECT_EQ(auth::channel_emotes_url(env, "a%b"), "https://kick.test/emotes/a%25b");
  EXPECT_EQ(auth::channel_emotes_url(env, ""), "https://kick.test/emotes/");
  // Percent-encoding leaves dots alone, and a segment of one or two dots has a special meaning in
  // a path, while an empty one names no channel. This separate check covers those three names; the
  // address functions do not refuse them, as the empty slug above shows. Three dots, or a dot
  // before a letter, are ordinary names.
  for (const char* name : {"", ".", ".."}) EXPECT_FALSE(auth::is_channel_path_name(name)) << name;
  for (const char* name : {"a", "...", ".a"}) EXPECT_TRUE(auth::is_channel_path_name(name)) << name;
}

// ---- follow state and refusals ------------------------------------------------------------

TEST(FollowStateAnswer, ABooleanUnderTheFirstKeyPresentDecides) {
  struct Case {
    unsigned status;
    std::string body;
    FollowState expected;
  };
  // The lookup stops at the first key that is present, not at the first usable one: with
  // "is_following":null the answer stays undetermined, although "following" is true. Only a real
  // boolean decides, so 1 and "yes" do not. The status is weighed as well: 299 is still a success,
  // while 302 and 401 are undetermined even with a body that says true.
  const std::vector<Case> cases = {
      {200, R"({"is_following":true})", FollowState::Following},
      {299, R"({"is_following":false,"following":true})", FollowState::NotFollowing},
      {200, R"({"is_following":"yes","following":true})", FollowState::Undetermined},
      {200, R"({"is_following":null,"following":true})", FollowState::Undetermined},
      {200, R"({"following":false})", FollowState::NotFollowing},
      {200, R"({"following":1})", FollowState::Undetermined},
      {200, R"({})", FollowState::Undetermined},
      {200, R"([true])", FollowState::Undetermined},
      {200, "<html></html>", FollowState::Undetermined},
      {204, "", FollowState::Undetermined},
      {401, R"({"is_following":true})", FollowState::Undetermined},
      {302, R"({"is_following":true})", FollowState::Undetermined},
      {0, "", FollowState::Undetermined},
  };
  // The table holds the status as unsigned and the function is called with 16 bits; all the values
  // used here fit.
  for (const auto& c : cases)
    EXPECT_EQ(auth::follow_state_of(static_cast<std::uint16_t>(c.status), c.body), c.expected)
        << c.status << " " << c.body;
}

TEST(FollowRefusal, TheAnswersMessageOrTheStatus) {
  // As with the follow state, the first key present settles the matter. A "message" that is a
  // number or an empty string is not replaced by "error"; the text then falls back to the status,
  // as in the second and fifth rows. "error" is used only when there is no "message" at all.
  // Bodies that are not JSON objects also give the status.
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {400, R"({"message":"Too many"})", "Takip isteği başarısız: Too many"},
      {400, R"({"message":5,"error":"x"})", "Takip isteği başarısız (HTTP 400)"},
      {400, R"({"error":"x"})", "Takip isteği başarısız: x"},
      {401, R"({"message":"","error":"x"})", "Takip isteği başarısız (HTTP 401)"},
      {500, "<html>oops</html>", "Takip isteği başarısız (HTTP 500)"},
      {404, R"(["message"])", "Takip isteği başarısız (HTTP 404)"},
      {0, "", "Takip isteği başarısız (HTTP 0)"},
  };
  for (const auto& [status, body, text] : cases) {
    const auto error = auth::follow_failure(static_cast<std::uint16_t>(status), body);
    EXPECT_EQ(error.kind(), vantorel::core::AppError::Kind::General);
    EXPECT_EQ(error.message(), text) << body;
  }
}

// ---- emote lists ------------------------------------------------------------------------------

TEST(EmoteCategory, WordsFirstThenTheChannelsOwnSlug) {
  // Each row holds the group's id, the group's slug and the expected category. The three words
  // must match exactly, so "global" and "Global " are not recognised, and the group's slug then
  // decides: equal to the channel's own slug gives Channel, different gives Subscribed. That
  // comparison is case-sensitive too, which is why "Chan" against "chan" is Subscribed.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Global", "chan", "Global"},     {"Collectibles", "x", "Collectibles"}, {"Emoji", "chan", "Emoji"},
      {"global", "other", "Subscribed"}, {"Global ", "chan", "Channel"},      {"123", "chan", "Channel"},
      {"9", "Chan", "Subscribed"},       {"", "", "Subscribed"},
  };
  for (const auto& [id, slug, category] : cases)
    EXPECT_EQ(auth::emote_category(id, slug, "chan"), category) << id << "/" << slug;
  // Two empty slugs are equal, so this counts as the channel's own group; an empty slug against
  // "chan" above does not.
  EXPECT_EQ(auth::emote_category("", "", ""), "Channel");
}

TEST(ChannelEmotes, IdentifierFormsAndSkippedEntries) {
  // One bad entry must not cost the others. Ids may be strings or integers in the signed 64-bit
  // range; a fraction, a boolean or 9223372036854775808 drops that emote alone, and so does a
  // missing or non-text name. A group whose "emotes" is no array adds nothing. "subscribers_only"
  // counts only as a boolean, so "yes" gives false. In the fourth group neither id nor slug is
  // text, which ends as Subscribed.
  const std::string body = R"([
    {"id": 7, "slug": "chan", "emotes": [
      {"id": 37226, "name": "KEKW", "subscribers_only": true},
      {"id": "abc", "name": "Str"},
      {"id": -5, "name": "Neg", "subscribers_only": "yes"},
      {"id": 1.5, "name": "Frac"},
      {"id": 9223372036854775808, "name": "Huge"},
      {"id": 9223372036854775807, "name": "Max"},
      {"id": true, "name": "Bool"},
      {"id": 3},
      {"id": 4, "name": 4},
      "not an emote"
    ]},
    {"id": "Global", "slug": "chan", "emotes": "none"},
    {"id": "Emoji", "emotes": [{"id": "e1", "name": "smile"}]},
    {"id": 2.5, "slug": 3, "emotes": [{"id": "s1", "name": "sub"}]},
    ["not", "a", "group"]
  ])";
  auto emotes = auth::read_channel_emotes(body, "chan");
  ASSERT_TRUE(emotes.has_value()) << emotes.error().display_text();
  // The groups are merged and sorted by lower-cased name: kekw, max, neg, smile, str, sub. Integer
  // ids have become decimal text, with the sign kept for -5.
  const std::vector<KickEmote> expected = {
      {"37226", "KEKW", "Channel", true}, {"9223372036854775807", "Max", "Channel", false},
      {"-5", "Neg", "Channel", false},    {"e1", "smile", "Emoji", false},
      {"abc", "Str", "Channel", false},   {"s1", "sub", "Subscribed", false},
  };
  EXPECT_EQ(*emotes, expected);
}

TEST(ChannelEmotes, OtherJsonGivesNothingAndTextThatIsNotJsonFails) {
  // Valid JSON of another shape is an empty list and not an error, so a caller cannot tell it from
  // a channel without emotes. Only text that fails to parse, as in the loop below, is reported.
  for (const char* body : {"[]", "{}", "null", "5", R"("text")"}) {
    auto emotes = auth::read_channel_emotes(body, "chan");
    ASSERT_TRUE(emotes.has_value()) << body;
    EXPECT_TRUE(emotes->empty()) << body;
  }
  for (const char* body : {"<html>not found</html>", "", "[1,"}) {
    auto emotes = auth::read_channel_emotes(body, "chan");
    ASSERT_FALSE(emotes.has_value()) << body;
    // "Emote listesi okunamadý", stored with a Latin-1 letter.
    EXPECT_EQ(hex(emotes.error().message()), hex("Emote listesi okunamad") + "c3bd") << body;
    EXPECT_EQ(emotes.error().kind(), vantorel::core::AppError::Kind::General);
  }
}

TEST(ChannelEmotes, SortedByRootLowerCaseBytesThenNeighbouringRepeatsDropped) {
  struct Case {
    const char* name;
    std::vector<KickEmote> in;
    std::vector<std::string> out;  // "id:name:category"
  };
  // Equal keys must keep their order, because the first of a run of repeats survives: in "repeat
  // of name and id" the Global entry stays, and the category plays no part in the comparison.
  // Repeats are looked for only next to each other, so in "repeat only among neighbours" the emote
  // with id 8 separates the two with id 9 and all three stay. The repeat check ignores case for
  // ASCII only: the last two names share a sort key and an id, yet both remain.
  const std::vector<Case> cases = {
      {"letters", {{"1", "b", "", false}, {"2", "A", "", false}, {"3", "c", "", false}}, {"2:A:", "1:b:", "3:c:"}},
      {"prefix first", {{"1", "ab", "", false}, {"2", "A", "", false}}, {"2:A:", "1:ab:"}},
      // İ lower-cases to i + U+0307 (CC 87), which sorts after every ASCII letter.
      {"dotted capital I",
       {{"1", "\xC4\xB0" "b", "", false}, {"2", "ia", "", false}, {"3", "iz", "", false}},
       {"2:ia:", "3:iz:", "1:\xC4\xB0" "b:"}},
      // Final capital sigma lower-cases to ς (CF 82), before σ (CF 83).
      {"final sigma",
       {{"1", "\xCE\x9F\xCF\x83", "", false}, {"2", "\xCE\x9F\xCE\xA3", "", false}},
       {"2:\xCE\x9F\xCE\xA3:", "1:\xCE\x9F\xCF\x83:"}},
      {"same lower case keeps answer order",
       {{"1", "Kekw", "", false}, {"2", "KEKW", "", false}, {"3", "kekw", "", false}},
       {"1:Kekw:", "2:KEKW:", "3:kekw:"}},
      {"repeat of name and id",
       {{"9", "KEKW", "Global", false}, {"9", "kekw", "Channel", false}, {"9", "KEKW", "Channel", false}},
       {"9:KEKW:Global"}},
      {"repeat only among neighbours",
       {{"9", "a", "G", false}, {"8", "A", "C", false}, {"9", "a", "S", false}},
       {"9:a:G", "8:A:C", "9:a:S"}},
      {"non-ASCII case is not ignored for repeats",
       {{"5", "\xC5\x9E", "", false}, {"5", "\xC5\x9F", "", false}},
       {"5:\xC5\x9E:", "5:\xC5\x9F:"}},
  };
  for (const auto& c : cases) {
    // sort_emotes sorts and shortens the vector in place, so it works on a copy of the constant
    // table row.
    std::vector<KickEmote> emotes = c.in;
    auth::sort_emotes(emotes);
    std::vector<std::string> got;
    for (const auto& e : emotes) got.push_back(e.id + ":" + e.name + ":" + e.category);
    EXPECT_EQ(got, c.out) << c.name;
  }
}

TEST(ChannelEmotes, JsonKeysInRecordOrder) {
  // A default nlohmann::json object would put "category" first, since it sorts its keys. The
  // expected text therefore requires a type that keeps insertion order, unlike the chat message
  // body, where sorted keys are expected.
  EXPECT_EQ(auth::emote_json({"1", "K", "Global", true}).dump(),
            R"({"id":"1","name":"K","category":"Global","subscribers_only":true})");
}

// ---- emote pictures ---------------------------------------------------------------------------

TEST(EmoteImage, IdentifiersAreTheirAsciiDigits) {
  // Digits are gathered from the whole text and anything between them is dropped, so " -1 2 "
  // gives "12" with the sign lost. Twelve digits are accepted and thirteen give no id rather than
  // a shortened one, as does a text without ASCII digits.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"37226", "37226"},
      {"emote-37226x", "37226"},
      {" -1 2 ", "12"},
      {"123456789012", "123456789012"},
      {"1234567890123", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"\xD9\xA3\xD9\xA4", std::nullopt},  // Arabic-Indic digits
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(auth::emote_image_id(id), expected) << id;
}

TEST(EmoteImage, TypeFromTheFirstBytes) {
  // Short prefixes are enough for some types: four bytes for GIF and two for JPEG, while one byte
  // less falls through. WebP is the answer for whatever is not recognised, including an HTML page
  // and no bytes at all, so this type says nothing about whether the bytes are a picture.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GIF87a...", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF8", "image/gif"},
      {"GIF", "image/webp"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\x89PN", "image/webp"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\xFF\xD8", "image/jpeg"},
      {"\xFF", "image/webp"},
      {"RIFF\x10\0\0\0WEBPVP8 ", "image/webp"},
      {"<html>Not Found</html>", "image/webp"},
      {"", "image/webp"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(auth::sniff_image_type(bytes), type) << hex(bytes);
}

TEST(EmoteImage, Base64IsTheStandardAlphabetWithPadding) {
  // FB FF BF splits into the six-bit values 62, 63, 62, 63, which are + and / in the standard
  // alphabet; the URL variant would give - and _ instead. The two zero bytes need an explicit
  // length, since a string built from the bare literal would end at the first zero and be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(auth::base64(bytes), text) << hex(bytes);
  EXPECT_EQ(auth::image_data_url("GIF89a"), "data:image/gif;base64,R0lGODlh");
}

TEST(EmoteImage, CacheIsEmptiedWhenItHasGrownPastFourHundred) {
  auth::EmoteImageCache cache;
  // The size is checked before an entry is added, and only a size above 400 empties the cache. The
  // 401st insert still finds 400 entries and goes in; the next one finds 401 and clears them all.
  for (int i = 0; i < 401; ++i) cache.insert(std::to_string(i), "u" + std::to_string(i));
  EXPECT_EQ(cache.size(), 401u);
  EXPECT_EQ(cache.find("0"), std::optional<std::string>("u0"));
  cache.insert("0", "again");  // replacing still counts as adding: the cache is emptied first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("0"), std::optional<std::string>("again"));
  EXPECT_EQ(cache.find("1"), std::nullopt);
}

// ---- chat messages ------------------------------------------------------------------------------

TEST(ChatMessageText, TrimmedOfUnicodeWhiteSpaceAndAtMost500CodePoints) {
  const std::string blank_error = "Mesaj boş olamaz";
  const std::string long_error = "Mesaj 500 karakterden uzun olamaz";
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // the text sent, or the error
    bool ok;
  };
  // White space outside ASCII: U+00A0, U+3000 and U+0085. A trim that looks at single ASCII bytes
  // would leave them, and a message made of blanks alone would pass as text.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", next_line = "\xC2\x85";
  // Trimming comes before counting: 10 + 490 + 10 characters are 510 as typed but 490 when
  // measured, and 500 letters between two no-break spaces just fit. Code points are counted, not
  // bytes, so 500 four-byte letters pass at 2000 bytes while 501 ASCII letters are refused. Blanks
  // inside the text are kept.
  const std::vector<Case> cases = {
      {"plain", "merhaba", "merhaba", true},
      {"spaces around", "  a  b \t", "a  b", true},
      {"only white space", " \t\r\n\v\f" + nbsp + ideographic + next_line, blank_error, false},
      {"empty", "", blank_error, false},
      {"500 two-byte letters", repeat("\xC5\x9F", 500), repeat("\xC5\x9F", 500), true},
      {"500 four-byte letters", repeat("\xF0\x9F\x98\x80", 500), repeat("\xF0\x9F\x98\x80", 500), true},
      {"501 letters", repeat("a", 501), long_error, false},
      {"501 two-byte letters", repeat("\xC5\x9F", 501), long_error, false},
      {"490 letters inside 20 blanks", repeat(" ", 10) + repeat("a", 490) + repeat(" ", 10), repeat("a", 490), true},
      {"500 letters inside no-break spaces", nbsp + repeat("a", 500) + nbsp, repeat("a", 500), true},
  };
  for (const auto& c : cases) {
    auto text = auth::checked_message_text(c.content);
    if (c.ok) {
      ASSERT_TRUE(text.has_value()) << c.name;
      EXPECT_EQ(*text, c.expected) << c.name;
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
      // A message refused before sending is InvalidInput, whereas a refusal by the service, built
      // by send_failure, is General.
      EXPECT_EQ(text.error().kind(), vantorel::core::AppError::Kind::InvalidInput) << c.name;
      EXPECT_EQ(text.error().message(), c.expected) << c.name;
    }
  }
}

TEST(ChatMessageBody, CompactWithSortedKeysByteForByte) {
  using nlohmann::json;
  struct Case {
    const char* name;
    std::string text;
    // No reply and an empty reply are different: without a value the body is a plain message,
    // while an empty object already gives type "reply" with its metadata filled with nulls.
    std::optional<json> reply;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain", "merhaba", std::nullopt, R"({"content":"merhaba","type":"message"})"},
      {"quotes, line break, non-ASCII", "\xC5\x9F \"q\"\n\\", std::nullopt,
       "{\"content\":\"\xC5\x9F \\\"q\\\"\\n\\\\\",\"type\":\"message\"}"},
      {"empty reply object", "x", json::object(),
       R"({"content":"x","metadata":{"original_message":{"content":null,"id":null},"original_sender":{"id":null,"username":null}},"type":"reply"})"},
      {"full reply", "cevap", json::parse(R"({"id":"m1","content":"soru","senderId":"","senderUsername":"ayse","x":1})"),
       R"({"content":"cevap","metadata":{"original_message":{"content":"soru","id":"m1"},"original_sender":{"id":"","username":"ayse"}},"type":"reply"})"},
      {"values of any type", "x", json::parse(R"({"id":5,"content":{"b":[1,2.5],"a":true},"senderId":-12})"),
       R"({"content":"x","metadata":{"original_message":{"content":{"a":true,"b":[1,2.5]},"id":5},"original_sender":{"id":-12,"username":null}},"type":"reply"})"},
      {"reply that is no object", "x", json("text"),
       R"({"content":"x","metadata":{"original_message":{"content":null,"id":null},"original_sender":{"id":null,"username":null}},"type":"reply"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::message_body(c.text, c.reply), c.body) << c.name;
}

TEST(ChatMessageSend, AddressKeepsTheRoomsSign) {
  vantorel::services::kick_api::KickEnvironment env;
  env.web_root = "https://kick.test";
  EXPECT_EQ(auth::send_message_url(env, 123), "https://kick.test/api/v2/messages/send/123");
  EXPECT_EQ(auth::send_message_url(env, -5), "https://kick.test/api/v2/messages/send/-5");
}

TEST(ChatMessageSend, RefusalTexts) {
  const std::string permission = "Mesaj gönderilemedi: oturum veya kanal izni yok (abone/takipçi kısıtı olabilir).";
  const std::string slow = "Yavaş mod açık: biraz bekleyip tekrar deneyin.";
  // The status picks the family of texts and only some families look at the body. For 401 and 403
  // the service's own words replace the permission text, and for 422 they are appended to the
  // refusal. 429 has a fixed text whatever the body says, and the remaining statuses show just
  // their number, even when 500 comes with a message. A "message" that is present but no text
  // hides "error", so {"message":{"a":1},"error":"x"} gives the permission text.
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {401, R"({"message":"Yetkisiz"})", "Mesaj gönderilemedi: Yetkisiz"},
      {403, R"({"message":"Banned"})", "Mesaj gönderilemedi: Banned"},
      {403, R"({"error":"Only followers"})", "Mesaj gönderilemedi: Only followers"},
      {403, R"({"message":""})", permission},
      {403, "<html></html>", permission},
      {403, R"({"message":{"a":1},"error":"x"})", permission},
      {401, "", permission},
      {422, "", "Kick mesajı reddetti"},
      {422, R"({"error":"Too long"})", "Kick mesajı reddetti: Too long"},
      {422, R"({"message":"Spam","error":"x"})", "Kick mesajı reddetti: Spam"},
      {429, R"({"message":"Slow down"})", slow},
      {500, R"({"message":"x"})", "Mesaj gönderilemedi (HTTP 500)"},
      {404, "", "Mesaj gönderilemedi (HTTP 404)"},
      {400, "", "Mesaj gönderilemedi (HTTP 400)"},
      {302, "", "Mesaj gönderilemedi (HTTP 302)"},
      {100, "", "Mesaj gönderilemedi (HTTP 100)"},
      {0, "", "Mesaj gönderilemedi (HTTP 0)"},
  };
  for (const auto& [status, body, text] : cases) {
    const auto error = auth::send_failure(static_cast<std::uint16_t>(status), body);
    // The kind is the same for each status, so a caller can tell these refusals apart only by
    // their text.
    EXPECT_EQ(error.kind(), vantorel::core::AppError::Kind::General);
    EXPECT_EQ(error.message(), text) << status << " " << body;
  }
}

}  // namespace

}  // namespace kick_social_texts_test
