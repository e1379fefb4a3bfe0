/*
 * Checks the decisions of the HLS pipe that need no network: which playlist entries are queued at
 * start-up and at each poll, which keys count as seen, and when failed polls end the poller.
 * Playlists are built by hand from short names, and the results are turned back into those names
 * for comparison. Start-up selection and polls work on one SeenSet: the first marks what the
 * playlist lists, and a later poll queues only entries missing from it, so calls that share a set
 * depend on their order. The failure counters are separate and are driven by lists of events.
 */
#include "services/hls_pipe/selection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hls_selection_test {

namespace {

namespace hls = vantorel::services::hls_pipe;
using hls::HlsSegment;
using hls::MediaPlaylist;
using hls::PipeMode;
using hls::SeenSet;

// Address and key are the same URL, built with the prefix that key_of uses; the two have to change
// together, or lookups in the seen set would miss. pdt is in milliseconds, unlike duration, which
// is in seconds.
HlsSegment entry(const std::string& key, double duration, std::uint8_t kind, bool independent = true,
                 std::optional<std::int64_t> pdt = std::nullopt) {
  HlsSegment s;
  s.uri = "https://cdn.example/live/" + key;
  s.request_url = s.uri;
  s.duration = duration;
  s.kind = kind;
  s.independent = independent;
  s.program_date_time = pdt;
  return s;
}

// Marked independent throughout, since that flag matters only for parts in these tests.
HlsSegment full(const std::string& key, double duration = 2.0, std::optional<std::int64_t> pdt = std::nullopt) {
  return entry(key, duration, hls::kSegmentKindFull, true, pdt);
}
// Independence has no default here because it decides where playback starts and where a late poll
// jumps to.
HlsSegment part(const std::string& key, bool independent, double duration = 0.3) {
  return entry(key, duration, hls::kSegmentKindPart, independent);
}
// Carries no date, so a measured lag has to come from the full segments.
HlsSegment hint(const std::string& key, double duration = 2.0) {
  return entry(key, duration, hls::kSegmentKindPrefetch);
}

// The seen set holds whole URLs, while the expected lists use the short names.
std::string key_of(const std::string& name) { return "https://cdn.example/live/" + name; }

// The names (last path piece) of a list of entries, for readable comparisons.
std::vector<std::string> names(const std::vector<HlsSegment>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.uri.substr(e.uri.rfind('/') + 1));
  return out;
}

// Both ends are included: full_run(0, 257) gives 258 segments. With last below first the list is
// empty.
std::vector<HlsSegment> full_run(int first, int last, double duration = 2.0) {
  std::vector<HlsSegment> out;
  for (int i = first; i <= last; ++i) out.push_back(full("s" + std::to_string(i), duration));
  return out;
}

// ---- seen set -----------------------------------------------------------------

TEST(HlsSeenSet, The257thKeyForgetsTheFirstAndARepeatDoesNotRefreshItsAge) {
  SeenSet seen;
  EXPECT_EQ(seen.limit(), 256u);
  // k0 to k255 fill the set exactly to its limit, so nothing has been forgotten yet.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(seen.insert("k" + std::to_string(i)));
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_TRUE(seen.contains("k0"));

  // The 257th key pushes out the oldest one, k0, and the size stays at 256.
  EXPECT_TRUE(seen.insert("k256"));
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_FALSE(seen.contains("k0"));
  EXPECT_TRUE(seen.contains("k1"));
  EXPECT_TRUE(seen.contains("k256"));

  // A key already held stays where it was in the order.
  EXPECT_FALSE(seen.insert("k1"));
  // k1 is now the oldest, although it was just offered again, so k257 pushes it out and k2 stays.
  // Had the repeat refreshed its age, k2 would be gone instead.
  EXPECT_TRUE(seen.insert("k257"));
  EXPECT_FALSE(seen.contains("k1"));
  EXPECT_TRUE(seen.contains("k2"));

  // A forgotten key counts as new again.
  EXPECT_TRUE(seen.insert("k0"));
}

