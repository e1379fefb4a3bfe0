// Real libmpv, headless (vo=null, ao=null through the test-only start-up
// options): a slot thread plays an ffmpeg-made clip and a loopback HLS live
// stream through the real pipe, reports "mpv:stats" about twice a second,
// ends an ENDLIST stream with its text, and reports a refused playlist
// once per load. Six players started at once, with the program's own audio
// outputs, all play and end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/hls_pipe/session.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/slot_thread.hpp"
#include "services/mpv_player/stats.hpp"
#include "support/hls_origin.hpp"
#include "support/mpv_test_options.hpp"
#include "support/pipe_client.hpp"
#include "support/settle.hpp"
#include "support/stats_recorder.hpp"
#include "support/test_support.hpp"

namespace mpv_real_playback_test {

namespace {

namespace mpv = vantorel::services::mpv_player;
namespace hls = vantorel::services::hls_pipe;
namespace cmd = vantorel::services::mpv_player::slot_command;
using vantorel::test::CapturingSink;
using vantorel::test::HlsOrigin;
using vantorel::test::HlsOriginOptions;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using TimedShell = vantorel::test::StatsRecorder;

// `segments` one-second segments of the test clip as one MPEG-TS file in
// `dir`, for libmpv to read directly (no pipe).
std::filesystem::path write_clip(const vantorel::test::TempDir& dir, std::size_t segments) {
  std::string clip;
  for (const auto& segment : vantorel::test::ts_media(segments, 1.0).segments) clip += segment;
  const auto path = dir / "clip.ts";
  vantorel::test::write_file(path, clip);
  return path;
}
constexpr auto playing = TimedShell::playing;
constexpr auto has_error = TimedShell::has_error;

// Records per second from the first playing record up to the first error.
double record_rate(const std::vector<TimedShell::Record>& records) {
  auto first = std::find_if(records.begin(), records.end(), [](const auto& r) { return playing(r.payload); });
  auto last = std::find_if(first, records.end(), [](const auto& r) { return has_error(r.payload); });
  if (first == records.end() || last == first || std::distance(first, last) < 3) return 0.0;
  const double secs = std::chrono::duration<double>((last - 1)->at - first->at).count();
  return static_cast<double>(std::distance(first, last) - 1) / secs;
}

class MpvRealPlayback : public testing::Test {
 protected:
  void SetUp() override {
    auto lib = mpv::load_libmpv(mpv::LibmpvSearch{});
    ASSERT_TRUE(lib) << lib.error().display_text();
    lib_ = *lib;
  }
  void TearDown() override {
    if (worker_) worker_->shut_down();
  }

  void start(const HlsOrigin* origin) {
    mpv::SlotThreadInputs in;
    in.app_handle = &shell_;
    in.slot_id = "main";
    in.lib = lib_;
    if (origin != nullptr) {
      in.live.url_policy = origin->policy();
      in.live.runtime = &runtime_;
      in.live.client = vantorel::test::make_pipe_client(runtime_.executor(), origin->policy());
    }
    auto started = mpv::start_slot_thread(std::move(in));
    ASSERT_TRUE(started) << started.error().display_text();
    worker_.emplace(std::move(*started));
  }
  void load_live(const std::string& url) {
    ASSERT_TRUE(worker_->send(cmd::LoadLive{url, std::nullopt, mpv::default_header_fields()}));
  }

  CapturingSink sink_;
  vantorel::test::ScopedMpvStartupOptions headless_{vantorel::test::headless_mpv_options()};
  std::shared_ptr<const mpv::MpvLib> lib_;
  hls::PipeRuntime runtime_;
  TimedShell shell_;
  std::optional<mpv::SlotWorker> worker_;
};

// The real library knows the option names the player turns its scripts off
// with, and the running instance holds them off (the youtube-dl hook first of
// all: it would hold every failed http load for the downloader's run).
TEST_F(MpvRealPlayback, TheRunningPlayerHasTheYoutubeDlHookAndTheScriptsOff) {
  ASSERT_NO_FATAL_FAILURE(start(nullptr));
  ASSERT_NE(worker_->core, nullptr);
  for (const char* option : {"options/ytdl", "options/load-scripts", "options/load-stats-overlay",
                             "options/load-osd-console", "options/load-auto-profiles"}) {
    char* value = lib_->get_property_string(worker_->core, option);
    ASSERT_NE(value, nullptr) << option;
    EXPECT_STREQ(value, "no") << option;
    lib_->free(value);
  }
}

// Hardware decoding is asked of VA-API alone, a method this libmpv knows: a
// load neither probes CUDA (whose missing libcuda libmpv reports at error
// level on every load) nor names an unknown method, and the clip still plays
// (decoded in software where no VA-API device opens).
TEST_F(MpvRealPlayback, HardwareDecodingAsksVaapiAloneAndTheLoadLogsNoCudaProbe) {
  vantorel::test::TempDir dir;
  const auto path = write_clip(dir, 2);
  ASSERT_NO_FATAL_FAILURE(start(nullptr));
  char* value = lib_->get_property_string(worker_->core, "options/hwdec");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "vaapi-copy");
  lib_->free(value);
  load_live(path.string());
  ASSERT_TRUE(shell_.wait_for(playing).has_value());
  ASSERT_TRUE(shell_.wait_for(has_error).has_value());  // the clip's end: every decoder line is in
  for (const auto& line : sink_.lines()) {
    std::string lower = line.message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("cuda"), std::string::npos) << line.message;
    EXPECT_EQ(lower.find("unsupported hwdec"), std::string::npos) << line.message;
  }
}

