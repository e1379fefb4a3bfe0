// The variant for a quality name, and the recording of a running broadcast
// with its cache, against the fake Kick web API (which also serves the
// playlists, so that one policy admits everything the tests fetch).

#include "services/kick_api/playback_sources.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "support/fake_kick_api.hpp"
#include "support/run_async.hpp"

namespace playback_sources_test {

namespace {

namespace kick = vantorel::services::kick_api;
using vantorel::core::FakeClock;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::run_async;
using namespace std::chrono_literals;

// Opening of the error text shown when a channel has no running recording. The test below appends
// kNoRecordingText to it, so the two together must equal the displayed message.
constexpr const char* kStreamUnavailable = "Yayın akışına erişilemedi: ";

// ---- the variant for a quality ------------------------------------------------

TEST(QualityHeight, TheFirstRunOfDigits) {
  // Reading stops at the first character after the digits, so "720p60" gives 720 and the frame
  // rate is ignored. The digits need not lead, as "p720x" shows, and a name without digits gives
  // an empty string instead of an error.
  const std::pair<const char*, const char*> cases[] = {
      {"720p60", "720"}, {"1080p30", "1080"}, {"480p30", "480"}, {"160p", "160"},
      {"best", ""},      {"", ""},            {"audio_only", ""}, {"p720x", "720"}};
  for (auto [quality, height] : cases) EXPECT_EQ(kick::quality_height(quality), height) << quality;
}

// The order and the gaps matter here. Two entries are 720 high, and only the first carries its
// name in VIDEO. The 480p entry has no RESOLUTION and a relative address, and the 1080 address has
// spaces around it. Moving the 720p30 entry before the 720p60 one would change the expected
// results below.
constexpr const char* kKickLikeMaster = R"(#EXTM3U
#EXT-X-STREAM-INF:BANDWIDTH=1720000,RESOLUTION=640x360,VIDEO="360p30"
https://cdn.example/360p30.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,VIDEO="720p60"
https://cdn.example/720p60.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,FRAME-RATE=30.000
https://cdn.example/720p30.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=6000000,RESOLUTION=1920x1080
  https://cdn.example/1080.m3u8  
#EXT-X-STREAM-INF:BANDWIDTH=800000,VIDEO="480p"
480.m3u8
)";

TEST(MatchQualityEntry, WholeNameFirstThenTheLastEntryOfThatHeight) {
  struct Case {
    const char* quality;
    std::optional<std::string> uri;
  };
  // "720p48" shows both steps: no entry carries that whole name, so its height 720 is looked up,
  // and of the two entries that high the later one, 720p30, wins. "720p60" never reaches the
  // second step, because its whole name is found first.
  const Case cases[] = {
      {"720p60", "https://cdn.example/720p60.m3u8"},  // the whole name, at once
      {"720P60", "https://cdn.example/720p60.m3u8"},  // any letter case
      {"720p30", "https://cdn.example/720p30.m3u8"},  // by height: the last 720 entry
      {"720", "https://cdn.example/720p30.m3u8"},     // bare digits are a height
      {"1080p60", "https://cdn.example/1080.m3u8"},   // trimmed, as written otherwise
      {"480p30", "480.m3u8"},                         // "480p" in a name is a height; never resolved here
      {"360p30", "https://cdn.example/360p30.m3u8"},
      // By height; 720 inside BANDWIDTH=1720000 is no height.
      {"720p48", "https://cdn.example/720p30.m3u8"},
      {"172p", std::nullopt},
      {"2000", std::nullopt},  // only inside BANDWIDTH=1720000
      {"best", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kick::match_quality_entry(kKickLikeMaster, c.quality), c.uri) << c.quality;
}

TEST(MatchQualityEntry, AHeightIsNeverReadOutOfABandwidth) {
  // The only entry whose text holds "720" does so inside its bandwidth.
  const char* playlist = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1720000,RESOLUTION=640x360\nlow.m3u8\n";
  EXPECT_EQ(kick::match_quality_entry(playlist, "720p60"), std::nullopt);
  EXPECT_EQ(kick::match_quality_entry(playlist, "720"), std::nullopt);
  // The same entry is still found by its real height from RESOLUTION=640x360, so the two misses
  // above come from the height rule and not from an unreadable playlist.
  EXPECT_EQ(kick::match_quality_entry(playlist, "360p"), "low.m3u8");
}

// A Kick web API client of the fake server, on a fake clock.
class KickClientTest : public ::testing::Test {
 protected:
  KickClientTest() {
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    api_.client = std::move(*http);
    // The client takes its environment from the fake server, so the server's own loopback origin
    // is admitted by the address policy. Without that the playlists served here would be refused
    // like other local addresses.
    api_.env = server_.shared_environment();
    api_.clock = &clock_;
  }

  // The client keeps a plain pointer to this clock. Members are destroyed in reverse order, so the
  // clock and the server must stay declared before api_ to outlive it.
  FakeClock clock_;
  FakeKickApi server_;
  kick::KickApiClient api_;
};

class PickVariantTest : public KickClientTest {
 protected:
  // Runs the asynchronous call to its end and hands back the plain URL, so tests can compare
  // results and then count the server's requests.
  std::string pick(const std::string& url, const std::string& quality) {
    return run_async(kick::pick_variant_url(api_, url, quality));
  }
};

TEST_F(PickVariantTest, BestOrEmptyQualityMakesNoRequest) {
  const std::string master = server_.origin() + "/live/master.m3u8";
  for (const char* quality : {"best", "BEST", "Best", ""}) EXPECT_EQ(pick(master, quality), master) << quality;
  // An empty URL also comes back without a request, even though the quality names a real height.
  EXPECT_EQ(pick("", "720p60"), "");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(PickVariantTest, TheMatchingEntryMadeAbsoluteAgainstWhereThePlaylistWasFound) {
  server_.answer("/live/master.m3u8", FakeAnswer::json(kKickLikeMaster));
  // A redirect from another directory. It separates the address that was asked for from the one
  // where the playlist was finally found.
  FakeAnswer moved;
  moved.status = 302;
  moved.location = "/live/master.m3u8";
  server_.answer("/moved/master.m3u8", moved);
  const std::string master = server_.origin() + "/live/master.m3u8";
  EXPECT_EQ(pick(master, "720p60"), "https://cdn.example/720p60.m3u8");
  EXPECT_EQ(pick(master, "480p30"), server_.origin() + "/live/480.m3u8");
  // The relative entry "480.m3u8" is joined to the address after the redirect, which gives
  // /live/480.m3u8. Joining it to the requested address would give /moved/480.m3u8.
  EXPECT_EQ(pick(server_.origin() + "/moved/master.m3u8", "480p"), server_.origin() + "/live/480.m3u8");
  EXPECT_EQ(pick(master, "240p"), master);  // nothing matches
  // A plain GET without extra headers.
  const auto first = server_.requests().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_FALSE(first.has_header("Referer"));
}

TEST_F(PickVariantTest, AnUnusableAnswerOrARefusedAddressGivesTheUrlBack) {
  // The body begins like a playlist, so it is the 404 status that must make the answer unusable.
  server_.answer("/gone.m3u8", FakeAnswer::json("#EXTM3U", 404));
  // The entry has height 720 and would match "720p", but the bytes ff fe are not valid UTF-8. The
  // URL must come back unchanged instead of an address built from such bytes.
  server_.answer("/binary.m3u8", FakeAnswer::json("#EXT-X-STREAM-INF:RESOLUTION=1x720\n\xff\xfe.m3u8\n"));
  for (const char* path : {"/gone.m3u8", "/binary.m3u8"}) {
    const std::string url = server_.origin() + path;
    EXPECT_EQ(pick(url, "720p"), url) << path;
  }
  // The two fetches above are already recorded, so the check below compares with this count and
  // not with zero.
  const std::size_t asked = server_.requests().size();
  // Private and local addresses are never fetched.
  for (const char* url : {"http://10.0.0.1/master.m3u8", "http://localhost:1/m.m3u8", "not a url"}) {
    EXPECT_EQ(pick(url, "720p"), url);
  }
  EXPECT_EQ(server_.requests().size(), asked);
  // Nobody listening: the URL back.
  const std::string closed = fmt::format("http://127.0.0.1:{}/m.m3u8", vantorel::test::closed_loopback_port());
  // The environment is shared as const, so a changed copy replaces it. The closed port is admitted
  // there so that the request gets past the address policy and fails at the connection itself.
  api_.env = std::make_shared<const kick::KickEnvironment>([&] {
    auto env = server_.environment();
    env.url_policy.admitted_origins.push_back(closed.substr(7, closed.find('/', 7) - 7));
    return env;
  }());
  EXPECT_EQ(pick(closed, "720p"), closed);
}

// ---- the running broadcast's recording ----------------------------------------

TEST(FindLiveRecording, TheFirstLiveElementWithAUsableSource) {
  // The standard policy knows nothing of the fake server, so the private address and the ftp
  // source in the cases below are passed over and the search goes on to the next element.
  const kick::UrlPolicy policy = kick::UrlPolicy::standard();
  struct Case {
    const char* body;
    std::optional<kick::VodSource> found;
  };
  // Only a JSON true counts as live; the text "true" and the number 1 do not. The list may be the
  // whole body or sit under "data", but not under another name such as "videos". Start times are
  // rewritten with a +00:00 offset: one without a zone is read as UTC, and a fraction of a second
  // is kept.
  const Case cases[] = {
      {R"({"data":[{"is_live":false,"source":"https://a.example/1.m3u8"},
                   {"is_live":true,"source":"  https://b.example/2.m3u8 ","start_time":"2024-05-01 10:00:00"}]})",
       kick::VodSource{"https://b.example/2.m3u8", "2024-05-01T10:00:00+00:00"}},
      {R"([{"is_live":"true","source":"https://a.example/1.m3u8"},
           {"is_live":1,"source":"https://a.example/1.m3u8"},
           {"is_live":true,"source":"   "},
           {"is_live":true,"source":"http://192.168.1.2/x.m3u8"},
           {"is_live":true,"source":"ftp://a.example/x"},
           {"is_live":true,"source":5},
           "text",
           {"is_live":true,"source":"https://c.example/3.m3u8"}])",
       kick::VodSource{"https://c.example/3.m3u8", std::nullopt}},
      // start_time decides even when it is not a text; then the livestream member.
      {R"([{"is_live":true,"source":"https://c.example/3.m3u8","start_time":12,"created_at":"2024-05-01T10:00:00Z",
            "livestream":{"start_time":"2024-05-02T08:00:00Z"}}])",
       kick::VodSource{"https://c.example/3.m3u8", "2024-05-02T08:00:00+00:00"}},
      {R"([{"is_live":true,"source":"https://c.example/3.m3u8","created_at":"2024-05-01T10:00:00.250Z"}])",
       kick::VodSource{"https://c.example/3.m3u8", "2024-05-01T10:00:00.250+00:00"}},
      {R"({"data":[]})", std::nullopt},
      {R"({"videos":[{"is_live":true,"source":"https://c.example/3.m3u8"}]})", std::nullopt},
      {R"({"data":{"is_live":true}})", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kick::find_live_recording(c.body, policy), c.found) << c.body;
}