// A request below the current limit changes nothing: 100 leaves 256, 600 raises it, and 300 leaves
// 600. Lowering it would drop keys that may still be listed.
TEST(HlsSeenSet, EnsureLimitOnlyRaises) {
  SeenSet seen;
  seen.ensure_limit(100);
  EXPECT_EQ(seen.limit(), 256u);
  seen.ensure_limit(600);
  EXPECT_EQ(seen.limit(), 600u);
  seen.ensure_limit(300);
  EXPECT_EQ(seen.limit(), 600u);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(seen.insert("k" + std::to_string(i)));
  EXPECT_TRUE(seen.contains("k0"));
  // The 601st key is the first to push one out, so the raised limit is really in use and not
  // merely reported.
  EXPECT_TRUE(seen.insert("k600"));
  EXPECT_FALSE(seen.contains("k0"));
}

// A playlist listing more than 256 entries must not make the set forget
// entries that are still listed: they would be streamed a second time.
TEST(HlsSeenSet, LongPlaylistsAreNotReplayed) {
  struct Case {
    const char* name;
    MediaPlaylist playlist;
  };
  // The three playlists list 258 segments, 260 parts, and 300 segments plus one hint, so each is
  // longer than the default limit of 256.
  MediaPlaylist standard;
  standard.segments = full_run(0, 257);
  MediaPlaylist parts;
  for (int i = 0; i < 260; ++i) parts.parts.push_back(part("p" + std::to_string(i), true));
  MediaPlaylist hints;
  hints.segments = full_run(0, 299);
  hints.prefetch = {hint("h0")};

  for (const Case& c : {Case{"standard", standard}, Case{"parts", parts}, Case{"prefetch", hints}}) {
    SCOPED_TRACE(c.name);
    SeenSet seen;
    // Has to raise the limit before it marks the entries; otherwise the first ones would be
    // forgotten while the last are added.
    const auto initial = hls::select_initial_segments(c.playlist, seen);
    ASSERT_TRUE(initial);
    // Just one entry in each mode: the newest segment, the last part because it is independent
    // itself, and the only hint.
    EXPECT_EQ(initial->entries.size(), 1u);
    // Twice the listed count, so 516 for the 258 segments. This leaves room for keys of a
    // following playlist while the present ones are still held.
    EXPECT_GE(seen.limit(), 2 * (c.playlist.segments.size() + c.playlist.parts.size() + c.playlist.prefetch.size()));
    // The same playlist polled again holds nothing new.
    EXPECT_TRUE(hls::pick_new_entries(initial->mode, c.playlist, seen).empty());
    // Looks at the lists without a mode, which also catches entries that were passed over but not
    // marked.
    EXPECT_TRUE(hls::take_unseen_segments(c.playlist.segments, seen).empty());
    EXPECT_TRUE(hls::take_unseen_segments(c.playlist.parts, seen).empty());
  }
}

// Here the polls run without a start-up selection, so they have to raise the limit themselves.
// With 200 new segments at once the poll jumps to the newest.
TEST(HlsSeenSet, PollsRaiseTheLimitToo) {
  SeenSet seen;
  MediaPlaylist first;
  first.segments = full_run(0, 199);
  EXPECT_EQ(names(hls::pick_new_entries(PipeMode::StandardTs, first, seen)), std::vector<std::string>{"s199"});

  // Half of the 400 segments are new. At a limit of 256 the set would have lost 144 of the listed
  // keys, and the last poll would find them new again.
  MediaPlaylist longer;
  longer.segments = full_run(0, 399);
  EXPECT_EQ(names(hls::pick_new_entries(PipeMode::StandardTs, longer, seen)), std::vector<std::string>{"s399"});
  EXPECT_GE(seen.limit(), 800u);
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_TRUE(hls::pick_new_entries(PipeMode::StandardTs, longer, seen).empty());
}

// ---- start-up selection -------------------------------------------------------