TEST_F(MpvRealPlayback, AClipPlaysWithStatisticsTwiceASecondUntilItEnds) {
  vantorel::test::TempDir dir;
  const auto path = write_clip(dir, 4);

  ASSERT_NO_FATAL_FAILURE(start(nullptr));
  load_live(path.string());  // not a stream URL: no pipe, libmpv reads it directly
  ASSERT_TRUE(shell_.wait_for(playing).has_value());
  ASSERT_TRUE(shell_.wait_for(has_error).has_value());
  EXPECT_EQ(shell_.errors().front(), "Yayın akışı sonlandı");

  const auto records = shell_.records();
  const auto first = std::find_if(records.begin(), records.end(), [](const auto& r) { return playing(r.payload); });
  EXPECT_EQ(first->payload["video_height"], 180);
  EXPECT_EQ(first->payload["dvr_mode"], "live");
  const double rate = record_rate(records);
  EXPECT_GT(rate, 1.2);
  EXPECT_LT(rate, 4.0);
}

TEST_F(MpvRealPlayback, ALiveStreamPlaysThroughThePipeAndItsEndListEndsIt) {
  HlsOriginOptions options;
  options.segment_count = 7;
  options.initially_published = 3;
  options.end_list = true;
  HlsOrigin origin(options);
  ASSERT_NO_FATAL_FAILURE(start(&origin));
  origin.start_auto(1000ms);
  load_live(origin.media_url());
  ASSERT_TRUE(shell_.wait_for(playing).has_value());
  ASSERT_TRUE(shell_.wait_for(has_error).has_value());
  EXPECT_EQ(shell_.errors().front(), "Yayın akışı sonlandı");

  bool pipe_active = false;
  for (const auto& line : sink_.lines()) {
    if (line.message.starts_with("[mpv:main] HLS yerel pipe aktif (mod=standard-ts): http://127.0.0.1:")) {
      pipe_active = true;
    }
  }
  EXPECT_TRUE(pipe_active);
  const auto records = shell_.records();
  const auto first = std::find_if(records.begin(), records.end(), [](const auto& r) { return playing(r.payload); });
  EXPECT_EQ(first->payload["video_height"], 180);
  EXPECT_GE(first->payload["latency_sec"].get<double>(), 0.0);
  EXPECT_GT(record_rate(records), 1.2);
}

TEST_F(MpvRealPlayback, ARefusedPlaylistIsReportedAndTheNextLoadReportsItsOwn) {
  HlsOrigin origin;
  origin.fault(origin.options().media_path, vantorel::test::HlsFault::http_status(404));
  ASSERT_NO_FATAL_FAILURE(start(&origin));
  load_live(origin.media_url());
  ASSERT_TRUE(shell_.wait_for(has_error).has_value());
  const std::string first = shell_.errors().front();
  EXPECT_TRUE(first.starts_with("Yayın akışı kesildi (")) << first;
  EXPECT_EQ(first.find("loading failed"), std::string::npos) << first;

  // The load clears the old error before it asks the origin again, so an
  // error record after the last request of this load is the load's own.
  const auto sent = Clock::now();
  load_live(origin.media_url());
  ASSERT_TRUE(vantorel::test::settle([&] {
    std::optional<Clock::time_point> last_request;
    for (const auto& request : origin.requests()) {
      if (request.received > sent) last_request = std::max(last_request.value_or(request.received), request.received);
    }
    if (!last_request) return false;
    for (const auto& record : shell_.records()) {
      if (record.at > *last_request && has_error(record.payload)) return true;
    }
    return false;
  }));
  EXPECT_TRUE(shell_.errors().back().starts_with("Yayın akışı kesildi (")) << shell_.errors().back();
}

}  // namespace

namespace {

// The multi-view fills its four cells at once, so several players open their
// audio output at the same moment, and on a machine without a sound server
// each one walks the whole output list. Every one of them must get through it
// and play. (libjack's client open deadlocks when two players probe it at the
// same time, leaving a player's core stuck for good: it is not in the list.)
TEST(MpvRealAudioOutput, SixPlayersOpeningTheirAudioOutputAtOnceAllPlayAndEnd) {
  auto lib = mpv::load_libmpv(mpv::LibmpvSearch{});
  ASSERT_TRUE(lib) << lib.error().display_text();
  CapturingSink sink;
  // Only the picture is headless: the audio output list is the program's own.
  vantorel::test::ScopedMpvStartupOptions video_only{{{"vo", "null"}}};
  vantorel::test::TempDir dir;
  const auto path = write_clip(dir, 2);

  constexpr int kRounds = 3;
  constexpr std::size_t kPlayers = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<TimedShell>> shells;
    std::vector<mpv::SlotWorker> workers;
    for (std::size_t i = 0; i < kPlayers; ++i) {
      shells.push_back(std::make_unique<TimedShell>());
      mpv::SlotThreadInputs in;
      in.app_handle = shells.back().get();
      in.slot_id = "squad-" + std::to_string(i);
      in.lib = *lib;
      auto started = mpv::start_slot_thread(std::move(in));
      ASSERT_TRUE(started) << started.error().display_text();
      workers.push_back(std::move(*started));
    }
    for (auto& worker : workers) ASSERT_TRUE(worker.send(cmd::LoadLive{path.string(), std::nullopt, ""}));
    for (std::size_t i = 0; i < kPlayers; ++i) {
      EXPECT_TRUE(shells[i]->wait_for(playing, std::chrono::seconds(30)).has_value())
          << "round " << round << ", player " << i << " never played";
    }
    // A player stuck inside libmpv would never end: the threads are ended
    // on a helper thread that the test waits for with a limit.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread([workers = std::move(workers), ended]() mutable {
      for (auto& worker : workers) (void)worker.send(cmd::Shutdown{});
      for (auto& worker : workers) worker.thread.join();
      ended->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "round " << round << ": a player did not end";
  }
}

}  // namespace

}  // namespace mpv_real_playback_test
