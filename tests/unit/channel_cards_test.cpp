// Expected cards are written with designated initializers that name only the
// fields a case sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/kick_api/channel_names.hpp"
#include "services/kick_api/records.hpp"
#include "services/polling/cards.hpp"

namespace channel_cards_test {

using vantorel::services::kick_api::normalize_channel_name;
using vantorel::services::config::ChannelCard;
using vantorel::services::kick_api::FollowedChannel;
using vantorel::services::kick_api::KickChannelResponse;
using vantorel::services::kick_api::parse_channel_response;
namespace polling = vantorel::services::polling;

namespace {

// U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator.
constexpr const char* kNbsp = "\xC2\xA0";
constexpr const char* kIdeographicSpace = "\xE3\x80\x80";
constexpr const char* kLineSeparator = "\xE2\x80\xA8";

// ---------------------------------------------------------------- normaliser

TEST(NormalizeChannelName, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // White space of every kind, wherever it stands.
      {"  abc  ", "abc"},
      {std::string("\ta b\tc") + kNbsp + "d\r\n", "abcd"},
      {std::string(kIdeographicSpace) + "ab" + kLineSeparator + "c" + kNbsp, "abc"},
      {"h t t p s : / / kick.com/abc", "abc"},  // white space goes before prefixes are tried
      // At signs: all leading ones, none elsewhere.
      {"@abc", "abc"},
      {"@@abc", "abc"},
      {" @ @abc", "abc"},
      {"a@b", "a@b"},
      {"abc@", "abc@"},
      // The four address forms.
      {" https://kick.com/abc// ", "abc"},
      {"http://kick.com/abc", "abc"},
      {"https://www.kick.com/abc", "abc"},
      {"kick.com/abc", "abc"},
      {"@https://kick.com/abc", "abc"},
      // Repeats of one form; forms are tried once each, in order.
      {"https://kick.com/https://kick.com/abc", "abc"},
      {"kick.com/kick.com/abc", "abc"},
      {"https://www.kick.com/https://www.kick.com/abc", "abc"},
      {"https://kick.com/http://kick.com/abc", "abc"},
      {"https://kick.com/kick.com/abc", "abc"},
      {"http://kick.com/https://kick.com/abc", "https://kick.com/abc"},
      {"kick.com/https://kick.com/abc", "https://kick.com/abc"},
      {"https://www.kick.com/http://kick.com/abc", "http://kick.com/abc"},
      // Not prefixes.
      {"www.kick.com/abc", "www.kick.com/abc"},
      {"www.kick.com/abc///", "www.kick.com/abc"},
      {"HTTPS://kick.com/abc", "HTTPS://kick.com/abc"},
      {"https://KICK.com/abc", "https://KICK.com/abc"},
      {"Kick.com/abc", "Kick.com/abc"},
      {"https://kick.com", "https://kick.com"},
      {"https://kick.comabc", "https://kick.comabc"},
      // At signs are removed before the prefixes, not after.
      {"https://kick.com/@abc", "@abc"},
      // Slashes: only trailing ones go.
      {"a/b/", "a/b"},
      {"kick.com//abc", "/abc"},
      // Empty results.
      {"", ""},
      {"///", ""},
      {"@ @ ", ""},
      {std::string(kNbsp) + "\t", ""},
      {"https://kick.com/", ""},
      {"@kick.com///", ""},
      // Letter case is kept.
      {"AbC", "AbC"},
      {"https://kick.com/XqC", "XqC"},
      {"\xC4\xB0stanbul", "\xC4\xB0stanbul"},  // capital dotted I stays
  };
  for (const Case& c : cases) {
    // The quotes around the input make leading and trailing white space visible when a row fails.
    EXPECT_EQ(normalize_channel_name(c.input), c.expected) << "input: \"" << c.input << '"';
  }
}

// ---------------------------------------------------------------- offline card

TEST(OfflineCard, HoldsOnlyNameAndGroup) {
  // Comparing whole cards covers the fields that are not named as well: anything offline_card
  // filled beyond name and group would break the equality.
  EXPECT_EQ(polling::offline_card("Abc", "Arkadaşlar"),
            (ChannelCard{.channel_name = "Abc", .group_name = "Arkadaşlar"}));
  const ChannelCard card = polling::offline_card("abc", std::nullopt);
  EXPECT_EQ(card, ChannelCard{.channel_name = "abc"});
  // The comparison above would still hold if a default of ChannelCard changed, because both sides
  // would change together. These checks name the values themselves.
  EXPECT_FALSE(card.is_live);
  EXPECT_EQ(card.viewers, 0);
  EXPECT_FALSE(card.chatroom_id || card.playback_url || card.thumbnail_url || card.started_at);
}

// ---------------------------------------------------------------- unknown state and answer times

TEST(UnknownCard, IsAnOfflineCardMarkedUnknown) {
  // The expected card is built from offline_card, so the test states that the two kinds differ in
  // this one flag. An offline card is a known state, an unknown card is not.
  ChannelCard expected = polling::offline_card("abc", "g");
  expected.status_unknown = true;
  EXPECT_EQ(polling::unknown_card("abc", "g"), expected);
  EXPECT_FALSE(polling::offline_card("abc", "g").status_unknown);
}

// Fills the fields of the state as well as those that describe the channel, so that judging the
// card shows which are cleared and which stay. The parameter is plain text and cannot express a
// missing time, so a caller that needs one assigns checked_at afterwards.
ChannelCard live_card_answered(const char* checked_at) {
  return ChannelCard{.channel_name = "abc",
                     .is_live = true,
                     .title = "Başlık",
                     .category = "Sohbet",
                     .viewers = 1234,
                     .verified = true,
                     .avatar_url = "https://files.kick.com/a.webp",
                     .group_name = "g",
                     .chatroom_id = 668,
                     .playback_url = "https://example.net/x.m3u8",
                     .thumbnail_url = "https://example.net/t.jpg",
                     .started_at = "2024-05-01T18:30:05+00:00",
                     .checked_at = checked_at};
}

TEST(AnswerTime, StampedInUtcSecondsAndReadBack) {
  using namespace std::chrono;
  ChannelCard c;
  const sys_seconds at = sys_days{2026y / December / 16} + 1h + 2min + 3s;
  // The milliseconds are cut off, not rounded: 01:02:03.999 is stamped as 01:02:03, where rounding
  // would give 01:02:04. The time read back can therefore lie up to just under a second before the
  // moment that was stamped.
  polling::stamp_answer(c, at + 999ms);
  EXPECT_EQ(c.checked_at, std::optional<std::string>("2026-12-16T01:02:03+00:00"));
  EXPECT_EQ(polling::answer_time(c), std::optional<system_clock::time_point>(at));
  // The same instant written with another offset: 03:02:03 at two hours ahead is 01:02:03 in UTC.
  // Ignoring the offset would make the answer look two hours younger.
  c.checked_at = "2026-12-16T03:02:03+02:00";
  EXPECT_EQ(polling::answer_time(c), std::optional<system_clock::time_point>(at));
  // Text that is no time gives no value. Judging a card depends on this, since a card without a
  // readable answer time has to count as unknown.
  c.checked_at = "yesterday";
  EXPECT_EQ(polling::answer_time(c), std::nullopt);
}

TEST(JudgeCard, AnAnswerOlderThanTheLifetimeNoLongerClaimsAnything) {
  using namespace std::chrono;
  // With noon as the present and a lifetime of 300 seconds, the oldest answer that still counts is
  // 11:55:00. The limit itself is included, so 11:54:59 is the first to fall out.
  const sys_seconds now = sys_days{2026y / December / 16} + 12h;
  const seconds lifetime{300};
  struct Case {
    const char* name;
    // Optional, so that a card that was never answered for can be told from one whose time cannot
    // be read. Both end up unknown.
    std::optional<std::string> checked_at;
    bool unknown;
  };
  const std::vector<Case> cases{
      {"answered now", "2026-12-16T12:00:00+00:00", false},
      {"answered exactly the lifetime ago", "2026-12-16T11:55:00+00:00", false},
      {"answered a second more than the lifetime ago", "2026-12-16T11:54:59+00:00", true},
      {"answered yesterday", "2026-12-15T12:00:00+00:00", true},
      // Stamped while the clock ran ahead: how old it is cannot be told.
      {"answered an hour in the future (clock set back)", "2026-12-16T13:00:00+00:00", true},
      {"answered a second in the future", "2026-12-16T12:00:01+00:00", true},
      {"never answered", std::nullopt, true},
      {"unreadable answer time", "soon", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty text only fills the helper's parameter. The next line puts in the row's own time,
    // which may be absent.
    ChannelCard card = live_card_answered("");
    card.checked_at = c.checked_at;
    // judge_card changes the card in place, so a copy is judged and the original is kept to
    // compare with.
    ChannelCard judged = card;
    polling::judge_card(judged, now, lifetime);
    // answer_outlived gives the verdict without touching the card. Asking it about the original,
    // beside the judged copy, shows that the two functions agree on every row.
    EXPECT_EQ(polling::answer_outlived(card, now, lifetime), c.unknown);
    if (!c.unknown) {
      // A fresh answer leaves the card exactly as it was, down to the text of its answer time.
      EXPECT_EQ(judged, card);
      continue;
    }
    // Nothing of the state stays; what names the channel does, and so does
    // the time of its last answer.
    EXPECT_EQ(judged, (ChannelCard{.channel_name = "abc",
                                   .verified = true,
                                   .avatar_url = "https://files.kick.com/a.webp",
                                   .group_name = "g",
                                   .chatroom_id = 668,
                                   .playback_url = "https://example.net/x.m3u8",
                                   .checked_at = c.checked_at,
                                   .status_unknown = true}));
  }

  // A card marked unknown claims nothing even with a fresh answer time.
  ChannelCard marked = live_card_answered("2026-12-16T12:00:00+00:00");
  marked.status_unknown = true;
  // Both cards carry the same fresh time, so only the mark can make the difference. The second one
  // staying live shows that a marked card does not affect its neighbour in the list.
  std::vector<ChannelCard> list{marked, live_card_answered("2026-12-16T12:00:00+00:00")};
  polling::judge_cards(list, now, lifetime);
  EXPECT_FALSE(list[0].is_live);
  EXPECT_EQ(list[0].viewers, 0);
  EXPECT_TRUE(list[1].is_live);
}

// ---------------------------------------------------------------- from a follow-list entry

FollowedChannel live_entry() {
  // Title, category, avatar, viewers and start time all differ from those in previous_card, so an
  // expected card tells which of the two supplied a value.
  return FollowedChannel{.channel_name = "abc",
                         .title = "Başlık",
                         .category = "Just Chatting",
                         .avatar_url = "https://files.kick.com/new.webp",
                         .started_at = "2024-05-01T18:30:05+00:00",
                         .viewers = 120,
                         .is_live = true};
}

// is_playing and group_name hold values that no expected card repeats, which would expose a plain
// copy of the old card. The parameter changes is_live alone: a card that is not live still carries
// its start time, and the table needs that to show that such a time is not taken over.
ChannelCard previous_card(bool live) {
  return ChannelCard{.channel_name = "abc",
                     .is_live = live,
                     .title = "old title",
                     .category = "old category",
                     .viewers = 7,
                     .verified = true,
                     .avatar_url = "https://files.kick.com/old.webp",
                     .group_name = "old group",
                     .is_playing = true,
                     .chatroom_id = 668,
                     .playback_url = "https://example.net/x.m3u8",
                     .thumbnail_url = "https://example.net/t.jpg",
                     .started_at = "2024-04-30T10:00:00+00:00"};
}

TEST(CardFromFollowed, Table) {
  struct Case {
    const char* what;
    FollowedChannel entry;
    std::optional<std::string> group;
    // Held by value, so that the table owns the card. An empty optional becomes the null pointer
    // that stands for no previous card.
    std::optional<ChannelCard> previous;
    ChannelCard expected;
  };

  // An entry that is neither live nor has a start time. The table also builds one that is not live
  // but keeps its start time, because only that one shows that the time is dropped.
  FollowedChannel offline = live_entry();
  offline.is_live = false;
  offline.started_at = std::nullopt;
  FollowedChannel live_without_start = live_entry();
  live_without_start.started_at = std::nullopt;
  FollowedChannel live_empty_start = live_entry();
  // An optional that holds empty text is not an empty optional. The start time counts as given, so
  // the result carries the empty text and nothing is looked up in a previous card.
  live_empty_start.started_at = "";
  FollowedChannel no_avatar = live_entry();
  no_avatar.avatar_url = "";
  ChannelCard previous_empty_avatar = previous_card(true);
  // With no avatar on either side the field has to stay empty. Taking over the old value must not
  // be mistaken for always finding one.
  previous_empty_avatar.avatar_url = "";
  ChannelCard previous_live_no_start = previous_card(true);
  previous_live_no_start.started_at = std::nullopt;

  // Title, category and viewers come from the entry and only while it is live. Verification,
  // chatroom id, playback address and thumbnail can come from the previous card alone. The avatar
  // is the entry's unless that is empty. A missing start time is taken from the previous card if
  // that one is live: the result then shows 2024-04-30T10:00:00, while the same time on a card
  // that is not live is ignored.
  const std::vector<Case> cases = {
      {"live, no previous card",
       live_entry(),
       "grup",
       std::nullopt,
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .avatar_url = "https://files.kick.com/new.webp",
        .group_name = "grup",
        .started_at = "2024-05-01T18:30:05+00:00"}},
      {"live, previous card fills what the entry lacks; group from the caller, never playing",
       live_entry(),
       std::nullopt,
       previous_card(true),
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .verified = true,
        .avatar_url = "https://files.kick.com/new.webp",
        .chatroom_id = 668,
        .playback_url = "https://example.net/x.m3u8",
        .thumbnail_url = "https://example.net/t.jpg",
        .started_at = "2024-05-01T18:30:05+00:00"}},
      {"not live: texts, viewers and start time dropped even when the entry has them",
       [] {
         // Starts from the live entry and changes one flag, so title, category, 120 viewers and
         // the start time are all present and have to be dropped because of that flag.
         FollowedChannel e = live_entry();
         e.is_live = false;
         return e;
       }(),
       std::nullopt,
       previous_card(true),
       {.channel_name = "abc",
        .verified = true,
        .avatar_url = "https://files.kick.com/new.webp",
        .chatroom_id = 668,
        .playback_url = "https://example.net/x.m3u8",
        .thumbnail_url = "https://example.net/t.jpg"}},
      {"not live, no previous card",
       offline,
       "g",
       std::nullopt,
       {.channel_name = "abc", .avatar_url = "https://files.kick.com/new.webp", .group_name = "g"}},
      {"live without start time keeps the live previous card's",
       live_without_start,
       std::nullopt,
       previous_card(true),
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .verified = true,
        .avatar_url = "https://files.kick.com/new.webp",
        .chatroom_id = 668,
        .playback_url = "https://example.net/x.m3u8",
        .thumbnail_url = "https://example.net/t.jpg",
        .started_at = "2024-04-30T10:00:00+00:00"}},
      {"live without start time, previous card not live: no start time",
       live_without_start,
       std::nullopt,
       previous_card(false),
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .verified = true,
        .avatar_url = "https://files.kick.com/new.webp",
        .chatroom_id = 668,
        .playback_url = "https://example.net/x.m3u8",
        .thumbnail_url = "https://example.net/t.jpg"}},
      {"live without start time, previous live card without one",
       live_without_start,
       std::nullopt,
       previous_live_no_start,
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .verified = true,
        .avatar_url = "https://files.kick.com/new.webp",
        .chatroom_id = 668,
        .playback_url = "https://example.net/x.m3u8",
        .thumbnail_url = "https://example.net/t.jpg"}},
      {"an empty start time counts as one",
       live_empty_start,
       std::nullopt,
       std::nullopt,
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .avatar_url = "https://files.kick.com/new.webp",
        .started_at = ""}},
      {"empty avatar keeps the previous card's",
       no_avatar,
       std::nullopt,
       previous_card(true),
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .verified = true,
        .avatar_url = "https://files.kick.com/old.webp",
        .chatroom_id = 668,
        .playback_url = "https://example.net/x.m3u8",
        .thumbnail_url = "https://example.net/t.jpg",
        .started_at = "2024-05-01T18:30:05+00:00"}},
      {"empty avatar, previous avatar empty too",
       no_avatar,
       std::nullopt,
       previous_empty_avatar,
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .verified = true,
        .chatroom_id = 668,
        .playback_url = "https://example.net/x.m3u8",
        .thumbnail_url = "https://example.net/t.jpg",
        .started_at = "2024-05-01T18:30:05+00:00"}},
      {"empty avatar, no previous card: empty and not verified",
       no_avatar,
       std::nullopt,
       std::nullopt,
       {.channel_name = "abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 120,
        .started_at = "2024-05-01T18:30:05+00:00"}},
  };
  for (const Case& c : cases) {
    // Points into the row's own optional, so it stays valid for the whole pass of the loop.
    const ChannelCard* previous = c.previous ? &*c.previous : nullptr;
    EXPECT_EQ(polling::card_from_followed(c.entry, c.group, previous), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------- from a channel record

KickChannelResponse record(const std::string& json) {
  // Turns JSON into the record that the card is made from, so these tests cover the parser as
  // well. The check is an EXPECT because the ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  auto parsed = parse_channel_response(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  // After a failed parse an empty record lets the remaining rows run. The failure has been
  // reported by then, together with the JSON text.
  return parsed ? *parsed : KickChannelResponse{};
}

TEST(CardFromResponse, Table) {
  struct Case {
    const char* what;
    // Each row goes through the real parser, so a member left out here reaches the card the way an
    // incomplete answer would.
    std::string json;
    std::optional<std::string> group;
    ChannelCard expected;
  };
  // The name comes from the caller, not from the slug or the username: a row with the username
  // "abc" still expects "Abc". Whether the channel is live depends on the livestream object being
  // there, so {} is live and null is not. The chatroom id is 77 and not the channel's own 668. A
  // time without an offset is read as UTC, and 21:30:05 at three hours ahead becomes 18:30:05.
  const std::vector<Case> cases = {
      {"live, every field",
       R"({"id": 668, "slug": "other-slug", "verified": true,
           "playback_url": "https://example.net/live.m3u8",
           "user": {"username": "Abc", "profile_pic": "https://files.kick.com/p.webp"},
           "livestream": {"session_title": "Ba\u015fl\u0131k", "viewer_count": 21000,
                          "categories": [{"name": "Just Chatting"}, {"name": "Later"}],
                          "start_time": "2024-05-01 18:30:05",
                          "created_at": "2024-04-01T00:00:00Z"},
           "chatroom": {"id": 77}})",
       "grup",
       {.channel_name = "Abc",
        .is_live = true,
        .title = "Başlık",
        .category = "Just Chatting",
        .viewers = 21000,
        .verified = true,
        .avatar_url = "https://files.kick.com/p.webp",
        .group_name = "grup",
        .chatroom_id = 77,
        .playback_url = "https://example.net/live.m3u8",
        .started_at = "2024-05-01T18:30:05+00:00"}},
      {"not live: no title, viewers or start time; the rest still comes from the record",
       R"({"verified": true, "playback_url": "https://example.net/live.m3u8",
           "user": {"profile_pic": "https://files.kick.com/p.webp"}, "livestream": null,
           "chatroom": {"id": 77}})",
       std::nullopt,
       {.channel_name = "Abc",
        .verified = true,
        .avatar_url = "https://files.kick.com/p.webp",
        .chatroom_id = 77,
        .playback_url = "https://example.net/live.m3u8"}},
      {"empty livestream object is live with nothing else",
       R"({"livestream": {}})",
       std::nullopt,
       {.channel_name = "Abc", .is_live = true}},
      {"unreadable start_time falls back to created_at",
       R"({"livestream": {"start_time": "yesterday", "created_at": "2024-05-01T21:30:05+03:00"}})",
       std::nullopt,
       {.channel_name = "Abc", .is_live = true, .started_at = "2024-05-01T18:30:05+00:00"}},
      {"absent start_time falls back to created_at",
       R"({"livestream": {"created_at": "2024-05-01T18:30:05.000000Z"}})",
       std::nullopt,
       {.channel_name = "Abc", .is_live = true, .started_at = "2024-05-01T18:30:05+00:00"}},
      {"both times unreadable",
       R"({"livestream": {"start_time": "x", "created_at": "y"}})",
       std::nullopt,
       {.channel_name = "Abc", .is_live = true}},
      {"both times absent",
       R"({"livestream": {"session_title": "t"}})",
       std::nullopt,
       {.channel_name = "Abc", .is_live = true, .title = "t"}},
      {"first category without a name: no category, later ones unused",
       R"({"livestream": {"categories": [{}, {"name": "Later"}]}})",
       std::nullopt,
       {.channel_name = "Abc", .is_live = true}},
      {"empty category list",
       R"({"livestream": {"categories": []}})",
       std::nullopt,
       {.channel_name = "Abc", .is_live = true}},
      {"user without a picture, chatroom without an id",
       R"({"user": {"username": "abc"}, "chatroom": {}})",
       std::nullopt,
       {.channel_name = "Abc"}},
  };
  for (const Case& c : cases) {
    // Name and group are passed in beside the record. The name is the same for the whole table, so
    // a row whose JSON names nobody still gets a named card.
    EXPECT_EQ(polling::card_from_response("Abc", record(c.json), c.group), c.expected) << c.what;
  }
}