TEST(HlsSelection, PartsStartAtTheNewestIndependentPart) {
  // p4 is the newest independent part, so the start is p4 with the two dependent parts after it.
  // p1 is independent too, but older.
  MediaPlaylist playlist;
  playlist.segments = {full("s1"), full("s2")};
  playlist.parts = {part("p1", true), part("p2", false), part("p3", false),
                    part("p4", true), part("p5", false), part("p6", false)};
  playlist.prefetch = {hint("h1")};  // parts win over hints

  SeenSet seen;
  const auto selection = hls::select_initial_segments(playlist, seen);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->mode, PipeMode::LlhlsPart);
  EXPECT_EQ(names(selection->entries), (std::vector<std::string>{"p4", "p5", "p6"}));
  // Three parts of 0.3 s add up to 0.9; the sum is not exact in binary, hence the tolerance.
  EXPECT_NEAR(selection->lag, 0.9, 1e-9);
  for (const char* k : {"s1", "s2", "p1", "p2", "p3", "p4", "p5", "p6"}) EXPECT_TRUE(seen.contains(key_of(k))) << k;
  // The hint was not looked at in parts mode, so it is left unmarked.
  EXPECT_FALSE(seen.contains(key_of("h1")));
}

TEST(HlsSelection, PartsLagIsTheSumOfTheStartingPartsClamped) {
  struct Case {
    std::vector<bool> independent;
    double duration;
    std::vector<std::string> queued;
    double lag;
  };
  // The lag is the summed duration of the queued parts, held between 0.25 and 2.0 s. One part of
  // 0.1 s is raised to 0.25, and four parts of 1.0 s come to 4.0 and are cut to 2.0.
  const std::vector<Case> cases = {
      {{false, false, false, false}, 0.3, {"p3"}, 0.3},          // no independent part: the newest only
      {{false, false, false, false}, 0.1, {"p3"}, 0.25},         // clamped up
      {{true, false, false, false}, 1.0, {"p0", "p1", "p2", "p3"}, 2.0},  // clamped down
      {{false, false, false, true}, 0.5, {"p3"}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued.size());
    MediaPlaylist playlist;
    for (std::size_t i = 0; i < c.independent.size(); ++i) {
      playlist.parts.push_back(part("p" + std::to_string(i), c.independent[i], c.duration));
    }
    SeenSet seen;
    const auto selection = hls::select_initial_segments(playlist, seen);
    ASSERT_TRUE(selection);
    EXPECT_EQ(names(selection->entries), c.queued);
    EXPECT_DOUBLE_EQ(selection->lag, c.lag);
    // The parts before the starting point are marked as well, so a later poll cannot queue them.
    EXPECT_EQ(seen.size(), c.independent.size());
  }
}

TEST(HlsSelection, PrefetchLagFromServerTime) {
  // A date in milliseconds; the rows build their server times as offsets from it.
  constexpr std::int64_t kPdt = 1'700'000'000'000;
  struct Case {
    const char* name;
    double newest_duration;
    std::optional<std::int64_t> pdt;
    std::optional<std::int64_t> server_time;
    double first_hint;
    double lag;
  };
  // The lag is the server time minus the end of the newest segment, where the end is pdt plus
  // duration. It is used from 0 up to and including 8 s: kPdt + 5000 against an end of kPdt + 2000
  // gives 3.0. Outside that span, or without one of the two times, it is half the first hint held
  // between 0.4 and 2.0: 3.0 gives 1.5, 6.0 gives 2.0, and 0.5 gives 0.4.
  const std::vector<Case> cases = {
      {"3 s behind", 2.0, kPdt, kPdt + 2000 + 3000, 2.0, 3.0},
      {"9 s behind: half the first hint", 2.0, kPdt, kPdt + 2000 + 9000, 2.0, 1.0},
      {"exactly 8 s", 2.0, kPdt, kPdt + 2000 + 8000, 2.0, 8.0},
      {"exactly at the end", 2.0, kPdt, kPdt + 2000, 2.0, 0.0},
      {"server time before the segment end", 2.0, kPdt, kPdt + 1000, 2.0, 1.0},
      {"no server time", 2.0, kPdt, std::nullopt, 3.0, 1.5},
      {"no date on the newest segment", 2.0, std::nullopt, kPdt, 6.0, 2.0},
      {"short hint clamps up", 2.0, std::nullopt, std::nullopt, 0.5, 0.4},
      // 1.0625 s is 1062.5 ms: halves round away from zero.
      {"half millisecond rounds up", 1.0625, kPdt, kPdt + 1063 + 3000, 2.0, 3.0},
      // The end saturates instead of wrapping round.
      {"end beyond the 64-bit range", 2.0, std::numeric_limits<std::int64_t>::max() - 10, 0, 2.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPlaylist playlist;
    // The older segment has a date in each row, so the row without a date on the newest one shows
    // that the older date does not stand in for it.
    playlist.segments = {full("s1", 2.0, kPdt - 2000), full("s2", c.newest_duration, c.pdt)};
    // The second hint stays at 2.0 s, while the fallback follows the first alone.
    playlist.prefetch = {hint("h1", c.first_hint), hint("h2", 2.0)};
    playlist.server_time_ms = c.server_time;
    SeenSet seen;
    const auto selection = hls::select_initial_segments(playlist, seen);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->mode, PipeMode::Prefetch);
    EXPECT_EQ(names(selection->entries), (std::vector<std::string>{"h1", "h2"}));
    EXPECT_DOUBLE_EQ(selection->lag, c.lag);
    EXPECT_TRUE(seen.contains(key_of("s1")));
    EXPECT_TRUE(seen.contains(key_of("s2")));
  }
}

