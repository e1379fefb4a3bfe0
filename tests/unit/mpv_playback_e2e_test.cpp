// The playback road end to end on loopback with real libmpv (headless): the
// page's sequence of commands for channel "foo" (play_stream, stream
// information, variants, mpv_load_stream), statistics that show playback and
// a latency that settles, a seek to the live edge, a load of the running
// broadcast's recording, and stop_stream; once through the HLS pipe and once
// with the pipe refused, so that libmpv reads the origin directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/player.hpp"
#include "support/playback_rig.hpp"
#include "support/settle.hpp"
#include "support/test_support.hpp"

namespace mpv_playback_e2e_test {

namespace {

namespace commands = vantorel::commands::player;
using vantorel::test::PlaybackRig;
using vantorel::test::PlaybackRigOptions;
using Json = nlohmann::ordered_json;
using Records = std::vector<vantorel::test::StatsRecorder::Record>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool playing_live(const Json& r) { return r["is_playing"] == true && r["dvr_mode"] == "live" && r["error"].is_null(); }
bool playing_past(const Json& r) { return r["is_playing"] == true && r["dvr_mode"] == "vod" && r["error"].is_null(); }

// The records that arrived after `from`.
Records since(const Records& records, Clock::time_point from) {
  Records out;
  for (const auto& r : records) {
    if (r.at >= from) out.push_back(r);
  }
  return out;
}

// Polls the records until `done` holds for those since `from` (30 s at most).
template <class Done>
bool wait_since(const vantorel::test::StatsRecorder& stats, Clock::time_point from, Done done) {
  const auto limit = Clock::now() + 30s;
  while (Clock::now() < limit) {
    if (done(since(stats.records(), from))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class PlaybackEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  bool through_pipe() const { return GetParam(); }
};

TEST_P(PlaybackEndToEnd, PlaySeekRewindAndStop) {
  vantorel::test::CapturingSink log;
  PlaybackRigOptions options;
  options.pipe = through_pipe();
  PlaybackRig rig(options);

  // The page: play_stream in embedded mode only announces the stream.
  auto info = rig.run(commands::play_stream(rig.state, &rig.events, " @Foo ", std::nullopt, std::nullopt));
  ASSERT_TRUE(info) << info.error().display_text();
  EXPECT_EQ((*info)["player_mode"], "internal");
  EXPECT_EQ(rig.events.names(), std::vector<std::string>{"stream-playback-changed"});
  EXPECT_EQ(*rig.state->playing_channel->write_blocking(), "foo");

  auto stream = rig.run(commands::get_stream_info(rig.state, "foo"));
  ASSERT_TRUE(stream) << stream.error().display_text();
  ASSERT_EQ((*stream)["playback_url"], rig.live().master_url());
  auto variants = rig.run(commands::get_hls_variants(rig.state, rig.live().master_url()));
  ASSERT_TRUE(variants) << variants.error().display_text();
  ASSERT_EQ(variants->size(), 2u);
  EXPECT_EQ((*variants)[0]["height"], 720);
  const std::string variant_url = (*variants)[1]["url"];  // 360p

  const auto loaded_at = Clock::now();
  auto loaded = rig.run(commands::mpv_load_stream(rig.runtime, rig.manager, variant_url, std::nullopt, std::nullopt));
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  const auto first = rig.stats.wait_for(playing_live, 30s);
  ASSERT_TRUE(first.has_value()) << "no playing record; errors: " << ::testing::PrintToString(rig.stats.errors());
  EXPECT_EQ(first->payload["slot_id"], "main");
  EXPECT_EQ(first->payload["video_height"], 180);

  // Which way the stream went, by the slot's own log lines.
  const auto lines = log.lines();
  const bool piped = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.starts_with("[mpv:main] HLS yerel pipe aktif (mod=standard-ts): http://127.0.0.1:");
  });
  const bool direct = std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
    return l.message == "[mpv:main] Doğrudan HLS fallback aktif: " + variant_url;
  });
  EXPECT_EQ(piped, through_pipe());
  EXPECT_EQ(direct, !through_pipe());

