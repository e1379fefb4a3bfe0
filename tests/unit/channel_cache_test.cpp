/*
 * Checks the JSON form of channel cards and the cache file that stores them, from card to text and
 * back. The card tests work on strings alone, while the cache tests put real files into a
 * temporary folder and compare what is read with what was written. Where logging matters, a
 * CapturingSink is set up before the calls under test, so a case can demand silence or an exact
 * warning. full_card and kCardOk supply shared inputs, and the closing part covers reading no more
 * than the first cards of a long list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "core/clock.hpp"
#include "services/config/channel_card.hpp"
#include "support/test_support.hpp"

namespace channel_cache_test {

using namespace vantorel::services::config;
using vantorel::test::CapturingSink;
using vantorel::test::TempDir;

namespace {

// Fills the card with values that strain the writer and the reader: letters outside ASCII, quotes
// that need escaping and a negative viewer count. is_playing and status_unknown keep their
// defaults, so a round trip of this card says nothing about a lost true in those two.
ChannelCard full_card() {
  ChannelCard c;
  c.channel_name = "Çağrı";
  c.is_live = true;
  c.title = "Başlık \"1\"";
  c.category = "Just Chatting";
  c.viewers = -3;
  c.verified = true;
  c.avatar_url = "https://files.example/a.png";
  c.group_name = "Arkadaşlar";
  // The largest signed 64-bit value. A reader that went through a double would round it to
  // 9223372036854775808, and the round trip would no longer compare equal.
  c.chatroom_id = 9223372036854775807;
  c.playback_url = "https://stream.example/master.m3u8";
  c.thumbnail_url = "https://img.example/t.webp";
  c.started_at = "2024-05-01T18:30:05+00:00";
  c.checked_at = "2024-05-01T19:00:00+00:00";
  return c;
}

// One card object without brackets, so that a test can wrap it, repeat it or cut the list short.
// It leaves out group_name, chatroom_id and the other keys that may be null, which makes it an
// example of what the reader accepts without them.
const char* const kCardOk =
    R"({"channel_name":"a","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"",)"
    R"("is_playing":false})";

}  // namespace

TEST(ChannelCard, JsonFormIsCompactWithAllKeysInOrder) {
  ChannelCard bare;
  bare.channel_name = "abc";
  EXPECT_EQ(cards_to_json({bare}),
            R"([{"channel_name":"abc","is_live":false,"title":"","category":"","viewers":0,"verified":false,)"
            R"("avatar_url":"","group_name":null,"is_playing":false,"chatroom_id":null,"playback_url":null,)"
            R"("thumbnail_url":null,"started_at":null,"checked_at":null,"status_unknown":false}])");
  EXPECT_EQ(cards_to_json({}), "[]");
  ChannelCard unknown = bare;
  unknown.status_unknown = true;
  // The second and third cards differ in status_unknown alone, so the comparison fails if that
  // flag is dropped on either way.
  auto back = cards_from_json(cards_to_json({full_card(), bare, unknown}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<ChannelCard>{full_card(), bare, unknown}));
}

TEST(ChannelCard, ReaderIsAllOrNothing) {
  struct Case {
    std::string text;
    std::size_t cards;  // 0 also for refused documents
  };
  const std::string ok(kCardOk);
  // The form without keys: thirteen values whose position names the field, in the order in which
  // the writer puts its keys, up to started_at. Thus 5 is viewers, "g" is group_name and 7 is
  // chatroom_id.
  const std::string as_array =
      R"(["b",true,"t","c",5,true,"u","g",false,7,"p","th","2024-05-01T18:30:05+00:00"])";
  // The refusals cover a missing key, a null where text belongs, a fraction, an integer one above
  // the signed 64-bit range, a repeated key, a wrong array length and stray text around the list.
  // The accepted texts show that an unknown key is skipped even when its value is nested, and that
  // a negative viewer count passes.
  const Case cases[] = {
      {"[" + ok + "]", 1},
      {" [ " + ok + " , " + as_array + " ] ", 2},
      {"[" + ok + "," + R"({"channel_name":"x","is_live":true,"title":"t","category":"","verified":false,)"
                        R"("avatar_url":"","is_playing":false})" + "]",
       0},  // second card lacks viewers: nothing at all
      {R"([{"channel_name":"a","is_live":false,"category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false}])", 0},
      {R"([{"extra":{"x":[1]},"channel_name":"a","is_live":false,"title":"","category":"","viewers":-1,"verified":false,"avatar_url":"","is_playing":false,"group_name":null}])", 1},
      {R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":12.5,"verified":false,"avatar_url":"","is_playing":false}])", 0},
      {R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":9223372036854775808,"verified":false,"avatar_url":"","is_playing":false}])", 0},
      {R"([{"channel_name":"a","is_live":false,"title":null,"category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false}])", 0},
      {R"([{"channel_name":"a","channel_name":"b","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false}])", 0},
      {R"([["b",true,"t","c",5,true,"u","g",false,7,"p","th"]])", 0},       // 12 values
      {R"([["b",true,"t","c",5,true,"u","g",false,7,"p","th",null,1]])", 0},  // 14 values
      // The two later keys: optional (caches written before them), but typed.
      {R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false,"checked_at":null,"status_unknown":null}])", 1},
      {R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false,"checked_at":"2024-05-01T19:00:00+00:00","status_unknown":true}])", 1},
      {R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false,"status_unknown":"yes"}])", 0},
      {R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false,"checked_at":5}])", 0},
      {R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false,"status_unknown":false,"status_unknown":true}])", 0},
      {R"([["b",true,"t","c",5,true,"u","g",false,7,"p","th",null,null,false]])", 0},  // arrays keep 13
      {"[" + ok + "] x", 0},
      {"[" + ok + ",]", 0},
      {"[5]", 0},
      {"{}", 0},
      {"", 0},
      {"[]", 0},
  };
  for (const auto& c : cases) {
    // A refusal is an empty optional. value_or turns it into an empty list, so one count can
    // describe both outcomes, and the text itself is printed when a count is wrong.
    auto cards = cards_from_json(c.text);
    EXPECT_EQ(cards.value_or(std::vector<ChannelCard>{}).size(), c.cards) << c.text;
  }
  // The table compares counts alone, so a value put into the wrong field would pass there. These
  // checks tie positions to fields and show that the two later fields, which have no position in
  // an array, keep their defaults.
  auto typed = cards_from_json("[" + as_array + "]");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ((*typed)[0].group_name, "g");
  EXPECT_EQ((*typed)[0].chatroom_id, 7);
  EXPECT_EQ((*typed)[0].viewers, 5);
  EXPECT_EQ((*typed)[0].checked_at, std::nullopt);
  EXPECT_FALSE((*typed)[0].status_unknown);

  // A card of a cache written before the later keys: no answer time, a known state.
  auto old = cards_from_json("[" + ok + "]");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ((*old)[0].checked_at, std::nullopt);
  EXPECT_FALSE((*old)[0].status_unknown);
  auto marked = cards_from_json(
      R"([{"channel_name":"a","is_live":false,"title":"","category":"","viewers":1,"verified":false,"avatar_url":"","is_playing":false,"checked_at":"2024-05-01T19:00:00+00:00","status_unknown":true}])");
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE((*marked)[0].status_unknown);
  EXPECT_EQ((*marked)[0].checked_at, std::optional<std::string>("2024-05-01T19:00:00+00:00"));
}

TEST(ChannelCache, WritesThroughTheNamedTemporaryFileWithPrivateMode) {
  TempDir dir;
  CapturingSink sink;
  const auto cache = dir / "cache.json";
  write_channel_cache(cache, "cache.tmp", {full_card()});
  // The name looked for is the cache's own name with its extension replaced by the second
  // argument: cache.json and cache.tmp give cache.cache.tmp. After a successful write nothing may
  // remain there.
  EXPECT_FALSE(std::filesystem::exists(dir / "cache.cache.tmp"));
  EXPECT_EQ(vantorel::test::read_file(cache), cards_to_json({full_card()}));
  EXPECT_EQ(vantorel::test::file_mode(cache), 0600u);
  EXPECT_EQ(read_channel_cache(cache), std::vector<ChannelCard>{full_card()});

  // An empty list is written out as a document of its own. Skipping the write would leave the
  // earlier card in the file to be read again.
  write_channel_cache(cache, "cache.tmp", {});
  EXPECT_EQ(vantorel::test::read_file(cache), "[]");
  EXPECT_TRUE(sink.lines().empty());
}

TEST(ChannelCache, FailedRenamesKeepNothingAndLogNothing) {
  TempDir dir;
  CapturingSink sink;
  vantorel::core::FakeClock clock;
  // A non-empty folder in the cache file's place cannot be replaced by a rename.
  const auto cache = dir / "followed_cache.json";
  std::filesystem::create_directories(cache / "busy");
  write_channel_cache(cache, "followed.tmp", {full_card()}, clock);
  EXPECT_FALSE(std::filesystem::exists(dir / "followed_cache.followed.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(cache / "busy"));
  // One recorded pause of 30 ms means that the write waits once and then gives up. The clock is
  // passed in so that the pause can be checked from its list of sleeps.
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], std::chrono::milliseconds(30));
  EXPECT_TRUE(sink.lines().empty());
}

TEST(ChannelCache, ReadingMissingDamagedAndUnreadableFiles) {
  TempDir dir;
  CapturingSink sink;
  EXPECT_TRUE(read_channel_cache(dir / "missing.json").empty());
  EXPECT_TRUE(sink.lines().empty());

  // The list lacks its closing bracket. Damaged JSON is handled like a missing file, with an empty
  // result and no log line.
  vantorel::test::write_file(dir / "damaged.json", "[" + std::string(kCardOk));
  EXPECT_TRUE(read_channel_cache(dir / "damaged.json").empty());
  EXPECT_TRUE(sink.lines().empty());

  // The byte 0xFF cannot occur in UTF-8. Unlike broken JSON, this counts as a failed read and is
  // logged, as is a folder in the file's place.
  vantorel::test::write_file(dir / "latin1.json", "[\xff]");
  EXPECT_TRUE(read_channel_cache(dir / "latin1.json").empty());
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_TRUE(read_channel_cache(dir / "folder.json").empty());
  // The sink was still empty after the first two reads, so these two lines belong to the bad bytes
  // and the folder.
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, vantorel::core::log::Level::Warn);
    EXPECT_EQ(line.target, "vantorel_lib::services::config");
    // rfind with start position 0 can match at the very beginning only, which makes this a test
    // for a prefix. The reason that follows is left open.
    EXPECT_EQ(line.message.rfind("Kanal önbelleği okunamadı: ", 0), 0u) << line.message;
  }
}

TEST(ChannelCache, WhatIsNoRegularFileOrTooLargeIsUnreadableWithoutHangingAndTheNextWriteReplacesIt) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error_text;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end. The
  // file type therefore has to be judged before any ordinary read is relied on to finish.
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "Not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "Not a regular file"},
      {"64 MiB and one byte",
       [](const fs::path& p) {
         vantorel::test::write_file(p, "[]");
         // Growing the file gives it 67108865 bytes, one more than the largest size accepted by
         // the test below, without building that much text in memory.
         fs::resize_file(p, (std::uintmax_t{64} << 20) + 1);
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    CapturingSink sink;
    const auto cache = dir / "cache.json";
    c.make(cache);
    vantorel::test::run_with_time_limit(std::chrono::seconds(20), "read_channel_cache of a " + c.name,
                                        [&] { EXPECT_TRUE(read_channel_cache(cache).empty()) << c.name; });
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, vantorel::core::log::Level::Warn);
    EXPECT_EQ(lines[0].message, "Kanal önbelleği okunamadı: " + c.error_text) << c.name;

    write_channel_cache(cache, "cache.tmp", {full_card()});
    // symlink_status does not follow links. A regular file here proves that the write replaced the
    // link itself and did not go through it to the device.
    EXPECT_EQ(fs::symlink_status(cache).type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(read_channel_cache(cache), std::vector<ChannelCard>{full_card()}) << c.name;
  }
}

TEST(ChannelCache, ACacheOfExactlySixtyFourMebibytesIsRead) {
  TempDir dir;
  const auto cache = dir / "cache.json";
  std::string text = cards_to_json({full_card()});
  // White space after the closing bracket is valid JSON, so the padded text still holds one card.
  // At 67108864 bytes it sits exactly on the limit.
  text.resize(std::size_t{64} << 20, ' ');
  vantorel::test::write_file(cache, text);
  EXPECT_EQ(read_channel_cache(cache), std::vector<ChannelCard>{full_card()});
}

TEST(ChannelCache, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  const auto cache = dir / "cache.json";
  std::vector<ChannelCard> a(50, full_card());
  std::vector<ChannelCard> b(3, ChannelCard{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and outlives them, since they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) write_channel_cache(cache, "cache.tmp", t % 2 ? a : b);
    });
  }
  for (auto& th : threads) th.join();
  const auto stored = read_channel_cache(cache);
  // Which writer comes last is open, so either whole list is accepted. A mixture would equal
  // neither, and a file too damaged to read would give an empty list, which equals neither as
  // well.
  EXPECT_TRUE(stored == a || stored == b);
}


namespace head {

// `count` cards named c0, c1, ... with titles `title_bytes` long, as the cache
// writes them, without the closing bracket; `tail` follows.
std::string cards_text(std::size_t count, std::size_t title_bytes, const std::string& tail) {
  std::vector<ChannelCard> cards(count);
  for (std::size_t i = 0; i < count; ++i) {
    cards[i].channel_name = "c" + std::to_string(i);
    cards[i].title = std::string(title_bytes, 't');
  }
  std::string text = cards_to_json(cards);
  // Takes off the closing bracket, so a tail of "]" gives a whole list and an empty tail a list
  // that is cut off. This relies on the JSON ending in that bracket.
  text.pop_back();
  return text + tail;
}

// The head of a cache is read as far as it goes and no further: what lies
// beyond it (however much, and even damaged) costs nothing and spoils
// nothing; within it, the rules of a whole cache hold.
TEST(ChannelCacheHead, OnlyTheHeadIsReadAndJudged) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cards;
    bool more;
  };
  const std::string bad_utf8 = "\xC3\x28";
  std::string bad_title = cards_text(3, 4, "]");
  // Swaps one letter of the first title for a lead byte without its continuation byte, which puts
  // the damage well inside the head.
  bad_title.replace(bad_title.find("tttt"), 1, bad_utf8);
  // Each case is read with a head of 1000 cards. A list of exactly 1000 reports nothing more,
  // while 1500 gives 1000 cards and more set. A list that ends before the head is full is judged
  // to its last byte, so a stray x or a missing bracket refuses all of it.
  const std::vector<Case> cases{
      {"a list of the head's length", cards_text(1000, 4, "]"), 1000, false},
      {"a shorter one", cards_text(3, 4, "]"), 3, false},
      {"a longer one: the head, and more follow", cards_text(1500, 4, "]"), 1000, true},
      {"damaged after the head", cards_text(1001, 4, ",{\"channel_name\":") + "garbage", 1000, true},
      {"not UTF-8 after the head", cards_text(1001, 4, ",\"" + bad_utf8 + "\"]"), 1000, true},
      {"a head larger than the first read", cards_text(1200, 2000, "]"), 1000, true},
      {"damaged within the head", cards_text(3, 4, ",{\"channel_name\":1}]"), 0, false},
      {"not UTF-8 within the head", bad_title, 0, false},
      {"something after a short list", cards_text(3, 4, "] x"), 0, false},
      {"a short list cut off", cards_text(3, 4, ""), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    vantorel::test::write_file(dir.path() / "followed_cache.json", c.text);
    const CacheHead read = read_channel_cache_head(dir.path() / "followed_cache.json", 1000);
    ASSERT_EQ(read.cards.size(), c.cards);
    EXPECT_EQ(read.more, c.more);
    for (std::size_t i = 0; i < read.cards.size(); ++i) ASSERT_EQ(read.cards[i].channel_name, "c" + std::to_string(i));
  }
  // A missing file is an empty head without a word; a read told to stop gives none.
  TempDir dir;
  EXPECT_TRUE(read_channel_cache_head(dir.path() / "none.json", 1000).cards.empty());
  vantorel::test::write_file(dir.path() / "followed_cache.json", cards_text(5, 4, "]"));
  // The flag is set before the read starts and the file holds five good cards, so the empty result
  // can come from the flag alone.
  const std::atomic<bool> stopping{true};
  EXPECT_TRUE(read_channel_cache_head(dir.path() / "followed_cache.json", 1000, &stopping).cards.empty());
}

}  // namespace head

}  // namespace channel_cache_test