// The only hint is already seen, so nothing is queued, yet the mode is still chosen and a
// selection is returned. The lag is 1.5 / 2 = 0.75 from the target duration; half of the seen hint
// would be 2.0.
TEST(HlsSelection, PrefetchWithoutNewHintsFallsBackToHalfTheTargetDuration) {
  MediaPlaylist playlist;
  playlist.prefetch = {hint("h1", 4.0)};
  playlist.target_duration = 1.5;
  SeenSet seen;
  seen.insert(key_of("h1"));
  const auto selection = hls::select_initial_segments(playlist, seen);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->mode, PipeMode::Prefetch);
  EXPECT_TRUE(selection->entries.empty());
  EXPECT_DOUBLE_EQ(selection->lag, 0.75);
}

TEST(HlsSelection, StandardStartsAtTheNewestSegment) {
  struct Case {
    double duration;
    double lag;
  };
  // The lag is the duration of the newest segment held between 0.5 and 4.0 s, so 6.0 is cut to
  // 4.0, 0.3 is raised to 0.5, and 2.5 stays.
  for (const Case c : {Case{6.0, 4.0}, Case{0.3, 0.5}, Case{2.5, 2.5}}) {
    SCOPED_TRACE(c.duration);
    MediaPlaylist playlist;
    playlist.segments = full_run(1, 5, c.duration);
    SeenSet seen;
    const auto selection = hls::select_initial_segments(playlist, seen);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->mode, PipeMode::StandardTs);
    EXPECT_EQ(names(selection->entries), std::vector<std::string>{"s5"});
    EXPECT_DOUBLE_EQ(selection->lag, c.lag);
    // The four older segments are marked although only s5 is queued, so playback cannot jump back
    // to them.
    EXPECT_EQ(seen.size(), 5u);
  }
}