// Builds a variant list from height and frame rate pairs. Each URL spells out its pair, so an
// expected URL tells exactly which entry was chosen, even between two of the same height.
std::vector<kick::HlsVariant> variants_of(std::vector<std::pair<std::uint32_t, double>> heights_fps) {
  std::vector<kick::HlsVariant> out;
  for (auto [height, fps] : heights_fps) {
    kick::HlsVariant v;
    v.index = out.size();
    v.height = height;
    v.fps = fps;
    v.url = fmt::format("https://cdn.example/{}p{}.m3u8", height, fps);
    out.push_back(v);
  }
  return out;
}

TEST(ChooseRecordingVariant, ExactThenTallestNotAboveThen1080Then720ThenFirst) {
  struct Case {
    std::vector<std::pair<std::uint32_t, double>> list;
    std::optional<std::uint32_t> wish;
    std::optional<std::string> url;
  };
  const auto ladder = std::vector<std::pair<std::uint32_t, double>>{{1080, 60}, {720, 60}, {480, 30}, {360, 30}};
  // With a wish of 900 the tallest entry not above it is 720. With 200 nothing is low enough, so
  // 1080 is taken, and a wish of 0 acts like no wish. The list of 936 and 480 has neither 1080 nor
  // 720, so its first entry wins. Of two entries with the same height the earlier one is taken.
  const Case cases[] = {
      {ladder, 900, "https://cdn.example/720p60.m3u8"},
      {ladder, 480, "https://cdn.example/480p30.m3u8"},
      {ladder, 200, "https://cdn.example/1080p60.m3u8"},
      {ladder, std::nullopt, "https://cdn.example/1080p60.m3u8"},
      {ladder, 0, "https://cdn.example/1080p60.m3u8"},
      {{{936, 30}, {480, 30}}, std::nullopt, "https://cdn.example/936p30.m3u8"},
      {{{1080, 30}, {720, 60}, {720, 30}}, 720, "https://cdn.example/720p60.m3u8"},
      {{{0, 0}, {720, 30}}, 500, "https://cdn.example/720p30.m3u8"},  // height 0 is never "not above"
      {{}, 720, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto list = variants_of(c.list);
    // The result is a pointer and is null for an empty list. The list is a named local so that it
    // still exists when the URL is read through that pointer.
    const kick::HlsVariant* chosen = kick::choose_recording_variant(list, c.wish);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->url) : std::nullopt, c.url) << c.wish.value_or(0);
  }
}

