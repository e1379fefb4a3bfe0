/*
 * Feeds literal JSON texts to parse_channel_response and compares the outcome with a record built
 * by hand, or with the text of an error. The tests go from a full answer, through missing and null
 * members, to wrong types, repeated keys and stray characters, and end with the form in which
 * records arrive as arrays. Expected records start from default-constructed structs, so an answer
 * that leaves a member out must leave the struct's default behind. Table tests put the body in a
 * trace, so a failing row names its own input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/kick_api/records.hpp"

namespace kick_records_test {

using namespace vantorel::services::kick_api;

namespace {

// Only the slug differs from a default record, so comparing with this result also checks that the
// reader left the other fields untouched.
KickChannelResponse with_slug(const char* slug) {
  KickChannelResponse r;
  r.slug = slug;
  return r;
}

// Assigned to a record, this makes the livestream present but with nothing filled in, which is not
// the same as having no livestream: the body {"livestream":{}} must give the first and
// {"livestream":null} the second.
KickLivestream empty_stream() { return KickLivestream{}; }

}  // namespace

TEST(KickRecords, ReadsAFullAnswerAndIgnoresUnknownMembers) {
  const std::string body = R"({
    "id": 668, "user_id": 676, "slug": "xqc", "is_banned": false, "verified": true,
    "playback_url": "https://fa723fc1b171.us-west-2.playback.live-video.net/api/video/v1/x.m3u8",
    "user": {"id": 676, "username": "xQc", "bio": null, "profile_pic": "https://files.kick.com/p.webp",
             "socials": {"x": [1, {"deep": [null]}]}},
    "livestream": {"id": 1, "session_title": "Ba\u015fl\u0131k \"1\"", "viewer_count": 21000,
                   "is_live": true, "categories": [{"id": 15, "name": "Just Chatting", "tags": ["a"]},
                   {"name": null}, {}],
                   "start_time": "2024-05-01 18:30:05", "created_at": "2024-05-01T18:30:05.000000Z",
                   "thumbnail": {"url": "https://x/y.jpg"}},
    "chatroom": {"id": 668, "chatable_type": "App\\Models\\Channel", "slow_mode": false},
    "recent_categories": [], "extra": 1.5e300
  }   )";
  auto r = parse_channel_response(body);
  // ASSERT rather than EXPECT, because the code below dereferences the result and may not do so
  // when it holds an error.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  KickChannelResponse expected;
  expected.id = 668;
  expected.slug = "xqc";
  expected.verified = true;
  expected.playback_url = "https://fa723fc1b171.us-west-2.playback.live-video.net/api/video/v1/x.m3u8";
  expected.user = KickUser{"xQc", "https://files.kick.com/p.webp"};
  KickLivestream live;
  // U+015F is C5 9F and U+0131 is C4 B1 in UTF-8. A hex escape in C++ runs on until a character
  // that is no hex digit; here l and k end them, while a letter from a to f in that place would be
  // swallowed.
  live.session_title = "Ba\xC5\x9Fl\xC4\xB1k \"1\"";
  live.viewer_count = 21000;
  // A null name and a missing name read the same, but each entry still takes its place in the
  // list: three objects in the answer give three categories.
  live.categories = std::vector<KickCategory>{{"Just Chatting"}, {std::nullopt}, {std::nullopt}};
  live.start_time = "2024-05-01 18:30:05";
  live.created_at = "2024-05-01T18:30:05.000000Z";
  expected.livestream = live;
  expected.chatroom = KickChatroom{668};
  EXPECT_EQ(*r, expected);

  // Copies own their texts and lists.
  KickChannelResponse copy = *r;
  // The original is emptied rather than the copy, so a list shared by the two would show up as
  // lost categories in the comparison that follows.
  r->livestream->categories->clear();
  EXPECT_EQ(copy, expected);
}

TEST(KickRecords, TolerantOfMissingData) {
  struct Case {
    const char* body;
    KickChannelResponse expected;
  };
  KickChannelResponse live_empty = with_slug("a");
  live_empty.livestream = empty_stream();
  // An empty list is kept apart from no list: "categories":[] gives a present vector of size 0,
  // while null or a missing key gives none, as in live_empty.
  KickChannelResponse empty_categories = with_slug("a");
  empty_categories.livestream = empty_stream();
  empty_categories.livestream->categories = std::vector<KickCategory>{};
  // An object whose only member is null still makes its record present, so user and chatroom are
  // set here although they carry no data.
  KickChannelResponse null_members;
  null_members.user = KickUser{};
  null_members.chatroom = KickChatroom{};
  KickChannelResponse negative;
  negative.livestream = empty_stream();
  negative.livestream->viewer_count = -3;
  // Both ends of the signed 64-bit range must be read exactly. The numbers one step further out
  // are refused in StrictAboutTypesAndShape.
  KickChannelResponse extremes;
  extremes.id = INT64_MIN;
  extremes.chatroom = KickChatroom{INT64_MAX};

  // Unknown keys are matched neither by prefix nor without regard to case: in the last row
  // "verified_badge" must not set the verified mark and "Slug" must not fill the slug, so the
  // result is an empty record.
  const std::vector<Case> cases = {
      {R"({"slug":"a"})", with_slug("a")},
      {R"({"slug":"a","livestream":null})", with_slug("a")},
      {R"({"slug":"a","livestream":{}})", live_empty},
      {R"({"slug":"a","livestream":{"categories":[]}})", empty_categories},
      {R"({"slug":"a","livestream":{"categories":null}})", live_empty},
      {R"({"id":null,"slug":null,"playback_url":null,"user":{"username":null},"chatroom":{"id":null}})",
       null_members},
      {R"({"livestream":{"viewer_count":-3}})", negative},
      {R"({"id":-9223372036854775808,"chatroom":{"id":9223372036854775807}})", extremes},
      {"{}", KickChannelResponse{}},
      {" \t\r\n{}\n\r\t ", KickChannelResponse{}},
      {R"({"verified":false,"verified_badge":{"x":[true]},"Slug":"B"})", KickChannelResponse{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_channel_response(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
    // No body in this table grants the mark, so it must be false whether the key is missing or
    // says false.
    EXPECT_FALSE(r->verified);
  }
}

// The mark arrives either as a boolean or as a record describing the verification. The presence of
// an object counts as true, even an empty one, and null counts as false, so the result is a plain
// bool in each case. In the array form the mark is the third element.
TEST(KickRecords, VerifiedMarkInBothAnswerShapes) {
  struct Case {
    const char* body;
    bool verified;
  };
  const std::vector<Case> cases = {
      {R"({"verified":true})", true},
      {R"({"verified":false})", false},
      {R"({"verified":{"id":1,"channel_id":2,"created_at":"2023-02-01T10:00:00.000000Z","updated_at":null}})", true},
      {R"({"verified":{}})", true},
      {R"({"verified":null})", false},
      {R"({"slug":"a"})", false},
      {R"([null,null,{"id":1},null,null,null,null])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_channel_response(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->verified, c.verified);
  }
  // The verification record is skipped whole: what follows it still reads.
  auto r = parse_channel_response(R"({"verified":{"a":[{"b":1}]},"slug":"x"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->slug, "x");
}

TEST(KickRecords, StrictAboutTypesAndShape) {
  // The message is compared in full and without the line and column, so rewording an error in the
  // reader breaks these rows. ErrorsCarryTheirPosition covers the position.
  struct Case {
    std::string body;
    std::string message;  // the reader's message, before its position
  };
  // Integer errors depend on what the number fits. 9223372036854775808 is one above the signed
  // maximum but fits an unsigned 64-bit integer, so it is an integer with an invalid value;
  // -9223372036854775809 fits neither type and is reported as floating point. 1e3 is floating
  // point as well, although its value is whole. In array forms a short array gives an invalid
  // length, while an eighth element gives "trailing characters", since the reader expects the
  // closing bracket after the seventh.
  const std::vector<Case> cases = {
      {R"({"verified":[]})", "invalid type: sequence, expected a boolean"},
      {R"({"verified":[true]})", "invalid type: sequence, expected a boolean"},
      {R"({"verified":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"verified":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"livestream":{"viewer_count":1.5}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"livestream":{"viewer_count":1e3}})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"id":"668"})", "invalid type: string \"668\", expected i64"},
      {R"({"id":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"chatroom":{"id":-9223372036854775809}})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {R"({"slug":5})", "invalid type: integer `5`, expected a string"},
      {R"({"playback_url":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"user":{"profile_pic":{}}})", "invalid type: map, expected a string"},
      {R"({"user":"xqc"})", "invalid type: string \"xqc\", expected struct KickUser"},
      {R"({"livestream":true})", "invalid type: boolean `true`, expected struct KickLivestream"},
      {R"({"livestream":5})", "invalid type: integer `5`, expected struct KickLivestream"},
      {R"({"chatroom":"1"})", "invalid type: string \"1\", expected struct KickChatroom"},
      {R"({"livestream":{"categories":{}}})", "invalid type: map, expected a sequence"},
      {R"({"livestream":{"categories":"Just Chatting"}})",
       "invalid type: string \"Just Chatting\", expected a sequence"},
      {R"({"livestream":{"categories":[null]}})", "invalid type: null, expected struct KickCategory"},
      {R"({"livestream":{"categories":[{"name":"a"},"b"]}})",
       "invalid type: string \"b\", expected struct KickCategory"},
      {R"({"livestream":{"categories":[{"name":1}]}})", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected struct KickChannelResponse"},
      {"\"xqc\"", "invalid type: string \"xqc\", expected struct KickChannelResponse"},
      // Duplicates, at any level and even with equal values.
      {R"({"slug":"a","slug":"a"})", "duplicate field `slug`"},
      {R"({"verified":true,"verified":true})", "duplicate field `verified`"},
      {R"({"livestream":{"start_time":null,"start_time":null}})", "duplicate field `start_time`"},
      {R"({"livestream":{"categories":[{"name":"a","name":"b"}]}})", "duplicate field `name`"},
      // Only white space may follow.
      {R"({"slug":"a"} x)", "trailing characters"},
      {R"({"slug":"a"}{})", "trailing characters"},
      {"{\"slug\":\"a\"}\f", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"slug":"a")", "EOF while parsing an object"},
      // Array forms: every field in order, none missing.
      {R"([1,"a"])", "invalid length 2, expected struct KickChannelResponse with 7 elements"},
      {"[]", "invalid length 0, expected struct KickChannelResponse with 7 elements"},
      {R"([1,"a",false,null,null,null,null,8])", "trailing characters"},
      {R"({"user":["u"]})", "invalid length 1, expected struct KickUser with 2 elements"},
      {R"({"livestream":["t",1,[],"s"]})", "invalid length 4, expected struct KickLivestream with 5 elements"},
      {R"({"chatroom":[]})", "invalid length 0, expected struct KickChatroom with 1 element"},
      {R"({"livestream":{"categories":[[]]}})", "invalid length 0, expected struct KickCategory with 1 element"},
      {R"([null,null,"x",null,null,null,null])", "invalid type: string \"x\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_channel_response(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(KickRecords, ErrorsCarryTheirPosition) {
  // Lines and columns count from 1, and the position is the end of the offending value: in the
  // third line, two blanks, "id", the colon and a blank fill columns 1 to 8, so the closing quote
  // of "5" is column 11.
  auto r = parse_channel_response("{\n  \"slug\": \"a\",\n  \"id\": \"5\"\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid type: string \"5\", expected i64 at line 3 column 11");
}

TEST(KickRecords, ArrayFormsInDeclarationOrder) {
  // Object and array forms may be mixed at any depth shown here: the first category is the array
  // ["cat"] and the second the object {"name":"c2"}, inside a livestream that is itself an array.
  auto r = parse_channel_response(
      R"([12,"abc",true,"https://p/x.m3u8",["U","pic"],["t",-1,[["cat"],{"name":"c2"}],"s","c"],[7]])");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  KickChannelResponse expected;
  expected.id = 12;
  expected.slug = "abc";
  expected.verified = true;
  expected.playback_url = "https://p/x.m3u8";
  expected.user = KickUser{"U", "pic"};
  // These initialisers are positional, like the array in the body. Reordering the members of a
  // struct therefore touches both the accepted array form and this expectation.
  expected.livestream = KickLivestream{"t", -1, std::vector<KickCategory>{{"cat"}, {"c2"}}, "s", "c"};
  expected.chatroom = KickChatroom{7};
  EXPECT_EQ(*r, expected);

  // Nulls hold the places of absent values, which gives the same record as {}. Leaving them out
  // instead would be an invalid length.
  auto nulls = parse_channel_response(R"([null,null,false,null,null,null,null])");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().to_string();
  EXPECT_EQ(*nulls, KickChannelResponse{});

  // An empty livestream given as an array of nulls still marks the channel live.
  auto live = parse_channel_response(R"({"livestream":[null,null,null,null,null]})");
  ASSERT_TRUE(live.has_value());
  // An optional without a value never equals a plain value, so this comparison checks that the
  // livestream is present as well as that it is empty.
  EXPECT_EQ(live->livestream, empty_stream());
}

}  // namespace kick_records_test