// Where the live edge stands past the start of the first queued entry, as the
// start-up playlist shows it: the end of the newest entry queued, plus the age
// of the newest full segment when the server time tells it.
TEST(HlsSelection, EdgeStandsPastTheFirstQueuedEntry) {
  constexpr std::int64_t kPdt = 1'700'000'000'000;
  struct Case {
    const char* name;
    MediaPlaylist playlist;
    std::vector<std::string> queued;
    double edge;
  };
  // Only s5 has a date, so the age of the edge can come from the newest segment alone. It ends at
  // kPdt plus its duration.
  const auto standard = [&](double duration, std::optional<std::int64_t> server_time) {
    MediaPlaylist p;
    p.segments = full_run(1, 4, duration);
    p.segments.push_back(full("s5", duration, kPdt));
    p.server_time_ms = server_time;
    return p;
  };
  // The full segments have no date, so the edge is the length of p3 to p5: 3 * 0.3 = 0.9.
  MediaPlaylist parts;
  parts.segments = full_run(1, 3, 1.0);
  parts.parts = {part("p1", true), part("p2", false), part("p3", true), part("p4", false), part("p5", false)};
  // Three seconds of parts give an edge of 3.0, while the lag for such a sum would be cut to 2.0.
  // The edge has no such bounds.
  MediaPlaylist long_parts;
  long_parts.parts = {part("q1", true, 1.0), part("q2", false, 1.0), part("q3", false, 1.0)};
  // s2 ends at kPdt + 1000, where the first hint begins. The server time is 400 ms later, so the
  // edge is 0.4 into h1, and the hints' own durations are not added.
  MediaPlaylist prefetch;
  prefetch.segments = {full("s1", 1.0, kPdt - 1000), full("s2", 1.0, kPdt)};
  prefetch.prefetch = {hint("h1", 1.0), hint("h2", 1.0)};
  prefetch.server_time_ms = kPdt + 1000 + 400;

  // For standard playlists the edge is the duration of s5 plus its age: 1.0 + 0.6 = 1.6. An age of
  // 9 s is left out and only 1.0 remains. The six-second row keeps 6.0, where the lag would be cut
  // to 4.0.
  const std::vector<Case> cases = {
      {"standard, no server time: the newest segment's end", standard(1.0, std::nullopt), {"s5"}, 1.0},
      {"standard, published 0.6 s before the server time", standard(1.0, kPdt + 1000 + 600), {"s5"}, 1.6},
      {"standard, an untrusted server time", standard(1.0, kPdt + 1000 + 9000), {"s5"}, 1.0},
      {"standard, six-second segments", standard(6.0, std::nullopt), {"s5"}, 6.0},
      {"parts from the newest independent one", parts, {"p3", "p4", "p5"}, 0.9},
      {"three one-second parts", long_parts, {"q1", "q2", "q3"}, 3.0},
      {"prefetch, 0.4 s into the first hint", prefetch, {"h1", "h2"}, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeenSet seen;
    const auto selection = hls::select_initial_segments(c.playlist, seen);
    ASSERT_TRUE(selection);
    EXPECT_EQ(names(selection->entries), c.queued);
    EXPECT_NEAR(selection->edge, c.edge, 1e-9);
  }
}

// With no segments, parts or hints there is no mode to choose, so the caller gets an empty
// optional rather than a selection without entries.
TEST(HlsSelection, EmptyPlaylistSelectsNothing) {
  SeenSet seen;
  EXPECT_FALSE(hls::select_initial_segments(MediaPlaylist{}, seen));
}

// ---- per-poll picking ---------------------------------------------------------

TEST(HlsPick, StandardQueuesUpToTwoNewSegmentsElseJumpsToTheNewest) {
  struct Case {
    int last;
    std::vector<std::string> queued;
  };
  // Start-up has marked s1 to s3. A poll up to s5 brings two new segments and queues both; one up
  // to s6 brings three, so only s6 is queued and s4 and s5 are skipped.
  const std::vector<Case> cases = {
      {3, {}},
      {4, {"s4"}},
      {5, {"s4", "s5"}},
      {6, {"s6"}},
      {9, {"s9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    SeenSet seen;
    MediaPlaylist start;
    start.segments = full_run(1, 3);
    // Called for its marks in the seen set; what it selects does not matter here.
    ASSERT_TRUE(hls::select_initial_segments(start, seen));

    MediaPlaylist poll;
    // Starts at s2, like a live playlist whose window has moved on, so seen and new segments are
    // mixed.
    poll.segments = full_run(2, c.last);
    EXPECT_EQ(names(hls::pick_new_entries(PipeMode::StandardTs, poll, seen)), c.queued);
    // Whatever was passed over is never queued later.
    EXPECT_TRUE(hls::pick_new_entries(PipeMode::StandardTs, poll, seen).empty());
  }
}

TEST(HlsPick, PartsCatchUpToTheNewestIndependentPartOrTheLastThree) {
  struct Case {
    const char* name;
    int count;                     // new parts
    std::vector<int> independent;  // 1-based positions among the new parts
    std::vector<std::string> queued;
  };
  // Up to eight new parts are queued whole. With nine, the queue starts at the newest independent
  // one, n6 and not n2, and without any independent part it takes the last three.
  const std::vector<Case> cases = {
      {"eight new parts", 8, {}, {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}},
      {"nine, sixth independent", 9, {2, 6}, {"n6", "n7", "n8", "n9"}},
      {"nine, none independent", 9, {}, {"n7", "n8", "n9"}},
      {"nine, the last independent", 9, {9}, {"n9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeenSet seen;
    MediaPlaylist start;
    // These two are listed again in the poll. They must not count as new, or the row with eight
    // parts would already have ten and jump ahead.
    start.parts = {part("old1", true), part("old2", false)};
    ASSERT_TRUE(hls::select_initial_segments(start, seen));

    MediaPlaylist poll;
    poll.segments = {full("s1")};
    poll.parts = start.parts;
    for (int i = 1; i <= c.count; ++i) {
      bool independent = false;
      // Compares with i as it stands, since the positions in the table start at 1 like the names.
      for (int k : c.independent) independent = independent || k == i;
      poll.parts.push_back(part("n" + std::to_string(i), independent));
    }
    EXPECT_EQ(names(hls::pick_new_entries(PipeMode::LlhlsPart, poll, seen)), c.queued);
    // Full segments are marked in parts mode too, though they are not queued.
    EXPECT_TRUE(seen.contains(key_of("s1")));
    // Covers the parts that were jumped over, which must not turn up as new in a later poll.
    EXPECT_TRUE(hls::take_unseen_segments(poll.parts, seen).empty());
    EXPECT_TRUE(hls::pick_new_entries(PipeMode::LlhlsPart, poll, seen).empty());
  }
}

// No parts are listed, and the mode does not fall back to the full segments. They are still
// marked, as the set's size of 3 shows.
TEST(HlsPick, PartsModeIgnoresFullSegments) {
  SeenSet seen;
  MediaPlaylist poll;
  poll.segments = full_run(1, 3);
  EXPECT_TRUE(hls::pick_new_entries(PipeMode::LlhlsPart, poll, seen).empty());
  EXPECT_EQ(seen.size(), 3u);
}

// A hint and the full segment it turns into share one URL and so one key; the differing kind plays
// no role in the lookup.
TEST(HlsPick, PrefetchHintIsNotQueuedAgainAsAFullSegment) {
  SeenSet seen;
  MediaPlaylist start;
  start.segments = {full("s1"), full("s2")};
  start.prefetch = {hint("a")};
  const auto selection = hls::select_initial_segments(start, seen);
  ASSERT_TRUE(selection);
  EXPECT_EQ(names(selection->entries), std::vector<std::string>{"a"});

  struct Step {
    const char* name;
    std::vector<HlsSegment> segments;
    std::vector<HlsSegment> hints;
    std::vector<std::string> queued;
  };
  // The steps build on each other through the shared seen set, so their order matters. b is queued
  // as a hint in the first step and is therefore old as a segment in the third. c was never a
  // hint, so the fourth step queues it, but only because no hint is listed.
  const std::vector<Step> steps = {
      {"the hint became a segment, a new hint", {full("s1"), full("s2"), full("a")}, {hint("b")}, {"b"}},
      {"same again", {full("s1"), full("s2"), full("a")}, {hint("b")}, {}},
      {"no hint, the newest segment was a hint", {full("s2"), full("a"), full("b")}, {}, {}},
      {"no hint, a never-seen newest segment", {full("a"), full("b"), full("c")}, {}, {"c"}},
      {"no hint, nothing new", {full("a"), full("b"), full("c")}, {}, {}},
      {"hints again; the unseen newest segment is only marked", {full("c"), full("d")}, {hint("e")}, {"e"}},
      {"nothing listed", {}, {}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    MediaPlaylist poll;
    poll.segments = step.segments;
    poll.prefetch = step.hints;
    EXPECT_EQ(names(hls::pick_new_entries(PipeMode::Prefetch, poll, seen)), step.queued);
  }
  // d was new while a hint was listed, so it was marked without being queued.
  EXPECT_TRUE(seen.contains(key_of("d")));
}

// Only reads the set: the size stays 1 after a and c were returned. Marking them is left to the
// caller.
TEST(HlsPick, TakeUnseenKeepsOrderAndInsertsNothing) {
  SeenSet seen;
  seen.insert(key_of("b"));
  const std::vector<HlsSegment> list = {full("a"), full("b"), full("c")};
  EXPECT_EQ(names(hls::take_unseen_segments(list, seen)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(seen.size(), 1u);
}

// ---- poll failures ------------------------------------------------------------

struct Event {
  // Selects which PollFailures method the event is fed to. status counts only for Http and text
  // only for Other.
  enum Kind { Ok, Http, Other } kind;
  unsigned status = 0;
  std::string text;
};

Event ok() { return {Event::Ok, 0, ""}; }
Event http(unsigned status) { return {Event::Http, status, ""}; }
Event other(std::string text) { return {Event::Other, 0, std::move(text)}; }

// n must not be negative, since the cast would turn it into a huge size.
std::vector<Event> repeat(Event e, int n) { return std::vector<Event>(static_cast<std::size_t>(n), e); }

std::vector<Event> concat(std::vector<std::vector<Event>> parts) {
  std::vector<Event> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HlsPollFailures, GiveUpRules) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    int ends_at;  // index of the event that ends the poller, -1 for none
    std::string text;
  };
  // Two counters run side by side. The third 404 or 410 since a good poll ends the poller, and so
  // does the fifteenth failure of any sort. Positions count from 0, so the fifteenth failure is at
  // 14. The ending text comes from the last event: a 404 gets the "sonlandı" wording even when it
  // is the first one and the total is what ended the poller, while a 500 gets "hatası".
  const std::vector<Case> cases = {
      {"third 404 since the last good poll", {http(404), http(500), http(404), http(404)}, 3,
       "HLS playlist HTTP 404 ile sonlandı"},
      {"410 counts as gone", {http(410), http(410), http(410)}, 2, "HLS playlist HTTP 410 ile sonlandı"},
      {"a good poll resets gone", {http(404), http(404), ok(), http(404), http(404)}, -1, ""},
      {"other failures do not reset gone",
       {http(404), other("Playlist yoklama zaman aşımı"), http(404), other("x"), http(404)}, 4,
       "HLS playlist HTTP 404 ile sonlandı"},
      {"fourteen failures then a good poll", concat({repeat(other("x"), 14), {ok()}, repeat(other("y"), 14)}), -1,
       ""},
      {"fifteenth failure ends with its text",
       concat({repeat(http(503), 14), {other("Playlist okuma zaman aşımı")}}), 14, "Playlist okuma zaman aşımı"},
      {"fifteenth failure an HTTP 500", concat({repeat(other("x"), 14), {http(500)}}), 14,
       "HLS playlist HTTP 500 hatası"},
      {"fifteenth failure a first 404", concat({repeat(http(502), 14), {http(404)}}), 14,
       "HLS playlist HTTP 404 ile sonlandı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hls::PollFailures failures;
    // The same -1 as in the table, so a run that is never ended compares equal without a special
    // case.
    int ended = -1;
    std::string text;
    // Stops at the first event that ends the poller; feeding more would overwrite the position and
    // the text.
    for (std::size_t i = 0; i < c.events.size() && ended < 0; ++i) {
      const Event& e = c.events[i];
      // Stays empty after a good poll and as long as the failure is tolerated; a value is the text
      // the poller ends with.
      std::optional<std::string> end;
      switch (e.kind) {
        case Event::Ok:
          failures.succeeded();
          break;
        case Event::Http:
          end = failures.http_status(e.status);
          break;
        case Event::Other:
          end = failures.other(e.text);
          break;
      }
      if (end) {
        ended = static_cast<int>(i);
        text = *end;
      }
    }
    EXPECT_EQ(ended, c.ends_at);
    EXPECT_EQ(text, c.text);
  }
}

// The 404 raises both counters and the other failure only the total, hence 2 and 1. One good poll
// sets both back to 0.
TEST(HlsPollFailures, SuccessClearsBothCounters) {
  hls::PollFailures failures;
  EXPECT_FALSE(failures.http_status(404));
  EXPECT_FALSE(failures.other("x"));
  EXPECT_EQ(failures.failures, 2u);
  EXPECT_EQ(failures.gone, 1u);
  failures.succeeded();
  EXPECT_EQ(failures.failures, 0u);
  EXPECT_EQ(failures.gone, 0u);
}

}  // namespace

}  // namespace hls_selection_test