TEST(RunningSeconds, WholeSecondsSinceTheStartAndNeverNegative) {
  const auto start = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;
  struct Case {
    std::optional<std::string> started;
    std::chrono::system_clock::duration after;
    double secs;
  };
  // Fractions are cut off, not rounded: 30 min 15.6 s gives 1815, and a start at half a second
  // past gives 9 after 9.5 s. The offset counts, so 12:00+02:00 is the same start as 10:00 UTC. A
  // start in the future, an unreadable one or none gives 0.
  const Case cases[] = {
      {"2024-05-01T10:00:00+00:00", 30min + 15600ms, 1815},
      {"2024-05-01T10:00:00.500+00:00", 10s, 9},
      {"2024-05-01T12:00:00+02:00", 1h, 3600},
      {"2024-05-01T10:00:00+00:00", -5s, 0},
      {"2024-05-01T10:00:00+00:00", 0s, 0},
      {"yesterday", 1h, 0},
      {std::nullopt, 1h, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kick::running_seconds(c.started, start + c.after), c.secs) << c.started.value_or("<none>");
  }
}

class ResolveVodTest : public KickClientTest {
 protected:
  ResolveVodTest() {
    // Set 30 min 15.6 s after the start time that videos() reports, which is where the 1815
    // seconds expected below come from.
    clock_.set(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 30min + 15600ms);
    server_.answer("/vod/master.m3u8", FakeAnswer::json(master()));
  }
  // The entries use relative addresses, so a chosen height of 720 must come out as /vod/720p.m3u8
  // on the server. The width uses integer division, for example 480 * 16 / 9 = 853.
  std::string master() const {
    std::string text = "#EXTM3U\n";
    for (int height : {1080, 720, 480, 360}) {
      text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION={}x{},FRAME-RATE=30\n{}p.m3u8\n", height * 5000,
                          height * 16 / 9, height, height);
    }
    return text;
  }
  // The doubled braces are literal braces for fmt. The first element is not live and must be
  // skipped, so a test that ends up with old.m3u8 has picked the wrong recording.
  std::string videos(const char* path = "/vod/master.m3u8") const {
    return fmt::format(
        R"({{"data":[{{"is_live":false,"source":"{0}/old.m3u8"}},
                     {{"is_live":true,"source":"{0}{1}","start_time":"2024-05-01T10:00:00Z"}}]}})",
        server_.origin(), path);
  }
  vantorel::core::Result<kick::VodTarget> resolve(const std::string& name, std::optional<std::uint32_t> height) {
    return run_async(kick::resolve_vod_source(api_, name, height));
  }
  // Counts only requests for this channel's recording list. Playlist fetches are left out, so the
  // number shows whether the cache answered.
  std::size_t list_requests(const std::string& slug) const {
    return server_.count("/api/v2/channels/" + slug + "/videos");
  }
};