  // The latency settles: over the last three of eight seconds it stays low and steady.
  std::this_thread::sleep_for(8s);
  const Records settled = since(rig.stats.records(), Clock::now() - 3s);
  ASSERT_GE(settled.size(), 4u);
  double low = 1e9, high = -1e9;
  for (const auto& r : settled) {
    ASSERT_TRUE(playing_live(r.payload)) << r.payload.dump();
    const double latency = r.payload["latency_sec"];
    low = std::min(low, latency);
    high = std::max(high, latency);
  }
  EXPECT_GE(low, 0.0);
  EXPECT_LT(high, through_pipe() ? 4.0 : 8.0) << "from " << low;
  EXPECT_LT(high - low, 2.0);
  EXPECT_GT(std::chrono::duration<double>(Clock::now() - loaded_at).count(), 8.0);

  // To the live edge: playback goes on, not time-shifted, close to the edge.
  const auto seek_at = Clock::now();
  ASSERT_TRUE(commands::mpv_seek_live(*rig.manager, std::nullopt));
  ASSERT_TRUE(wait_since(rig.stats, seek_at + 1s, [](const Records& r) { return r.size() >= 4; }));
  const Records after_seek = since(rig.stats.records(), seek_at + 1s);
  ASSERT_FALSE(after_seek.empty());
  for (const auto& r : after_seek) EXPECT_TRUE(r.payload["error"].is_null()) << r.payload.dump();
  const auto& last = after_seek.back().payload;
  EXPECT_TRUE(playing_live(last)) << last.dump();
  EXPECT_EQ(last["is_timeshifted"], false);
  EXPECT_LT(last["behind_live_secs"].get<double>(), 3.0);

  // Rewind into the recording of the running broadcast.
  const auto rewind_at = Clock::now();
  auto rewound = rig.run(commands::mpv_load_vod_dvr(rig.runtime, rig.state->kick_api, rig.manager, "foo", 2.0, 360,
                                                    std::nullopt));
  ASSERT_TRUE(rewound) << rewound.error().display_text();
  ASSERT_TRUE(wait_since(rig.stats, rewind_at, [](const Records& now) {
    return std::any_of(now.begin(), now.end(), [](const auto& r) { return playing_past(r.payload); });
  })) << [&] {
    std::string text;
    for (const auto& r : since(rig.stats.records(), rewind_at)) text += r.payload["error"].dump() + "\n";
    for (const auto& l : log.lines()) text += l.message + "\n";
    return text;
  }();
  const Records past = since(rig.stats.records(), rewind_at);
  const auto vod = std::find_if(past.begin(), past.end(), [](const auto& r) { return playing_past(r.payload); });
  EXPECT_EQ(vod->payload["is_timeshifted"], true);
  EXPECT_GE(vod->payload["vod_position_secs"].get<double>(), 1.5);
  // The timeline is at least as long as the broadcast has been running.
  EXPECT_GE(vod->payload["vod_duration_secs"].get<double>(), 100.0);
  EXPECT_EQ(rig.recording().count("/vod/360p.m3u8") > 0, true);

  // Stop: one blank record, then silence; the channel is no longer playing.
  rig.events.clear();
  auto stopped = rig.run(commands::stop_stream(rig.state, rig.manager, &rig.events, std::string("FOO")));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(rig.events.names(), std::vector<std::string>{"stream-stopped"});
  EXPECT_FALSE(rig.state->playing_channel->write_blocking()->has_value());
  ASSERT_TRUE(vantorel::test::settle([&] {
    const auto all = rig.stats.records();
    return !all.empty() && all.back().payload["is_playing"] == false && all.back().payload["error"].is_null();
  }));
  const std::size_t after_stop = rig.stats.records().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.stats.records().size(), after_stop);
}

INSTANTIATE_TEST_SUITE_P(ThroughThePipeAndDirect, PlaybackEndToEnd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Pipe") : std::string("Direct"); });

}  // namespace

}  // namespace mpv_playback_e2e_test