// Answers in the shapes the service really sends: the v2 channel answer carries
// `verified` as a boolean, the v1 answer (the lookup's fallback) as the
// verification record or null, with far more members than the card reads.
TEST(CardFromResponse, RealAnswerShapes) {
  const std::string v1_live = R"({
    "id": 4012, "user_id": 4100, "slug": "abc", "is_banned": false, "playback_url":
    "https://fa723fc1b171.us-west-2.playback.live-video.net/api/video/v1/us-west-2.abc.m3u8",
    "vod_enabled": true, "subscription_enabled": true, "followers_count": 51234,
    "subscriber_badges": [{"id": 1, "channel_id": 4012, "months": 1, "badge_image": {"srcset": "", "src": "x"}}],
    "banner_image": {"url": "https://files.kick.com/images/channel/4012/banner_image/b.webp"},
    "livestream": {"id": 9981, "slug": "a1b2-yayin", "channel_id": 4012, "created_at": "2024-05-01 18:30:05",
      "session_title": "Sabah yay\u0131n\u0131", "is_live": true, "risk_level_id": null,
      "start_time": "2024-05-01 18:30:05", "source": null, "twitch_channel": null, "duration": 0,
      "language": "T\u00fcrk\u00e7e", "is_mature": false, "viewer_count": 1530,
      "thumbnail": {"url": "https://images.kick.com/video_thumbnails/t.webp"},
      "categories": [{"id": 15, "category_id": 2, "name": "Just Chatting", "slug": "just-chatting",
        "tags": ["IRL"], "description": null, "deleted_at": null, "viewers": 9000,
        "category": {"id": 2, "name": "IRL", "slug": "irl", "icon": "x"}}], "tags": []},
    "role": null, "muted": false, "follower_badges": [], "offline_banner_image": null,
    "verified": {"id": 77, "channel_id": 4012, "created_at": "2023-02-01T10:00:00.000000Z",
                 "updated_at": "2023-02-01T10:00:00.000000Z"},
    "recent_categories": [], "can_host": false,
    "user": {"id": 4100, "username": "Abc", "agreed_to_terms": true, "email_verified_at": "2023-01-01T00:00:00.000000Z",
      "bio": "", "country": null, "state": null, "city": null, "instagram": "", "twitter": "", "youtube": "",
      "discord": "", "tiktok": "", "facebook": "", "profile_pic": "https://files.kick.com/images/user/4100/p.webp"},
    "chatroom": {"id": 4010, "chatable_type": "App\\Models\\Channel", "channel_id": 4012,
      "created_at": "2023-01-01T00:00:00.000000Z", "updated_at": "2024-05-01T00:00:00.000000Z",
      "chat_mode_old": "public", "chat_mode": "public", "slow_mode": false, "chatable_id": 4012,
      "followers_mode": false, "subscribers_mode": false, "emotes_mode": false, "message_interval": 0,
      "following_min_duration": 0}
  })";
  // Three nulls where other answers carry values. verified becomes false, the playback address
  // stays absent and the picture becomes empty text, so the card holds its name and the chatroom
  // id only.
  const std::string v1_unverified = R"({"id": 5, "slug": "abc", "verified": null, "livestream": null,
    "playback_url": null, "user": {"username": "abc", "profile_pic": null, "bio": null},
    "chatroom": {"id": 6, "chat_mode": "public"}})";
  // Here verified is a plain true, where the older shape has an object. Both have to give the same
  // flag on the card.
  const std::string v2_live = R"({
    "id": 4012, "user_id": 4100, "slug": "abc", "is_banned": false, "playback_url":
    "https://example.net/v2.m3u8", "vod_enabled": true, "subscription_enabled": true, "is_affiliate": true,
    "followers_count": 51234, "following": false, "subscription": null, "subscriber_badges": [],
    "livestream": {"id": 9981, "slug": "a1b2-yayin", "channel_id": 4012, "created_at": "2024-05-01 18:30:05",
      "session_title": "v2 ba\u015fl\u0131k", "is_live": true, "risk_level_id": null,
      "start_time": "2024-05-01 18:30:05", "source": null, "twitch_channel": null, "duration": 0,
      "language": "English", "is_mature": false, "viewer_count": 20,
      "thumbnail": {"url": "https://images.kick.com/t.webp"},
      "categories": [{"id": 3, "name": "Slots & Casino", "slug": "slots"}], "tags": []},
    "role": null, "muted": false, "follower_badges": [], "offline_banner_image": null, "verified": true,
    "recent_categories": [], "can_host": false,
    "user": {"id": 4100, "username": "Abc", "bio": "x", "instagram": null, "twitter": null, "youtube": null,
      "discord": null, "tiktok": null, "facebook": null, "profile_pic": "https://files.kick.com/p2.webp"},
    "chatroom": {"id": 4010, "chat_mode": "public"}
  })";
  // A channel that is not live may still have a playback address, and the card keeps it. The list
  // of earlier streams must not make the channel look live.
  const std::string v2_offline = R"({"id": 4012, "slug": "abc", "verified": false, "livestream": null,
    "playback_url": "https://example.net/v2.m3u8", "user": {"username": "Abc", "profile_pic": null,
    "instagram": null, "twitter": null, "youtube": null, "discord": null, "tiktok": null, "facebook": null},
    "chatroom": {"id": 4010}, "previous_livestreams": []})";

  struct Case {
    const char* what;
    // A reference, so the long texts are not copied into the table. The strings are declared
    // before the table in the same test and therefore outlive it.
    const std::string& json;
    ChannelCard expected;
  };
  const std::vector<Case> cases = {
      {"v1 live with the verification record",
       v1_live,
       {.channel_name = "Abc",
        .is_live = true,
        .title = "Sabah yay\xC4\xB1n\xC4\xB1",
        .category = "Just Chatting",
        .viewers = 1530,
        .verified = true,
        .avatar_url = "https://files.kick.com/images/user/4100/p.webp",
        .chatroom_id = 4010,
        .playback_url = "https://fa723fc1b171.us-west-2.playback.live-video.net/api/video/v1/us-west-2.abc.m3u8",
        .started_at = "2024-05-01T18:30:05+00:00"}},
      {"v1 offline with a null verification", v1_unverified, {.channel_name = "Abc", .chatroom_id = 6}},
      {"v2 live, no banner_image, null socials",
       v2_live,
       {.channel_name = "Abc",
        .is_live = true,
        .title = "v2 ba\xC5\x9Fl\xC4\xB1k",
        .category = "Slots & Casino",
        .viewers = 20,
        .verified = true,
        .avatar_url = "https://files.kick.com/p2.webp",
        .chatroom_id = 4010,
        .playback_url = "https://example.net/v2.m3u8",
        .started_at = "2024-05-01T18:30:05+00:00"}},
      {"v2 offline",
       v2_offline,
       {.channel_name = "Abc", .chatroom_id = 4010, .playback_url = "https://example.net/v2.m3u8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(polling::card_from_response("Abc", record(c.json), std::nullopt), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------- order

std::vector<std::string> names(const std::vector<ChannelCard>& cards) {
  // Reduces the cards to their names, so that a failed comparison prints the order and not whole
  // cards.
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.channel_name);
  return out;
}

// Sets just the three fields that the order depends on. Everything else stays equal between cards
// and cannot influence a result.
ChannelCard card(const char* name, bool live, std::int64_t viewers) {
  return ChannelCard{.channel_name = name, .is_live = live, .viewers = viewers};
}

TEST(SortCards, LiveThenViewersThenNameBytes) {
  // The offline card has the highest count, 100, and still comes last, because being live is
  // compared before viewers. Among the live ones 50 goes before 5, though the name "fifty" would
  // also sort first.
  std::vector<ChannelCard> cards = {card("five", true, 5), card("fifty", true, 50), card("offline", false, 100)};
  polling::sort_cards(cards);
  EXPECT_EQ(names(cards), (std::vector<std::string>{"fifty", "five", "offline"}));

  // Four live cards share 10 viewers, so their names decide: "Abc" is first because an upper-case
  // A has a smaller byte than a, and "ab" precedes "abc" as its beginning. Among the offline cards
  // "a" leads with 3 viewers. The literal for the last live name is split in two because the
  // letter a is a hex digit and would otherwise be read as part of the escape.
  cards = {
      card("zed", false, 0),     card("abc", true, 10),  card("Abc", true, 10),
      card("ab", true, 10),      card("\xC3\xA7" "a", true, 10),  // "ça": first byte 0xC3 sorts after ASCII
      card("abd", false, 0),     card("a", false, 3),
  };
  polling::sort_cards(cards);
  EXPECT_EQ(names(cards),
            (std::vector<std::string>{"Abc", "ab", "abc", "\xC3\xA7" "a", "a", "abd", "zed"}));
}

TEST(SortCards, IsStableForEqualKeys) {
  // Enough cards that an unstable sort would move equal ones around.
  std::vector<ChannelCard> cards;
  // All cards share one name and one viewer, so only the live flag separates them: 66 live and 34
  // offline. The title records where each card stood before sorting.
  for (int i = 0; i < 100; ++i) {
    ChannelCard c = card("x", i % 3 != 0, 1);
    c.title = std::to_string(i);
    cards.push_back(c);
  }
  polling::sort_cards(cards);
  std::vector<std::string> titles;
  for (const auto& c : cards) titles.push_back(c.title);
  std::vector<std::string> expected;
  // A stable sort keeps the original order within both groups: 1, 2, 4, 5 and so on up to 98 for
  // the live cards, then 0, 3, 6 up to 99 for the others.
  for (int i = 0; i < 100; ++i) if (i % 3 != 0) expected.push_back(std::to_string(i));
  for (int i = 0; i < 100; ++i) if (i % 3 == 0) expected.push_back(std::to_string(i));
  EXPECT_EQ(titles, expected);
}

// ---------------------------------------------------------------- current list, pure part

TEST(CurrentCards, SignedInWhenTokenHasMoreThanWhiteSpace) {
  // The no-break space counts as white space here too, so a token made of blanks does not sign
  // anyone in. White space around a real character does no harm.
  EXPECT_FALSE(polling::is_signed_in(""));
  EXPECT_FALSE(polling::is_signed_in(std::string(" \t") + kNbsp + "\n"));
  EXPECT_TRUE(polling::is_signed_in(" t "));
}

TEST(CurrentCards, FavoriteChannelsNormaliseDeduplicateAndFindGroups) {
  // Two keys are already in normal form and two are not, so both ways of finding a group occur.
  // The normal form is tried first: " ghi" becomes "ghi" and takes "normal wins", although its
  // stored form has an entry as well. "Def" has no entry, so the stored "@Def" is used.
  const std::map<std::string, std::string> groups = {
      {"abc", "by normal form"}, {"@Def", "by stored form"}, {"ghi", "normal wins"}, {" ghi", "stored loses"}};
  // Nine favourites give five channels. "@abc" and the full address repeat "abc" and are dropped,
  // while " " and "@@" have an empty normal form and name no channel. "Abc" is kept as a channel
  // of its own because letter case counts, and for the same reason it does not find the group of
  // "abc". The result follows the order of first appearance.
  const std::vector<std::string> favorites = {"abc", "@abc",  " ", "@@", "@Def", "Abc",
                                              " ghi", "https://kick.com/abc/", "xyz"};
  EXPECT_EQ(polling::favorite_channels(favorites, groups),
            (std::vector<polling::FavoriteChannel>{{"abc", "by normal form"},
                                                    {"Def", "by stored form"},
                                                    {"Abc", std::nullopt},
                                                    {"ghi", "normal wins"},
                                                    {"xyz", std::nullopt}}));

  // A repeat is dropped with its group: the first favourite's lookup stands.
  EXPECT_EQ(polling::favorite_channels({"abc", "@abc"}, {{"@abc", "second"}}),
            (std::vector<polling::FavoriteChannel>{{"abc", std::nullopt}}));
  // With the order reversed, "@abc" is met first. No entry exists for its normal form, so the
  // stored form supplies "first", and the later "abc" cannot replace that with nothing.
  EXPECT_EQ(polling::favorite_channels({"@abc", "abc"}, {{"@abc", "first"}}),
            (std::vector<polling::FavoriteChannel>{{"abc", "first"}}));
}

TEST(CurrentCards, GuestCardsComeFromTheMapOrAreUnknown) {
  ChannelCard stored = previous_card(true);
  stored.channel_name = "abc";
  // The second card belongs to no favourite and must not appear in the result: the favourites
  // decide what is shown, the map only supplies what is known.
  const std::map<std::string, ChannelCard> map = {{"abc", stored}, {"unused", card("unused", true, 9)}};
  // Three channels result, with "Abc" lacking a group. The map holds "abc" but neither "Abc" nor
  // "none", so one card is found and two are missing.
  const auto channels =
      polling::favorite_channels({"@abc", "Abc", "none"}, {{"abc", "yeni"}, {"none", "boş"}});
  const std::vector<ChannelCard> cards = polling::guest_current_cards(channels, map);

  ChannelCard expected_first = stored;
  // The group comes from the favourites and replaces the "old group" of the stored card.
  // Everything else is taken as stored, including is_playing, which a card made from a follow-list
  // entry does not take over.
  expected_first.group_name = "yeni";
  // A favourite without a card was never answered for: unknown, not offline.
  EXPECT_EQ(cards, (std::vector<ChannelCard>{expected_first, polling::unknown_card("Abc", std::nullopt),
                                             polling::unknown_card("none", "boş")}));

  // Any map keyed by name will do.
  const std::unordered_map<std::string, ChannelCard> hashed(map.begin(), map.end());
  // A hash map has no order of its own to offer, so equal results also show that the cards follow
  // the order of the channels and not that of the map.
  EXPECT_EQ(polling::guest_current_cards(channels, hashed), cards);
}

TEST(CurrentCards, SignedInCardsKeepTheirNamesAndGetGroupsAfresh) {
  // A name that is not in normal form. The lookup normalises it to find "Abc" among the groups,
  // but the card has to keep "@Abc" as it came.
  ChannelCard a = card("@Abc", true, 3);
  a.group_name = "stale";
  ChannelCard b = card("def", false, 0);
  b.group_name = "stale";
  // This channel has no entry in the groups. Its old group has to be cleared, since keeping it
  // would show a group that the channel is no longer listed under.
  ChannelCard c = card("ghi", false, 0);
  c.group_name = "stale";
  const std::map<std::string, std::string> groups = {{"Abc", "by normal form"}, {"def", "d"}};
  const std::vector<ChannelCard> cards = polling::signed_in_current_cards({a, b, c}, groups);
  // Stops the test on a wrong count, because the checks below index the list directly.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].channel_name, "@Abc");
  EXPECT_EQ(cards[0].group_name, "by normal form");
  EXPECT_TRUE(cards[0].is_live);
  EXPECT_EQ(cards[1].group_name, "d");
  EXPECT_EQ(cards[2].group_name, std::nullopt);

  // The groups have no entry for the normal form "x", so the name as it stands in the card is
  // tried next and finds "stored". This is the same fallback as for favourites.
  EXPECT_EQ(polling::signed_in_current_cards({card("@x", false, 0)}, {{"@x", "stored"}})[0].group_name, "stored");
  EXPECT_TRUE(polling::signed_in_current_cards({}, groups).empty());
}

}  // namespace

}  // namespace channel_cards_test