TEST_F(ResolveVodTest, TheClosestVariantAndTheRunningTimeThenTheCacheForThirtySeconds) {
  server_.answer("/api/v2/channels/foo/videos", FakeAnswer::json(videos()));
  // The name is trimmed, stripped of its leading @ signs and lowercased before use, so this call,
  // "foo" and "FOO" share one path and one cache entry.
  auto target = resolve("  @@Foo ", 900);
  ASSERT_TRUE(target) << target.error().display_text();
  EXPECT_EQ(target->url, server_.origin() + "/vod/720p.m3u8");
  EXPECT_EQ(target->running_secs, 1815.0);
  EXPECT_EQ(list_requests("foo"), 1u);

  clock_.advance(29s);
  // A different height on a cached channel still gets its own variant, because the cache keeps the
  // source and its start and not the chosen URL.
  auto cached = resolve("foo", std::nullopt);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->url, server_.origin() + "/vod/1080p.m3u8");
  // The running time is worked out anew at each call, even from a cached source: 1815.6 s plus 29
  // s is 1844.6 s, cut to 1844.
  EXPECT_EQ(cached->running_secs, 1815.0 + 29);
  EXPECT_EQ(list_requests("foo"), 1u);  // no second list request

  // The entry is now exactly 30 s old. It counts as fresh only below that age, so this call must
  // ask for the list again.
  clock_.advance(1s);
  ASSERT_TRUE(resolve("FOO", 480));
  EXPECT_EQ(list_requests("foo"), 2u);  // 30 s old: fetched again
}

TEST_F(ResolveVodTest, NoRecordingIsCachedTooAndNamesWhatCanStillBeRewound) {
  server_.answer("/api/v2/channels/quiet/videos", FakeAnswer::json(R"({"data":[{"is_live":false}]})"));
  const std::string text = std::string(kStreamUnavailable) + std::string(kick::kNoRecordingText);
  for (int i = 0; i < 2; ++i) {
    auto target = resolve("quiet", std::nullopt);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().display_text(), text);
  }
  // Two failing calls made one request: a readable list without a live recording is a valid result
  // and is remembered, unlike the failed fetches in the next test.
  EXPECT_EQ(list_requests("quiet"), 1u);
}

TEST_F(ResolveVodTest, AFailedListIsNotCachedAndTheSecondFetchDecides) {
  server_.answer("/api/v2/channels/gone/videos", FakeAnswer::json(R"({"message":"Not Found"})", 404));
  for (int i = 1; i <= 2; ++i) {
    auto target = resolve("gone", std::nullopt);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().display_text(), "Bilinmeyen sistem hatası: Kick yanıtı HTTP 404");
    // Each call makes two attempts, so the count is 2 after the first call and 4 after the second.
    // A cached failure would leave it at 2.
    EXPECT_EQ(list_requests("gone"), 2u * i);  // curl, then the second fetch; every call again
  }
  // The first answer fails, the second succeeds: its body is used.
  server_.answer_once("/api/v2/channels/flaky/videos", FakeAnswer::json("{}", 500));
  // The one-time answer above is used up by the first attempt, and this lasting one then serves
  // the second.
  server_.answer("/api/v2/channels/flaky/videos", FakeAnswer::json(videos()));
  EXPECT_TRUE(resolve("flaky", 720));
}

TEST_F(ResolveVodTest, AnUnreadableMasterPlaylistLoadsTheSourceItself) {
  server_.answer("/api/v2/channels/foo/videos", FakeAnswer::json(videos("/vod/locked.m3u8")));
  server_.answer("/vod/locked.m3u8", FakeAnswer::json("denied", 403));
  auto target = resolve("foo", 720);
  ASSERT_TRUE(target);
  // A refused playlist is no error for the caller: the wish for 720 is dropped and the source
  // address is returned as it stands.
  EXPECT_EQ(target->url, server_.origin() + "/vod/locked.m3u8");
}

TEST_F(ResolveVodTest, TheNameIsOnePathSegmentAndAnEmptyNameAsksNothing) {
  // An empty list for every path makes each lookup fail for lack of a recording, while the request
  // is still recorded and its target can be checked.
  server_.answer_others([](const vantorel::test::RecordedRequest&) { return FakeAnswer::json("[]"); });
  for (const char* name : {"a b", "a/b", "../x", "a?b#c"}) EXPECT_FALSE(resolve(name, std::nullopt)) << name;
  std::vector<std::string> targets;
  for (const auto& request : server_.requests()) targets.push_back(request.target);
  // Slash, question mark and hash are percent-encoded, so a name cannot add path segments, start a
  // query or cut off the "/videos" ending.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v2/channels/a%20b/videos", "/api/v2/channels/a%2Fb/videos",
                                               "/api/v2/channels/..%2Fx/videos", "/api/v2/channels/a%3Fb%23c/videos"}));
  server_.clear_requests();
  // These names have nothing left after trimming and removing the @ signs, so they fail as a bad
  // parameter before a request is made.
  for (const char* name : {"", "  ", "@@", " @ "}) {
    auto target = resolve(name, std::nullopt);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().display_text(), "Geçersiz işlem veya parametre: Kanal adı belirtilmedi");
  }
  // Dots need no encoding, and URL handling would resolve such a segment away and reach another
  // path. These names must therefore fail without a request.
  for (const char* name : {".", ".."}) EXPECT_FALSE(resolve(name, std::nullopt));
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ResolveVodTest, AFullCacheDropsItsStaleEntriesOrElseEverything) {
  server_.answer_others([](const vantorel::test::RecordedRequest&) { return FakeAnswer::json("[]"); });
  // Writes the entries straight into the cache. The lock ends with the lambda, before resolve
  // runs. An entry of 30 s is just old enough to be stale, one of 1 s is not.
  auto fill = [this](std::size_t fresh, std::size_t stale) {
    std::lock_guard lock(api_.vod_source_cache.mutex);
    api_.vod_source_cache.entries.clear();
    const auto now = clock_.steady_now();
    for (std::size_t i = 0; i < fresh; ++i) api_.vod_source_cache.entries[fmt::format("f{}", i)] = {now - 1s, {}};
    for (std::size_t i = 0; i < stale; ++i) api_.vod_source_cache.entries[fmt::format("s{}", i)] = {now - 30s, {}};
    // Stored "in the future" (a clock that went back) is no stale entry.
    if (fresh > 0) api_.vod_source_cache.entries["f0"] = {now + 5s, {}};
  };
  auto size = [this] {
    std::lock_guard lock(api_.vod_source_cache.mutex);
    return api_.vod_source_cache.entries.size();
  };
  // Moves the clock on first, so that the back-dated entry times still lie after its starting
  // point.
  clock_.advance(1h);
  // Gives 65 entries, since f0 is overwritten and not added. If its future time counted as stale,
  // only f0 would go and the size would end at 65 instead of 1.
  fill(65, 0);
  (void)resolve("newcomer", std::nullopt);
  EXPECT_EQ(size(), 1u);  // nothing stale: emptied, then the new entry
  // Again 65 entries, but one is stale: dropping it leaves 64, and the newcomer makes 65. The
  // fresh entries survive because pruning the stale one made enough room.
  fill(64, 1);
  (void)resolve("newcomer", std::nullopt);
  EXPECT_EQ(size(), 65u);  // the stale one went
  fill(60, 0);
  (void)resolve("newcomer", std::nullopt);
  EXPECT_EQ(size(), 61u);  // under the limit: nothing pruned
}

}  // namespace

}  // namespace playback_sources_test
