// The slot thread against the fake libmpv: start-up with its option table
// and profile fallback, and the loop's flows (loads, end of file, seeks,
// catch-up, stop, shutdown, libmpv's log messages). The loop's clock is a
// manual one, so statistics samples come only when a test moves it or a
// handler forces one.

#include "services/mpv_player/slot_thread.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/player.hpp"
#include "services/mpv_player/live_load.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "services/mpv_player/stats.hpp"
#include "services/mpv_player/surface_renderer.hpp"
#include "support/fake_mpv.hpp"
#include "support/recording_sink.hpp"
#include "support/settle.hpp"
#include "support/test_support.hpp"

namespace mpv_slot_thread_test {

namespace {

namespace mpv = vantorel::services::mpv_player;
namespace cmd = vantorel::services::mpv_player::slot_command;
using vantorel::core::log::Level;
using vantorel::test::CapturingSink;
using vantorel::test::FakeMpv;
using vantorel::test::RecordingEventSink;
using vantorel::test::settle;
using Event = vantorel::test::fake_mpv::Event;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Refused by the URL guard (loopback), so every live load plays directly
// without touching the network.
const std::string kLiveA = "http://127.0.0.1:9/a/index.m3u8";
const std::string kLiveB = "http://127.0.0.1:9/b/index.m3u8";

struct ManualClock {
  mpv::SlotInstant base = mpv::SlotClock::now();
  std::atomic<std::int64_t> offset_ns{0};
  mpv::SlotInstant now() const { return base + std::chrono::nanoseconds(offset_ns.load()); }
  void advance(std::chrono::milliseconds by) { offset_ns += std::chrono::nanoseconds(by).count(); }
};

std::vector<std::string> option_calls(const std::vector<mpv::StartupOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back("option " + o.name + "=" + o.value);
  return out;
}

std::vector<std::string> warnings(const CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) {
    if (line.level == Level::Warn) out.push_back(line.message);
  }
  return out;
}

class MpvSlotThread : public testing::Test {
 protected:
  void TearDown() override {
    if (worker_) worker_->shut_down();
  }

  mpv::SlotThreadInputs inputs(std::string slot = "main") {
    mpv::SlotThreadInputs in;
    in.app_handle = &shell_;
    in.slot_id = std::move(slot);
    in.lib = fake_.lib();
    in.now = [clock = clock_] { return clock->now(); };
    return in;
  }

  void start(std::string slot = "main", std::optional<mpv::LiveLoadSettings> live = std::nullopt) {
    auto in = inputs(std::move(slot));
    if (live) in.live = std::move(*live);
    auto started = mpv::start_slot_thread(std::move(in));
    ASSERT_TRUE(started) << started.error().display_text();
    worker_.emplace(std::move(*started));
  }

  void refuse(std::function<int(std::string_view)> rule) {
    std::lock_guard lock(fake_.state().mutex);
    fake_.state().refuse = std::move(rule);
  }
  // Every "loadfile" answers with these events.
  void on_loadfile(std::vector<Event> events) {
    std::lock_guard lock(fake_.state().mutex);
    fake_.state().on_command = [events](vantorel::test::fake_mpv::State& s, const std::vector<std::string>& args) {
      if (args.front() != "loadfile") return;
      for (const auto& e : events) s.push_locked(e);
    };
  }

  std::vector<Json> records() {
    std::vector<Json> out;
    for (auto& e : shell_.events_named(mpv::MPV_STATS_EVENT)) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (!r["error"].is_null()) out.push_back(r["error"].get<std::string>());
    }
    return out;
  }
  bool has_call(const std::string& call) {
    for (const auto& c : fake_.state().calls_copy()) {
      if (c == call) return true;
    }
    return false;
  }
  bool wait_call(const std::string& call) {
    return settle([&] { return has_call(call); });
  }
  bool wait_records(std::size_t n) {
    return settle([&] { return records().size() >= n; });
  }
  // Lets the loop run a few more rounds (each round reads events until
  // there is none): libmpv's wakeup callback is called until they have run,
  // as libmpv may call it at any time.
  void let_rounds_pass(long rounds = 3) {
    const long before = fake_.state().waits_now();
    ASSERT_TRUE(settle([&] {
      fake_.state().wake();
      return fake_.state().waits_now() >= before + rounds;
    }));
  }
  void send(mpv::SlotCommand command) { ASSERT_TRUE(worker_->send(std::move(command))); }
  void load_live(const std::string& url) { send(cmd::LoadLive{url, std::nullopt, mpv::default_header_fields()}); }

  CapturingSink sink_;
  FakeMpv fake_;
  RecordingEventSink shell_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<mpv::SlotWorker> worker_;
};

// ---- start-up ----

TEST_F(MpvSlotThread, AcceptingLibmpvStartsWithTheFirstProfileAndTheWholeTable) {
  start();
  EXPECT_EQ(worker_->profile.hwdec, "vaapi-copy");
  EXPECT_EQ(worker_->profile.render_api, mpv::RenderApi::OpenGl);
  std::vector<std::string> expected = {"create"};
  for (auto& o : option_calls(mpv::startup_options("main", mpv::video_output_profiles()[0], 100.0, false))) {
    expected.push_back(o);
  }
  expected.push_back("initialize");
  expected.push_back("request_log_messages warn");
  auto calls = fake_.state().calls_copy();
  calls.resize(std::min(calls.size(), expected.size()));
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(warnings(sink_).empty());
  EXPECT_FALSE(has_call("option wid=?"));
}

TEST_F(MpvSlotThread, RefusedHardwareDecodingFallsBackToTheNextProfile) {
  refuse([](std::string_view c) -> int { return c == "option hwdec=vaapi-copy" ? MPV_ERROR_OPTION_FORMAT : 0; });
  start();
  EXPECT_EQ(worker_->profile.hwdec, "no");
  EXPECT_EQ(warnings(sink_),
            (std::vector<std::string>{
                "libmpv başlatma denemesi #1 (vo=libmpv, hwdec=vaapi-copy) başarısız: Bilinmeyen sistem hatası: mpv "
                "seçenek 'hwdec' ayarlanamadı: seçenek bu biçimde ayarlanamaz",
                "libmpv yazılımsal fallback profiliyle başlatıldı (vo=libmpv, hwdec=no)."}));
  // After the failure the first attempt tries only the options whose refusal is ignored.
  const auto calls = fake_.state().calls_copy();
  const auto failed = std::find(calls.begin(), calls.end(), "option hwdec=vaapi-copy");
  ASSERT_NE(failed, calls.end());
  EXPECT_EQ(std::vector<std::string>(failed + 1, failed + 16),
            (std::vector<std::string>{"option hwdec-codecs=all", "option gpu-hwdec-interop=no",
                                      "option video-timing-offset=0", "option ytdl=no",
                                      "option load-scripts=no", "option load-stats-overlay=no",
                                      "option load-osd-console=no",
                                      "option load-console=no", "option load-auto-profiles=no",
                                      "option swapchain-depth=1", "option title=Vantorel", "option volume=100",
                                      "option mute=no", "terminate_destroy", "create"}));
}

TEST_F(MpvSlotThread, RefusalsOfIgnoredOptionsDoNotEndTheAttempt) {
  refuse([](std::string_view c) -> int {
    for (const char* name : {"option hwdec-codecs=", "option swapchain-depth=", "option title=", "option volume=",
                             "option mute="}) {
      if (c.starts_with(name)) return MPV_ERROR_OPTION_FORMAT;
    }
    // A libmpv built without scripting, or older or newer than the names.
    for (const char* name : {"option gpu-hwdec-interop=", "option ytdl=", "option load-scripts=",
                             "option load-stats-overlay=",
                             "option load-osd-console=", "option load-console=", "option load-auto-profiles="}) {
      if (c.starts_with(name)) return MPV_ERROR_OPTION_NOT_FOUND;
    }
    return 0;
  });
  start();
  EXPECT_EQ(worker_->profile.hwdec, "vaapi-copy");
  EXPECT_TRUE(warnings(sink_).empty());
}

TEST_F(MpvSlotThread, ABackgroundColourUnknownToAnOlderLibmpvIsSetUnderItsOlderName) {
  refuse([](std::string_view c) -> int { return c == "option background-color=#000000" ? MPV_ERROR_OPTION_NOT_FOUND : 0; });
  start();
  EXPECT_EQ(worker_->profile.hwdec, "vaapi-copy");
  EXPECT_TRUE(has_call("option background=#000000"));
  EXPECT_TRUE(warnings(sink_).empty());
}

TEST_F(MpvSlotThread, NoInstanceFailsAtOnceWithoutTryingOtherProfiles) {
  fake_.state().create_returns_null = true;
  auto started = mpv::start_slot_thread(inputs());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display_text(),
            "Bilinmeyen sistem hatası: libmpv oturumu oluşturulamadı (mpv_create null döndü)");
  EXPECT_EQ(fake_.state().calls_copy(), std::vector<std::string>{"create"});
  EXPECT_TRUE(warnings(sink_).empty());
}

TEST_F(MpvSlotThread, ThreeFailedAttemptsReplyWithTheLastErrorAndDestroyEveryInstance) {
  refuse([](std::string_view c) { return c == "initialize" ? -99 : 0; });
  auto started = mpv::start_slot_thread(inputs());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "mpv_initialize başarısız: mpv hata kodu -99");
  const auto warned = warnings(sink_);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[2],
            "libmpv başlatma denemesi #3 (vo=libmpv, hwdec=no) başarısız: Bilinmeyen sistem hatası: mpv_initialize "
            "başarısız: mpv hata kodu -99");
  std::lock_guard lock(fake_.state().mutex);
  EXPECT_EQ(fake_.state().live_handles, 0);
}

TEST_F(MpvSlotThread, RefusedLogMessagesAreOnlyAWarning) {
  refuse([](std::string_view c) { return c.starts_with("request_log_messages") ? -99 : 0; });
  start();
  EXPECT_EQ(warnings(sink_),
            std::vector<std::string>{"[mpv:main] Bilinmeyen sistem hatası: mpv log dinlemesi açılamadı: mpv hata kodu -99"});
}

TEST(MpvStartupOptions, OnlyTheSlotNamedExactlyMainGetsTheLargeSeekableCache) {
  const auto& profile = mpv::video_output_profiles()[0];
  auto find = [](const std::vector<mpv::StartupOption>& options, const std::string& name) -> std::string {
    for (const auto& o : options) {
      if (o.name == name) return o.value;
    }
    return "<unset>";
  };
  const auto main = mpv::startup_options("main", profile, 100.0, false);
  EXPECT_EQ(find(main, "cache"), "yes");
  EXPECT_EQ(find(main, "cache-pause"), "no");
  EXPECT_EQ(find(main, "cache-pause-initial"), "no");
  EXPECT_EQ(find(main, "demuxer-seekable-cache"), "yes");
  EXPECT_EQ(find(main, "demuxer-max-bytes"), "200MiB");
  EXPECT_EQ(find(main, "demuxer-max-back-bytes"), "200MiB");
  EXPECT_EQ(find(main, "gpu-api"), "<unset>");
  EXPECT_EQ(find(main, "wid"), "<unset>");
  EXPECT_EQ(find(main, "http-header-fields"), "Referer: https://kick.com/,Origin: https://kick.com");
  EXPECT_EQ(find(main, "http-header-fields").size(), 51u);
  EXPECT_EQ(find(main, "user-agent").size(), 111u);
  for (const char* other : {"squad-0", "Main", " main", "main "}) {
    const auto options = mpv::startup_options(other, profile, 100.0, false);
    EXPECT_EQ(find(options, "cache"), "no") << other;
    EXPECT_EQ(find(options, "cache-pause"), "<unset>") << other;
    EXPECT_EQ(find(options, "cache-pause-initial"), "<unset>") << other;
    EXPECT_EQ(find(options, "demuxer-seekable-cache"), "<unset>") << other;
    EXPECT_EQ(find(options, "demuxer-max-bytes"), "8MiB") << other;
    EXPECT_EQ(find(options, "demuxer-max-back-bytes"), "2MiB") << other;
  }
  const auto muted = mpv::startup_options("squad-1", profile, 37.4, true);
  EXPECT_EQ(find(muted, "volume"), "37");
  EXPECT_EQ(find(muted, "mute"), "yes");
  EXPECT_EQ(mpv::volume_option_text(100.0), "100");
  EXPECT_EQ(mpv::volume_option_text(37.5), "38");
}

// A load that fails must report at once: libmpv's youtube-dl hook would run
// the downloader on every failed http load first, and no bundled or user
// script has a job in an embedded player.
TEST_F(MpvSlotThread, EverySlotStartsWithLibmpvsScriptsAndTheYoutubeDlHookOff) {
  const std::vector<std::string> script_options = {"ytdl", "load-scripts", "load-stats-overlay", "load-osd-console",
                                                   "load-console", "load-auto-profiles"};
  for (const char* slot : {"main", "squad-2"}) {
    for (const auto& profile : mpv::video_output_profiles()) {
      const auto options = mpv::startup_options(slot, profile, 100.0, false);
      for (const auto& name : script_options) {
        const auto it = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.name == name; });
        ASSERT_NE(it, options.end()) << slot << " " << name;
        EXPECT_EQ(it->value, "no") << slot << " " << name;
        EXPECT_EQ(it->kind, mpv::OptionKind::Ignored) << slot << " " << name;
      }
    }
  }
  // What the library receives before it starts.
  start("squad-2");
  const auto calls = fake_.state().calls_copy();
  const auto initialized = std::find(calls.begin(), calls.end(), "initialize");
  for (const auto& name : script_options) {
    EXPECT_NE(std::find(calls.begin(), initialized, "option " + name + "=no"), initialized) << name;
  }
}

TEST(MpvStartupOptions, ThreadNamesAreCutToFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(mpv::slot_thread_name("main"), "mpv-main");
  EXPECT_EQ(mpv::slot_thread_name("squad-0"), "mpv-squad-0");
  EXPECT_EQ(mpv::slot_thread_name("a-very-long-slot-name"), "mpv-a-very-long");
  // "ğ" is two bytes; it would straddle the 15th byte, so it goes whole.
  EXPECT_EQ(mpv::slot_thread_name("abcdefghijğ"), "mpv-abcdefghij");
}

// ---- the loop ----

TEST_F(MpvSlotThread, LiveLoadSetsItsPropertiesAndPlaysDirectlyWhenThePipeCannotStart) {
  start();
  fake_.state().set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  fake_.state().clear_calls();
  send(cmd::LoadLive{kLiveA, std::string("TestAgent/1"), "Referer: https://kick.com/"});
  ASSERT_TRUE(wait_records(1));
  const auto calls = fake_.state().calls_copy();
  const std::vector<std::string> expected = {
      "property user-agent=TestAgent/1",
      "property http-header-fields=Referer: https://kick.com/",
      "flag pause=no",
      "double speed=1",
      "property start=none",
      "property demuxer-readahead-secs=0.15",
      "property demuxer-lavf-o=live_start_index=-1,fflags=nobuffer,http_persistent=1,http_multiple=1",
      "property stream-lavf-o=reconnect=1,reconnect_streamed=1,reconnect_delay_max=2",
      "command loadfile " + kLiveA + " replace",
  };
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
  const Json record = records().front();
  EXPECT_EQ(record["slot_id"], "main");
  EXPECT_EQ(record["is_playing"], true);
  EXPECT_EQ(record["dvr_mode"], "live");
  EXPECT_TRUE(record["error"].is_null());
  // The guard refused the loopback URL: the pipe did not start and a warning says so.
  const auto warned = warnings(sink_);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("[mpv:main] HLS yerel pipe başlatılamadı, doğrudan HLS moduna geçiliyor: ", 0), 0u);
}

TEST_F(MpvSlotThread, EveryFailedLoadReportsItsOwnErrorEvenAfterAnEarlierLiveUrl) {
  start();
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::end_file(MPV_END_FILE_REASON_ERROR, MPV_ERROR_LOADING_FAILED)});
  load_live(kLiveA);
  ASSERT_TRUE(settle([&] { return errors().size() >= 1; }));
  // A second load on the same slot: no file is open, so nothing is passed over.
  load_live(kLiveB);
  ASSERT_TRUE(settle([&] { return errors().size() >= 2; }));
  EXPECT_EQ(errors()[0], "Yayın akışı kesildi (akış yüklenemedi)");
  EXPECT_EQ(errors()[1], "Yayın akışı kesildi (akış yüklenemedi)");
}

// The page gets the reason in Turkish; the log keeps libmpv's own words and code.
TEST_F(MpvSlotThread, AFailedStreamsReasonIsTurkishForTheUserAndLibmpvsOwnInTheLog) {
  struct Case {
    int code;
    std::string shown;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {MPV_ERROR_LOADING_FAILED, "Yayın akışı kesildi (akış yüklenemedi)",
       "[mpv:main] Yayın akışı kesildi: libmpv 'loading failed' (-13)"},
      {MPV_ERROR_UNKNOWN_FORMAT, "Yayın akışı kesildi (akış biçimi tanınmadı)",
       "[mpv:main] Yayın akışı kesildi: libmpv 'mpv hata kodu -17' (-17)"},
      {MPV_ERROR_NOTHING_TO_PLAY, "Yayın akışı kesildi (oynatılacak ses ya da görüntü verisi yok)",
       "[mpv:main] Yayın akışı kesildi: libmpv 'mpv hata kodu -16' (-16)"},
      {-42, "Yayın akışı kesildi (mpv hata kodu -42)", "[mpv:main] Yayın akışı kesildi: libmpv 'mpv hata kodu -42' (-42)"},
  };
  start();
  std::vector<std::string> shown;
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::end_file(MPV_END_FILE_REASON_ERROR, c.code)});
    load_live(kLiveA);
    const std::size_t before = shown.size();
    ASSERT_TRUE(settle([&] { return errors().size() > before; })) << c.code;
    shown.push_back(c.shown);
    logged.push_back(c.logged);
  }
  EXPECT_EQ(errors(), shown);
  std::vector<std::string> said;
  for (const auto& line : warnings(sink_)) {
    if (line.find("Yayın akışı kesildi") != std::string::npos) said.push_back(line);
  }
  EXPECT_EQ(said, logged);
}

TEST_F(MpvSlotThread, ReplacingAPlayingStreamPassesOverTheOldFilesEnd) {
  start();
  fake_.state().set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  // The replacement ends the old file (any reason) before the new one starts.
  on_loadfile({Event::end_file(MPV_END_FILE_REASON_ERROR, MPV_ERROR_LOADING_FAILED), Event::of(MPV_EVENT_START_FILE),
               Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveB);
  ASSERT_TRUE(wait_call("command loadfile " + kLiveB + " replace"));
  ASSERT_TRUE(wait_records(2));
  let_rounds_pass();
  EXPECT_TRUE(errors().empty());
  // The new file's own end is reported.
  fake_.state().push(Event::end_file(MPV_END_FILE_REASON_EOF));
  ASSERT_TRUE(settle([&] { return !errors().empty(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{"Yayın akışı sonlandı"});
  EXPECT_TRUE(has_call("double speed=1"));
}

TEST_F(MpvSlotThread, EndOfFileWithoutDataOrWithAnOddReasonHasItsOwnText) {
  start();
  load_live(kLiveA);
  ASSERT_TRUE(wait_call("command loadfile " + kLiveA + " replace"));
  Event bare = Event::of(MPV_EVENT_END_FILE);
  bare.error = MPV_ERROR_LOADING_FAILED;
  fake_.state().push(bare);
  ASSERT_TRUE(settle([&] { return errors().size() >= 1; }));
  fake_.state().push(Event::end_file(MPV_END_FILE_REASON_REDIRECT));
  ASSERT_TRUE(settle([&] { return errors().size() >= 2; }));
  // Stop and quit reasons are always passed over.
  fake_.state().push(Event::end_file(MPV_END_FILE_REASON_STOP));
  let_rounds_pass();
  EXPECT_EQ(errors(), (std::vector<std::string>{"Yayın akışı kesildi (akış yüklenemedi)",
                                                "Yayın akışı beklenmedik şekilde durdu"}));
}

TEST_F(MpvSlotThread, StopSendsOneBlankRecordAndThenSamplesStayQuiet) {
  start();
  fake_.state().set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  send(cmd::Stop{});
  ASSERT_TRUE(wait_records(2));
  ASSERT_TRUE(wait_call("command stop"));
  const Json blank = records().back();
  EXPECT_EQ(blank["is_playing"], false);
  EXPECT_TRUE(blank["error"].is_null());
  clock_->advance(2s);
  let_rounds_pass();
  EXPECT_EQ(records().size(), 2u);
  // A past-stream load alone does not bring the records back.
  send(cmd::LoadVodDvr{"https://vod.example/v.m3u8", 0.0, 0.0});
  ASSERT_TRUE(wait_call("command loadfile https://vod.example/v.m3u8 replace"));
  clock_->advance(1s);
  let_rounds_pass();
  EXPECT_EQ(records().size(), 2u);
}

// The slot's surface let go of its renderer after the load had returned
// (GL failed once realised, and software too): playback stops and the page
// gets the reason, instead of sound behind a black box.
TEST_F(MpvSlotThread, ALostSurfaceStopsPlaybackAndShowsWhy) {
  start();
  fake_.state().set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  send(cmd::SurfaceLost{"Video görüntüsü için bellek ayrılamadı (40000x100)"});
  ASSERT_TRUE(wait_records(2));
  ASSERT_TRUE(wait_call("command stop"));
  const Json lost = records().back();
  EXPECT_EQ(lost["is_playing"], false);
  EXPECT_EQ(lost["error"], "mpv görüntüsü video yüzeyine bağlanamadı: Video görüntüsü için bellek ayrılamadı (40000x100)");
}

TEST_F(MpvSlotThread, PastStreamStartTextAndTheReturnToLiveAtItsEnd) {
  start();
  load_live(kLiveA);
  send(cmd::UpdateLiveUrl{kLiveB});
  for (const auto& [start_secs, text] : std::vector<std::pair<double, std::string>>{{-5.0, "0.0"}, {95.0, "95.0"},
                                                                                     {12.34, "12.3"}}) {
    send(cmd::LoadVodDvr{"https://vod.example/v.m3u8", start_secs, 0.0});
    ASSERT_TRUE(wait_call("property start=" + text)) << text;
  }
  ASSERT_TRUE(wait_call("command loadfile https://vod.example/v.m3u8 replace"));
  fake_.state().clear_calls();
  fake_.state().push(Event::of(MPV_EVENT_FILE_LOADED));
  ASSERT_TRUE(wait_call("property start=none"));
  // The recording ends: back to live with the updated URL, and no error record.
  fake_.state().push(Event::end_file(MPV_END_FILE_REASON_EOF));
  ASSERT_TRUE(wait_call("command loadfile " + kLiveB + " replace"));
  let_rounds_pass();
  EXPECT_TRUE(errors().empty());
}

TEST_F(MpvSlotThread, LiveSeeksStayInsideTheSeekableRangeAndHoldTheTimeShift) {
  start();
  auto& s = fake_.state();
  s.set_number("time-pos", 150);
  s.set_seekable_ranges({{{100, 160}}});
  s.set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  send(cmd::SeekRelative{-30});
  ASSERT_TRUE(wait_call("command seek 120.000 absolute"));
  ASSERT_TRUE(wait_records(2));
  EXPECT_EQ(records().back()["is_timeshifted"], true);
  send(cmd::SeekRelative{30});
  ASSERT_TRUE(wait_call("command seek 159.850 absolute"));
  ASSERT_TRUE(wait_records(3));
  EXPECT_EQ(records().back()["is_timeshifted"], false);
  send(cmd::SeekBehindLive{10});
  ASSERT_TRUE(wait_call("command seek 150.000 absolute"));
  ASSERT_TRUE(wait_records(4));
  EXPECT_EQ(records().back()["is_timeshifted"], true);
  s.clear_calls();
  send(cmd::SeekBehindLive{0});
  ASSERT_TRUE(wait_call("command seek 159.850 absolute"));
  // An edge below the lower bound: the target is the lower bound.
  s.set_seekable_ranges({{{100, 90}}});
  send(cmd::SeekBehindLive{5});
  ASSERT_TRUE(wait_call("command seek 100.000 absolute"));
}

// libmpv runs a seek on its own loop: until it has restarted playback at the
// target, time-pos still reads the place before the seek. A seek back from
// near the edge holds the time shift through samples taken in between (a
// busy machine makes that a while); the shift ends only once playback,
// restarted where the seek went, comes within reach of the edge again.
TEST_F(MpvSlotThread, ASeekBackHoldsTheTimeShiftUntilLibmpvHasLanded) {
  start();
  auto& s = fake_.state();
  s.set_number("time-pos", 159.5);
  s.set_seekable_ranges({{{100, 160}}});
  s.set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED),
               Event::of(MPV_EVENT_PLAYBACK_RESTART)});
  load_live(kLiveA);
  ASSERT_TRUE(settle([&] { return !records().empty() && records().back()["is_playing"] == true; }));
  EXPECT_EQ(records().back()["is_timeshifted"], false);

  send(cmd::SeekRelative{-10});
  ASSERT_TRUE(wait_call("command seek 149.500 absolute"));
  // Not landed yet: time-pos still reads 159.5, half a second from the edge.
  for (int sample = 0; sample < 3; ++sample) {
    const std::size_t before = records().size();
    clock_->advance(600ms);
    ASSERT_TRUE(settle([&] { return records().size() > before; }));
    EXPECT_EQ(records().back()["is_timeshifted"], true) << "sample " << sample << " before the seek landed";
  }
  // Landed ten seconds back: still shifted.
  s.set_number("time-pos", 149.5);
  s.push(Event::of(MPV_EVENT_SEEK));
  s.push(Event::of(MPV_EVENT_PLAYBACK_RESTART));
  const std::size_t landed = records().size();
  clock_->advance(600ms);
  ASSERT_TRUE(settle([&] { return records().size() > landed; }));
  EXPECT_EQ(records().back()["is_timeshifted"], true);
  EXPECT_NEAR(records().back()["behind_live_secs"].get<double>(), 10.5, 0.01);
  // Played back up to within reach of the edge: the shift ends.
  s.set_number("time-pos", 159.0);
  const std::size_t near_edge = records().size();
  clock_->advance(600ms);
  ASSERT_TRUE(settle([&] { return records().size() > near_edge; }));
  EXPECT_EQ(records().back()["is_timeshifted"], false);
  EXPECT_TRUE(errors().empty());
}

TEST_F(MpvSlotThread, TheSeekableRangeIsReadFromTheWholeCacheStateNode) {
  start();
  auto& s = fake_.state();
  s.set_number("time-pos", 158);
  s.set_number("demuxer-cache-time", 170);  // the read end, past what a seek reaches
  s.set_seekable_ranges({{{100, 130}, {135, 160}}});
  s.set_number("vo-configured", 1);
  // (Played: only after its first restart does libmpv read a place in the stream.)
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED),
               Event::of(MPV_EVENT_PLAYBACK_RESTART)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  // From the first range's start to the end of the range playback reads from.
  send(cmd::SeekBehindLive{100});
  ASSERT_TRUE(wait_call("command seek 100.000 absolute"));
  ASSERT_TRUE(wait_records(2));
  EXPECT_DOUBLE_EQ(records().back()["behind_live_secs"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(records().back()["ram_back_secs"].get<double>(), 60.0);
  let_rounds_pass();
  EXPECT_EQ(s.node_lists_now(), 0);
}

TEST_F(MpvSlotThread, TheFirstPositionWaitsForThePlaybackRestart) {
  start();
  auto& s = fake_.state();
  // Between the file's load and its first restart time-pos reads 0.
  s.set_number("time-pos", 0);
  s.set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  clock_->advance(600ms);
  ASSERT_TRUE(wait_records(2));
  s.set_number("time-pos", 40);
  s.push(Event::of(MPV_EVENT_PLAYBACK_RESTART));
  ASSERT_TRUE(wait_records(3));
  s.set_number("time-pos", 42);
  clock_->advance(2s);
  ASSERT_TRUE(wait_records(4));
  // Without the cache's ranges, the way back reaches the first position.
  EXPECT_DOUBLE_EQ(records().back()["ram_back_secs"].get<double>(), 2.0);
}

// Live loads whose pipe starts: a session with no tasks whose status the test writes.
struct StartedPipe {
  std::shared_ptr<vantorel::services::hls_pipe::SharedPipeStatus> status =
      std::make_shared<vantorel::services::hls_pipe::SharedPipeStatus>();
};

mpv::LiveLoadSettings started(std::shared_ptr<StartedPipe> pipe) {
  namespace hls = vantorel::services::hls_pipe;
  mpv::LiveLoadSettings live;
  live.url_policy.admitted_origins = {"127.0.0.1:9"};
  live.start_session = [pipe](const std::string&, hls::HeaderMap) -> std::optional<hls::PipeStartReport> {
    return hls::PipeStarted{std::make_unique<hls::HlsPipeSession>("http://127.0.0.1:1/pipe.ts", pipe->status, nullptr,
                                                                  std::nullopt, vantorel::core::TaskHandle{},
                                                                  hls::PipeMode::StandardTs)};
  };
  return live;
}

struct GoLiveCase {
  const char* name;
  std::string slot;
  // What libmpv does with the seek: restart at this position, or nothing.
  std::optional<double> restarts_at;
  bool seek_expected;
  bool reloads;
};

// A pipe slot that played from 100 s and was paused while the pipe and the
// cache went on to 60 s past that; a seek restarts playback at
// `restarts_at` (nothing when absent) and a load only starts a file.
class MpvPausedPipeSlot : public MpvSlotThread {
 protected:
  void start_paused_pipe_slot(const std::string& slot, const std::shared_ptr<StartedPipe>& pipe,
                              std::optional<double> restarts_at) {
    start(slot, started(pipe));
    auto& s = fake_.state();
    s.set_number("time-pos", 100);
    s.set_number("vo-configured", 1);
    s.set_seekable_ranges({{{100, 100.5}}});
    on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED),
                 Event::of(MPV_EVENT_PLAYBACK_RESTART)});
    load_live(kLiveA);
    ASSERT_TRUE(wait_records(1));
    send(cmd::SetPause{true});
    ASSERT_TRUE(wait_records(2));
    EXPECT_EQ(records().back()["is_timeshifted"], true);
    s.set_seekable_ranges({{{100, 160}}});
    {
      std::lock_guard lock(pipe->status->mutex);
      pipe->status->status.last_update = clock_->now();
      pipe->status->status.media_at_last_update = 60.0;
    }
    {
      std::lock_guard lock(s.mutex);
      s.on_command = [restarts_at](vantorel::test::fake_mpv::State& st, const std::vector<std::string>& args) {
        if (args.front() == "loadfile") {
          st.push_locked(Event::of(MPV_EVENT_START_FILE));
          return;
        }
        if (args.front() != "seek" || !restarts_at) return;
        st.properties["time-pos"] = {*restarts_at, std::nullopt};
        st.push_locked(Event::of(MPV_EVENT_SEEK));
        st.push_locked(Event::of(MPV_EVENT_PLAYBACK_RESTART));
      };
    }
    s.clear_calls();
  }

  bool loaded_again() {
    for (const auto& call : fake_.state().calls_copy()) {
      if (call.starts_with("command loadfile http://127.0.0.1:1/pipe.ts replace")) return true;
    }
    return false;
  }
};

// Through the pipe, the records count to the pipe's edge from where
// playback stands on the pipe's axis. A jump of the position that libmpv
// makes on its own (the stream's time stamps started over and it restarted
// playback on the new ones) keeps that place; the landing of the slot's own
// seek moves it.
struct PositionJumpCase {
  const char* name;
  bool own_seek;
  double behind;
  double ram_back_at_most;
  bool timeshifted;
};

class MpvSlotPositionJump : public MpvSlotThread, public testing::WithParamInterface<PositionJumpCase> {};

TEST_P(MpvSlotPositionJump, KeepsThePlaceOnThePipesAxis) {
  const PositionJumpCase& c = GetParam();
  auto pipe = std::make_shared<StartedPipe>();
  start("main", started(pipe));
  auto& s = fake_.state();
  s.set_number("time-pos", 100);
  s.set_number("vo-configured", 1);
  s.set_seekable_ranges({{{100, 100.5}}});
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED),
               Event::of(MPV_EVENT_PLAYBACK_RESTART)});
  load_live(kLiveA);
  ASSERT_TRUE(settle([&] { return !records().empty() && records().back()["is_playing"] == true; }));
  const auto next_record = [&](std::chrono::milliseconds later) {
    const std::size_t before = records().size();
    clock_->advance(later);
    EXPECT_TRUE(settle([&] { return records().size() > before; }));
    return records().back();
  };
  // 20 s on: playback 1.2 s behind the edge the pipe saw, half a second written ahead.
  s.set_number("time-pos", 120);
  s.set_seekable_ranges({{{100, 120.5}}});
  const auto feed = [&] {
    std::lock_guard lock(pipe->status->mutex);
    pipe->status->status.edge_media_secs = 21.2;
    pipe->status->status.edge_seen_at = clock_->now() + 20s;
    pipe->status->status.edge_step_secs = 1.0;
    pipe->status->status.media_secs_written = 20.5;
  };
  feed();
  auto record = next_record(20s);
  ASSERT_NEAR(record["behind_live_secs"].get<double>(), 1.2, 0.01) << record.dump();
  {
    std::lock_guard lock(s.mutex);
    s.on_command = [](vantorel::test::fake_mpv::State& st, const std::vector<std::string>& args) {
      if (args.front() != "seek") return;
      st.properties["time-pos"] = {110.0, std::nullopt};
      st.push_locked(Event::of(MPV_EVENT_SEEK));
      st.push_locked(Event::of(MPV_EVENT_PLAYBACK_RESTART));
    };
  }
  if (c.own_seek) {
    send(cmd::SeekRelative{-10});
    ASSERT_TRUE(wait_call("command seek 110.000 absolute"));
    let_rounds_pass();
    // Long after the seek the position still stands where it landed.
    record = next_record(2500ms);
  } else {
    // The new time stamps, as libmpv unwraps those of an MPEG-TS stream that started over.
    s.set_number("time-pos", 94963.77);
    s.set_seekable_ranges({{{100, 94964.27}}});
    s.push(Event::of(MPV_EVENT_PLAYBACK_RESTART));
    let_rounds_pass();
    // Half a second of playback on the new time stamps.
    s.set_number("time-pos", 94964.27);
    record = next_record(500ms);
  }
  EXPECT_NEAR(record["behind_live_secs"].get<double>(), c.behind, 0.05) << record.dump();
  EXPECT_LE(record["ram_back_secs"].get<double>(), c.ram_back_at_most) << record.dump();
  EXPECT_EQ(record["is_timeshifted"], c.timeshifted) << record.dump();
  EXPECT_DOUBLE_EQ(record["playback_speed"].get<double>(), 1.0) << record.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvSlotPositionJump,
    testing::Values(
        // Ten seconds back, then 2.5 s standing there while the edge moved on.
        PositionJumpCase{"own_seek_back", true, 21.2 + 2.5 - 10.0, 20.5, true},
        // Half a second on, playback on the new time stamps: as far from the
        // edge as before, and nothing of the old line to seek back into.
        PositionJumpCase{"time_stamps_started_over", false, 1.2, 0.51, false}),
    [](const testing::TestParamInfo<PositionJumpCase>& info) { return info.param.name; });

class MpvSlotGoLive : public MpvPausedPipeSlot, public testing::WithParamInterface<GoLiveCase> {};

// A paused pipe slot goes back to live: in place only where the cache can
// seek and only once libmpv restarted playback at the target; otherwise the
// stream is loaded again.
TEST_P(MpvSlotGoLive, InPlaceOnlyWhenLibmpvConfirmsItElseReload) {
  const GoLiveCase& c = GetParam();
  auto pipe = std::make_shared<StartedPipe>();
  ASSERT_NO_FATAL_FAILURE(start_paused_pipe_slot(c.slot, pipe, c.restarts_at));
  auto& s = fake_.state();
  const std::size_t before = records().size();
  send(cmd::SeekLive{});
  let_rounds_pass();
  EXPECT_EQ(has_call("command seek 159.850 absolute"), c.seek_expected);
  if (c.seek_expected && !c.restarts_at) {
    // Not taken yet: the records do not say live.
    ASSERT_TRUE(settle([&] { return records().size() > before; }));
    EXPECT_EQ(records().back()["is_timeshifted"], true);
    EXPECT_FALSE(has_call("command loadfile http://127.0.0.1:1/pipe.ts replace"));
    clock_->advance(2s);
  }
  if (c.reloads) {
    ASSERT_TRUE(settle([&] { return loaded_again(); }));
  } else {
    ASSERT_TRUE(settle([&] { return records().size() > before && records().back()["is_timeshifted"] == false; }));
    let_rounds_pass();
    for (const auto& call : s.calls_copy()) EXPECT_FALSE(call.starts_with("command loadfile")) << call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvSlotGoLive,
    testing::Values(GoLiveCase{"main_confirmed", "main", 159.85, true, false},
                    GoLiveCase{"main_refused_later", "main", std::nullopt, true, true},
                    GoLiveCase{"main_restarts_elsewhere", "main", 120.0, true, true},
                    GoLiveCase{"cache_off_reloads", "squad-1", 159.85, false, true}),
    [](const testing::TestParamInfo<GoLiveCase>& info) { return info.param.name; });

// The in-place return to live waits 1.5 s for libmpv to restart playback at
// its target: a restart within that is taken with no reload, and only once it
// has passed is the stream loaded again.
struct ConfirmRow {
  const char* name;
  int after_ms;       // the clock moves on this far after the seek
  bool restarts;      // then playback restarts at the target
  bool reloads;
};

class MpvSlotGoLiveWindow : public MpvPausedPipeSlot, public testing::WithParamInterface<ConfirmRow> {};

TEST_P(MpvSlotGoLiveWindow, ARestartWithinTheWindowIsTakenAndOnlyItsEndReloads) {
  const ConfirmRow& c = GetParam();
  auto pipe = std::make_shared<StartedPipe>();
  ASSERT_NO_FATAL_FAILURE(start_paused_pipe_slot("main", pipe, std::nullopt));
  auto& s = fake_.state();
  send(cmd::SeekLive{});
  ASSERT_TRUE(wait_call("command seek 159.850 absolute"));
  clock_->advance(std::chrono::milliseconds(c.after_ms));
  let_rounds_pass();
  if (c.restarts) {
    s.set_number("time-pos", 159.85);
    s.push(Event::of(MPV_EVENT_SEEK));
    s.push(Event::of(MPV_EVENT_PLAYBACK_RESTART));
    ASSERT_TRUE(settle([&] { return records().back()["is_timeshifted"] == false; }));
    clock_->advance(1s);
    let_rounds_pass();
  }
  EXPECT_EQ(loaded_again(), c.reloads);
}

INSTANTIATE_TEST_SUITE_P(Rows, MpvSlotGoLiveWindow,
                         testing::Values(ConfirmRow{"restart_at_1200ms", 1200, true, false},
                                         ConfirmRow{"nothing_yet_at_1400ms", 1400, false, false},
                                         ConfirmRow{"nothing_by_1600ms", 1600, false, true}),
                         [](const testing::TestParamInfo<ConfirmRow>& info) { return info.param.name; });

// A slot without the cache returns to live by a new load; one that plays at
// the edge already loads nothing (the picture would freeze for the reload).
// "At the edge" is what the flags say and what the last sample measured: a
// slot that plays on but drifted behind its edge (the page shows it behind)
// is loaded again, and a paused one resumes, whether the page paused it or
// libmpv reports it paused.
struct EdgeCase {
  const char* name;
  double distance;  // how far the pipe's edge is ahead of the playback position
  enum class Pause { None, ByPage, ByLibmpv } pause;
  bool reloads;
};

class MpvSlotGoLiveWithoutCache : public MpvPausedPipeSlot, public testing::WithParamInterface<EdgeCase> {};

TEST_P(MpvSlotGoLiveWithoutCache, LoadsAgainOnlyWhenNotPlayingAtTheEdge) {
  const EdgeCase& c = GetParam();
  auto pipe = std::make_shared<StartedPipe>();
  {
    // A session that started now and placed its edge `distance` ahead of
    // what it has written; the player has played nothing yet.
    std::lock_guard lock(pipe->status->mutex);
    auto& st = pipe->status->status;
    st.start = clock_->now();
    st.edge_seen_at = clock_->now();
    st.edge_media_secs = c.distance;
    st.edge_step_secs = 1.0;
  }
  start("squad-1", started(pipe));
  auto& s = fake_.state();
  s.set_number("time-pos", 100);
  s.set_number("vo-configured", 1);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED),
               Event::of(MPV_EVENT_PLAYBACK_RESTART)});
  load_live(kLiveA);
  ASSERT_TRUE(settle([&] { return !records().empty() && records().back()["is_playing"] == true; }));
  if (c.pause == EdgeCase::Pause::ByPage) {
    send(cmd::SetPause{true});
    ASSERT_TRUE(wait_call("flag pause=yes"));
  } else if (c.pause == EdgeCase::Pause::ByLibmpv) {
    s.set_number("pause", 1);
  }
  // A sample of the slot as it stands now. (A slot paused by the page has
  // sent its pause at once and then sleeps until something wakes it.)
  const std::size_t sampled = records().size();
  clock_->advance(600ms);
  if (c.pause == EdgeCase::Pause::ByPage) {
    ASSERT_TRUE(settle([&] { return !records().empty() && records().back()["is_paused"] == true; }));
  } else {
    ASSERT_TRUE(settle([&] { return records().size() > sampled; }));
  }
  EXPECT_EQ(records().back()["is_paused"], c.pause != EdgeCase::Pause::None);
  if (c.pause != EdgeCase::Pause::ByPage) {
    EXPECT_NEAR(records().back()["latency_sec"].get<double>(), c.distance + 0.6, 0.05);
  }
  s.clear_calls();

  send(cmd::SeekLive{});
  send(cmd::SetVolume{41});  // taken after the return: once it is in, so is the return
  ASSERT_TRUE(wait_call("double volume=41"));
  let_rounds_pass();
  EXPECT_EQ(has_call("flag pause=no"), c.reloads);
  // The load may be held for the pipe's next entry, one entry's duration at most.
  const std::size_t before = records().size();
  clock_->advance(1500ms);
  ASSERT_TRUE(settle([&] { return records().size() > before; }));
  let_rounds_pass();
  bool loaded = false;
  for (const auto& call : s.calls_copy()) loaded = loaded || call.starts_with("command loadfile");
  EXPECT_EQ(loaded, c.reloads);
  // Playing, not paused, in every case.
  EXPECT_EQ(records().back()["is_paused"], false);
  EXPECT_TRUE(errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MpvSlotGoLiveWithoutCache,
                         testing::Values(EdgeCase{"at_the_edge", 0.4, EdgeCase::Pause::None, false},
                                         EdgeCase{"drifted_behind", 6.0, EdgeCase::Pause::None, true},
                                         EdgeCase{"paused_by_the_page_at_the_edge", 0.4, EdgeCase::Pause::ByPage, true},
                                         EdgeCase{"paused_by_libmpv_at_the_edge", 0.4, EdgeCase::Pause::ByLibmpv, true}),
                         [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

// A live stream in a slot without the seekable cache cannot go back: libmpv
// refuses the seek and plays on. The seek is answered with an error instead
// and never sent; forward seeks, the main slot and past streams seek as before.
TEST_F(MpvSlotThread, ASeekBackThatLibmpvWouldRefuseIsAnsweredWithAnError) {
  namespace player = vantorel::commands::player;
  enum class Kind { Relative, BehindLive };
  struct Case {
    const char* name;
    const char* slot;
    bool past_stream;
    Kind kind;
    double secs;
    std::optional<std::string> seek;  // the seek libmpv gets; none when refused
  };
  const Case cases[] = {
      {"back, no cache", "squad-1", false, Kind::Relative, -10, std::nullopt},
      {"behind live, no cache", "squad-1", false, Kind::BehindLive, 5, std::nullopt},
      {"forward, no cache", "squad-1", false, Kind::Relative, 10, "command seek 159.850 absolute"},
      {"back, main", "main", false, Kind::Relative, -10, "command seek 140.000 absolute"},
      {"back, past stream, no cache", "squad-1", true, Kind::Relative, -10, "command seek "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (worker_) worker_->shut_down();
    worker_.reset();
    start(c.slot);
    auto& s = fake_.state();
    s.set_number("time-pos", 150);
    s.set_number("vo-configured", 1);
    s.set_seekable_ranges({{{100, 160}}});
    on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED),
                 Event::of(MPV_EVENT_PLAYBACK_RESTART)});
    const std::size_t before = records().size();
    load_live(kLiveA);
    if (c.past_stream) {
      send(cmd::LoadVodDvr{"https://vod.example/v.m3u8", 0.0, 0.0});
      ASSERT_TRUE(wait_call("command loadfile https://vod.example/v.m3u8 replace"));
    }
    ASSERT_TRUE(settle([&] { return records().size() > before && records().back()["is_playing"] == true; }));
    let_rounds_pass();
    s.clear_calls();

    // The page's command, as the manager hands it to this thread.
    mpv::MpvPlayerManager manager(std::this_thread::get_id());
    mpv::SlotWorker view;
    view.commands = worker_->commands;
    view.ended = worker_->ended;
    view.live_unseekable = worker_->live_unseekable;
    manager.slots[c.slot].worker = std::move(view);
    const auto answer = c.kind == Kind::Relative
                            ? player::mpv_seek_relative(manager, c.secs, std::string(c.slot))
                            : player::mpv_seek_behind_live(manager, c.secs, std::string(c.slot));
    send(cmd::SetVolume{42});  // once it is in, a seek sent before it was handled
    ASSERT_TRUE(wait_call("double volume=42"));
    std::vector<std::string> seeks;
    for (const auto& call : s.calls_copy()) {
      if (call.starts_with("command seek")) seeks.push_back(call);
    }
    if (c.seek) {
      EXPECT_TRUE(answer.has_value()) << answer.error().display_text();
      ASSERT_EQ(seeks.size(), 1u);
      EXPECT_TRUE(seeks.front().starts_with(*c.seek)) << seeks.front();
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().display_text(), "Geçersiz işlem veya parametre: Bu görünümde canlı yayın geri sarılamaz");
      EXPECT_TRUE(seeks.empty());
    }
  }
}

// After going live in place, the newest entry becomes seekable only when the
// next keyframe comes; the slot then moves on to the new seekable end once,
// if that gains a quarter second, and only while the return is fresh.
struct FollowCase {
  const char* name;
  double new_end;          // the cache's seekable end once the next entry came
  int wait_ms;             // the time since the return to live
  bool paused_meanwhile;
  std::optional<std::string> follow_seek;
};

class MpvSlotFollowsLiveEdge : public MpvPausedPipeSlot, public testing::WithParamInterface<FollowCase> {};

TEST_P(MpvSlotFollowsLiveEdge, OnceTheNewestEntryIsSeekable) {
  const FollowCase& c = GetParam();
  auto pipe = std::make_shared<StartedPipe>();
  {
    std::lock_guard lock(pipe->status->mutex);
    pipe->status->status.edge_seen_at = clock_->now();
    pipe->status->status.edge_step_secs = 1.0;
  }
  ASSERT_NO_FATAL_FAILURE(start_paused_pipe_slot("main", pipe, 159.85));
  auto& s = fake_.state();
  const std::size_t before = records().size();
  send(cmd::SeekLive{});
  ASSERT_TRUE(settle([&] { return records().size() > before && records().back()["is_timeshifted"] == false; }));
  if (c.paused_meanwhile) {
    send(cmd::SetPause{true});
    ASSERT_TRUE(wait_call("flag pause=yes"));
  }
  clock_->advance(std::chrono::milliseconds(c.wait_ms));
  s.set_number("time-pos", 159.85 + c.wait_ms / 1000.0);
  s.set_seekable_ranges({{{100, c.new_end}}});
  let_rounds_pass(6);
  std::vector<std::string> seeks;
  for (const auto& call : s.calls_copy()) {
    if (call.starts_with("command seek")) seeks.push_back(call);
  }
  std::vector<std::string> expected{"command seek 159.850 absolute"};
  if (c.follow_seek) expected.push_back(*c.follow_seek);
  EXPECT_EQ(seeks, expected);
  EXPECT_FALSE(loaded_again());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvSlotFollowsLiveEdge,
    testing::Values(FollowCase{"gains_most_of_an_entry", 161.0, 300, false, "command seek 160.850 absolute"},
                    FollowCase{"gains_too_little", 160.45, 300, false, std::nullopt},
                    FollowCase{"return_no_longer_fresh", 162.0, 1600, false, std::nullopt},
                    FollowCase{"paused_again", 161.0, 300, true, std::nullopt}),
    [](const testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

// A slot without a cache goes live by a new load, which joins at the start of
// the pipe's newest entry: an entry that came a while ago is waited out (up
// to one entry's duration) so the load lands near the edge.
struct HeldReloadCase {
  const char* name;
  int entry_age_ms;  // how long ago the pipe saw its newest entry
  bool loads_at_once;
  bool edge_moves;    // the pipe then sees the next entry
  int later_ms;       // and the clock moves on this far
  bool paused_meanwhile;
  bool loads_later;
};

class MpvSlotHoldsReload : public MpvPausedPipeSlot, public testing::WithParamInterface<HeldReloadCase> {};

TEST_P(MpvSlotHoldsReload, UntilThePipeSeesItsNextEntry) {
  const HeldReloadCase& c = GetParam();
  auto pipe = std::make_shared<StartedPipe>();
  ASSERT_NO_FATAL_FAILURE(start_paused_pipe_slot("squad-1", pipe, std::nullopt));
  const auto set_edge = [&](mpv::SlotInstant at) {
    std::lock_guard lock(pipe->status->mutex);
    pipe->status->status.edge_seen_at = at;
    pipe->status->status.edge_step_secs = 1.0;
  };
  set_edge(clock_->now() - std::chrono::milliseconds(c.entry_age_ms));
  send(cmd::SeekLive{});
  ASSERT_TRUE(wait_call("flag pause=no"));
  let_rounds_pass();
  EXPECT_EQ(loaded_again(), c.loads_at_once);
  if (c.loads_at_once) return;
  if (c.paused_meanwhile) {
    send(cmd::SetPause{true});
    ASSERT_TRUE(wait_call("flag pause=yes"));
  }
  clock_->advance(std::chrono::milliseconds(c.later_ms));
  if (c.edge_moves) set_edge(clock_->now());
  let_rounds_pass();
  EXPECT_EQ(loaded_again(), c.loads_later);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvSlotHoldsReload,
    testing::Values(HeldReloadCase{"fresh_entry", 100, true, false, 0, false, false},
                    HeldReloadCase{"pipe_fell_silent", 1500, true, false, 0, false, false},
                    HeldReloadCase{"next_entry_comes", 600, false, true, 300, false, true},
                    HeldReloadCase{"waits_on_meanwhile", 600, false, false, 300, false, false},
                    HeldReloadCase{"wait_runs_out", 600, false, false, 700, false, true},
                    HeldReloadCase{"paused_while_held", 600, false, true, 300, true, false}),
    [](const testing::TestParamInfo<HeldReloadCase>& info) { return info.param.name; });

// A stream that breaks off while its return to live is held keeps its error:
// the held load is dropped with the file.
TEST_F(MpvPausedPipeSlot, AStreamThatEndsWhileItsReturnIsHeldIsNotLoadedAgain) {
  auto pipe = std::make_shared<StartedPipe>();
  ASSERT_NO_FATAL_FAILURE(start_paused_pipe_slot("squad-1", pipe, std::nullopt));
  {
    std::lock_guard lock(pipe->status->mutex);
    pipe->status->status.edge_seen_at = clock_->now() - 600ms;
    pipe->status->status.edge_step_secs = 1.0;
  }
  send(cmd::SeekLive{});
  ASSERT_TRUE(wait_call("flag pause=no"));
  let_rounds_pass();
  ASSERT_FALSE(loaded_again());
  fake_.state().push(Event::end_file(MPV_END_FILE_REASON_ERROR));
  ASSERT_TRUE(settle([&] { return !errors().empty(); }));
  clock_->advance(700ms);
  let_rounds_pass();
  EXPECT_FALSE(loaded_again());
  EXPECT_FALSE(records().back()["error"].is_null());
}

TEST_F(MpvSlotThread, CatchUpSpeedsUpAndPausingPutsTheSpeedBackAtOnce) {
  start();
  auto& s = fake_.state();
  s.set_number("vo-configured", 1);
  s.set_number("demuxer-cache-duration", 1.5);
  s.set_number("time-pos", 10);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  clock_->advance(600ms);
  ASSERT_TRUE(wait_call("double speed=1.04"));
  ASSERT_TRUE(wait_records(2));
  EXPECT_DOUBLE_EQ(records().back()["playback_speed"].get<double>(), 1.04);
  s.clear_calls();
  send(cmd::SetPause{true});
  ASSERT_TRUE(wait_call("flag pause=yes"));
  ASSERT_TRUE(wait_call("double speed=1"));
  ASSERT_TRUE(wait_records(3));
  EXPECT_EQ(records().back()["is_paused"], true);
}

// Paused, the slot sends the page a record only when something it shows has
// changed; playing, it goes on sending twice a second.
TEST_F(MpvSlotThread, APausedSlotSendsOnlyRecordsThatShowSomethingNew) {
  start();
  auto& s = fake_.state();
  s.set_number("vo-configured", 1);
  s.set_number("height", 720);
  s.set_number("time-pos", 10);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  send(cmd::SetPause{true});
  ASSERT_TRUE(settle([&] { return records().back()["is_paused"] == true; }));
  const std::size_t paused = records().size();
  for (int n = 0; n < 4; ++n) {
    clock_->advance(600ms);
    let_rounds_pass();
  }
  EXPECT_EQ(records().size(), paused) << "paused, with nothing new, records went on";

  // Something the page shows: the quality (the video's height), which
  // libmpv reports with an event.
  s.set_number("height", 480);
  clock_->advance(600ms);
  s.push(Event::of(MPV_EVENT_VIDEO_RECONFIG));
  ASSERT_TRUE(wait_records(paused + 1));
  EXPECT_EQ(records().back()["video_height"], 480);
  EXPECT_EQ(records().back()["is_paused"], true);

  // Playing again: a record at once, then twice a second.
  send(cmd::SetPause{false});
  ASSERT_TRUE(settle([&] { return records().back()["is_paused"] == false; }));
  const std::size_t playing = records().size();
  clock_->advance(600ms);
  ASSERT_TRUE(wait_records(playing + 1));
}

// Between rounds the loop sleeps until a message, libmpv (through its wakeup
// callback, which only wakes the thread) or something due by the clock wakes
// it: playing, the next record is due by the clock; paused with nothing new,
// nothing is, and a message or an event still reaches it at once; an event
// while paused brings one sample once one is due.
TEST_F(MpvSlotThread, APausedSlotSleepsUntilAMessageOrLibmpvWakesIt) {
  struct Sleeps {
    std::mutex mutex;
    std::vector<std::optional<mpv::SlotInstant>> dues;
  };
  auto sleeps = std::make_shared<Sleeps>();
  auto in = inputs();
  in.before_sleep = [sleeps](std::optional<mpv::SlotInstant> due) {
    std::lock_guard lock(sleeps->mutex);
    sleeps->dues.push_back(due);
  };
  auto started = mpv::start_slot_thread(std::move(in));
  ASSERT_TRUE(started);
  worker_.emplace(std::move(*started));
  const auto last_due = [&sleeps] {
    std::lock_guard lock(sleeps->mutex);
    return sleeps->dues.back();
  };
  auto& s = fake_.state();
  ASSERT_TRUE(s.has_wakeup_callback());
  let_rounds_pass(2);
  EXPECT_EQ(last_due(), std::nullopt) << "with nothing loaded the loop wakes by the clock";

  s.set_number("vo-configured", 1);
  s.set_number("height", 720);
  s.set_number("time-pos", 10);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  let_rounds_pass(2);
  const auto playing = last_due();
  ASSERT_TRUE(playing.has_value()) << "playing, the loop waits for no clock";
  EXPECT_LE(*playing, clock_->now() + 500ms);

  send(cmd::SetPause{true});
  ASSERT_TRUE(settle([&] { return records().back()["is_paused"] == true; }));
  let_rounds_pass(2);
  EXPECT_EQ(last_due(), std::nullopt) << "paused with nothing new, the loop still wakes by the clock";
  send(cmd::SetVolume{40});
  ASSERT_TRUE(wait_call("double volume=40"));

  const std::size_t paused = records().size();
  s.set_number("height", 480);
  s.push(Event::of(MPV_EVENT_VIDEO_RECONFIG));
  ASSERT_TRUE(settle([&] { return s.events_empty(); }));
  let_rounds_pass(2);
  ASSERT_TRUE(last_due().has_value()) << "no sample follows libmpv's event";
  clock_->advance(600ms);
  ASSERT_TRUE(wait_records(paused + 1));
  EXPECT_EQ(records().back()["video_height"], 480);
  let_rounds_pass(2);
  EXPECT_EQ(last_due(), std::nullopt);
}

// A paused live stream is still read into the cache, and libmpv's demuxer
// warns as it reads (a packet dropped in every segment): paused, such warnings
// neither wake the slot's thread nor reach the log, while libmpv's errors still
// do; playing again, its warnings come back.
TEST_F(MpvSlotThread, LibmpvsWarningsDoNotWakeAPausedSlot) {
  start();
  auto& s = fake_.state();
  s.set_number("vo-configured", 1);
  s.set_number("height", 720);
  s.set_number("time-pos", 10);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  const auto log_message = [](mpv_log_level level, std::string text) {
    Event e = Event::of(MPV_EVENT_LOG_MESSAGE);
    e.log_prefix = "ffmpeg/demuxer";
    e.log_level = level == MPV_LOG_LEVEL_ERROR ? "error" : "warn";
    e.log_level_number = level;
    e.log_text = std::move(text);
    return e;
  };
  const auto logged = [&](const std::string& text) {
    for (const auto& l : sink_.lines()) {
      if (l.message.ends_with(text)) return true;
    }
    return false;
  };
  // One more round after the one that took the pause (or the play): the loop
  // has finished that round and sleeps once this round's events are read.
  const auto one_more_round = [&](double volume) {
    const long before = s.waits_now();
    send(cmd::SetVolume{volume});
    ASSERT_TRUE(settle([&] { return s.waits_now() > before && has_call(fmt::format("double volume={}", volume)); }));
  };

  send(cmd::SetPause{true});
  ASSERT_TRUE(settle([&] { return records().back()["is_paused"] == true; }));
  ASSERT_NO_FATAL_FAILURE(one_more_round(40));
  const long rounds = s.waits_now();
  for (int n = 1; n <= 5; ++n) s.push(log_message(MPV_LOG_LEVEL_WARN, fmt::format("mpegts: Packet corrupt #{}", n)));
  s.push(log_message(MPV_LOG_LEVEL_ERROR, "http: 404 Not Found"));
  ASSERT_TRUE(settle([&] { return logged("http: 404 Not Found") && s.waits_now() > rounds; }));
  for (int n = 1; n <= 5; ++n) {
    EXPECT_FALSE(logged(fmt::format("mpegts: Packet corrupt #{}", n))) << "a warning reached the paused slot's log";
  }
  EXPECT_EQ(s.waits_now() - rounds, 1) << "the paused slot's thread woke for more than the one error";

  send(cmd::SetPause{false});
  ASSERT_TRUE(settle([&] { return records().back()["is_paused"] == false; }));
  ASSERT_NO_FATAL_FAILURE(one_more_round(50));
  s.push(log_message(MPV_LOG_LEVEL_WARN, "mpegts: Packet corrupt #6"));
  EXPECT_TRUE(settle([&] { return logged("mpegts: Packet corrupt #6"); })) << "playing again, libmpv's warnings stay away";
}

TEST(MpvStatsForThePage, WhatARecordShowsThePage) {
  const auto at = mpv::SlotClock::now();
  mpv::MpvStats sent = mpv::MpvStats::blank("main");
  sent.is_playing = true;
  sent.is_paused = true;
  sent.latency_sec = 3.2;
  sent.behind_live_secs = 12.0;
  sent.ram_back_secs = 20.0;
  sent.stream_uptime_secs = 754.0;
  sent.video_height = 720;
  struct Case {
    const char* what;
    std::function<void(mpv::MpvStats&)> change;
    std::chrono::milliseconds later;
    bool nothing_new;
  };
  const Case cases[] = {
      {"the same, a second later, the broadcast time moved on with the clock", [](auto& s) { s.stream_uptime_secs += 1.0; }, 1000ms, true},
      {"only the buffer and the bit rate changed", [](auto& s) { s.cache_duration = 4; s.bitrate = 1e6; }, 500ms, true},
      {"latency moved below what the page shows", [](auto& s) { s.latency_sec += 0.01; }, 500ms, true},
      {"latency moved, grown with the clock while paused", [](auto& s) { s.latency_sec += 0.3; }, 500ms, true},
      {"latency jumped", [](auto& s) { s.latency_sec += 10.0; }, 500ms, false},
      {"further behind the live edge, grown with the clock while paused", [](auto& s) { s.behind_live_secs += 1.0; }, 500ms, true},
      {"half a second further behind, the same whole second shown", [](auto& s) { s.behind_live_secs += 0.5; }, 500ms, true},
      {"just into the next whole second behind, grown with the clock while paused", [](auto& s) { s.behind_live_secs = 13.0; }, 500ms, true},
      {"5 s later, behind and latency grown with the clock",
       [](auto& s) { s.behind_live_secs += 5.0; s.latency_sec += 5.0; s.stream_uptime_secs += 5.0; }, 5000ms, true},
      {"the buffer to go back into grown with the clock while paused", [](auto& s) { s.ram_back_secs += 1.0; }, 1000ms, true},
      {"the buffer to go back into shrank while paused", [](auto& s) { s.ram_back_secs -= 5.0; }, 500ms, false},
      {"the buffer to go back into grown, no longer paused",
       [](auto& s) { s.ram_back_secs += 1.0; s.is_paused = false; }, 1000ms, false},
      {"a seek 10 s back while paused", [](auto& s) { s.behind_live_secs += 10.0; s.latency_sec += 10.0; }, 500ms, false},
      {"further behind, no longer paused", [](auto& s) { s.behind_live_secs += 1.0; s.is_paused = false; }, 500ms, false},
      {"back at the live edge", [](auto& s) { s.behind_live_secs = 0.0; }, 500ms, false},
      {"the broadcast time jumped", [](auto& s) { s.stream_uptime_secs += 30.0; }, 500ms, false},
      {"the broadcast time stood still for 3 s", [](auto&) {}, 3000ms, false},
      {"buffering", [](auto& s) { s.is_buffering = true; }, 500ms, false},
      {"playing again", [](auto& s) { s.is_paused = false; }, 500ms, false},
      {"another height", [](auto& s) { s.video_height = 480; }, 500ms, false},
      {"an error", [](auto& s) { s.error = "Yayın akışı sonlandı"; }, 500ms, false},
      {"past-stream mode", [](auto& s) { s.dvr_mode = "vod"; }, 500ms, false},
  };
  for (const Case& c : cases) {
    mpv::MpvStats next = sent;
    c.change(next);
    EXPECT_EQ(mpv::shows_nothing_new(sent, at, next, at + c.later), c.nothing_new) << c.what;
  }
}

TEST_F(MpvSlotThread, VolumeAndMuteForceNoRecord) {
  start();
  load_live(kLiveA);
  send(cmd::SetVolume{42});
  send(cmd::SetMute{true});
  ASSERT_TRUE(wait_call("flag mute=yes"));
  EXPECT_TRUE(has_call("double volume=42"));
  let_rounds_pass();
  EXPECT_TRUE(records().empty());
}

TEST_F(MpvSlotThread, LibmpvLogMessagesBecomeLogLinesByLevel) {
  start();
  Event error = Event::of(MPV_EVENT_LOG_MESSAGE);
  error.log_prefix = "ffmpeg";
  error.log_level = "error";
  error.log_text = "http: 404 Not Found\n";
  error.log_level_number = MPV_LOG_LEVEL_ERROR;
  Event warn = Event::of(MPV_EVENT_LOG_MESSAGE);
  warn.log_text = "cache low";
  Event empty = Event::of(MPV_EVENT_LOG_MESSAGE);
  empty.log_text = "  \n";
  fake_.state().push(error);
  fake_.state().push(empty);
  fake_.state().push(warn);
  ASSERT_TRUE(settle([&] {
    for (const auto& l : sink_.lines()) {
      if (l.message == "[mpv:main:warn:mpv] cache low") return true;
    }
    return false;
  }));
  std::vector<std::pair<Level, std::string>> lines;
  for (const auto& l : sink_.lines()) {
    if (l.message.starts_with("[mpv:main:")) lines.emplace_back(l.level, l.message);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{{Level::Error, "[mpv:main:error:ffmpeg] http: 404 Not Found"},
                                                               {Level::Warn, "[mpv:main:warn:mpv] cache low"}}));
}

TEST_F(MpvSlotThread, ThePipelineLineNamesTheOutputOncePerFile) {
  start();
  auto& s = fake_.state();
  s.set_text("current-vo", "null");
  s.set_number("height", 180);
  on_loadfile({Event::of(MPV_EVENT_START_FILE), Event::of(MPV_EVENT_FILE_LOADED), Event::of(MPV_EVENT_FILE_LOADED)});
  load_live(kLiveA);
  ASSERT_TRUE(wait_records(1));
  let_rounds_pass();
  int count = 0;
  for (const auto& l : sink_.lines()) {
    if (l.message == "[mpv:main] Pipeline aktif: vo=null, hwdec=software, codec=bilinmiyor, yukseklik=180p") ++count;
  }
  EXPECT_EQ(count, 1);
}

TEST_F(MpvSlotThread, ShutdownAndLibmpvsOwnShutdownEndTheThread) {
  start();
  worker_->shut_down();
  EXPECT_FALSE(worker_->running());
  auto calls = fake_.state().calls_copy();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "command quit");
  EXPECT_EQ(calls.back(), "terminate_destroy");
  EXPECT_FALSE(worker_->send(cmd::SeekLive{}));
  worker_.reset();

  start("squad-2");
  fake_.state().push(Event::of(MPV_EVENT_SHUTDOWN));
  ASSERT_TRUE(settle([&] { return !worker_->running(); }));
  worker_->thread.join();
  worker_.reset();
  std::lock_guard lock(fake_.state().mutex);
  EXPECT_EQ(fake_.state().live_handles, 0);
}

// A renderer of the instance that never goes (work handed to the main
// thread and dropped with it) holds the ending thread only so long: it ends,
// says so in the log, and leaves the instance undestroyed, since a render
// context may still use it.
TEST_F(MpvSlotThread, ARendererThatNeverGoesHoldsTheEndOnlySoLong) {
  auto in = inputs();
  in.renderer_wait_limit = 50ms;
  auto started = mpv::start_slot_thread(std::move(in));
  ASSERT_TRUE(started);
  worker_.emplace(std::move(*started));
  mpv_handle* const core = worker_->core;
  auto renderer = std::make_shared<mpv::MpvSurfaceRenderer>(fake_.lib(), core);
  auto ended = std::async(std::launch::async, [this] { worker_->shut_down(); });
  const bool in_time = ended.wait_for(10s) == std::future_status::ready;
  renderer.reset();  // lets a thread that still waits end
  ended.wait();
  EXPECT_TRUE(in_time) << "the ending thread waited for the renderer without limit";
  EXPECT_FALSE(has_call("terminate_destroy"));
  bool logged = false;
  for (const auto& line : sink_.lines()) {
    logged = logged || (line.level == Level::Error && line.message.starts_with("[mpv:main] Oynatıcının görüntüleyicisi 50 ms"));
  }
  EXPECT_TRUE(logged);
  if (!has_call("terminate_destroy")) fake_.lib()->terminate_destroy(core);  // the test's own leftover
}

namespace {

// How many of the pages under the blocks are resident.
std::size_t resident_pages(const std::vector<std::uintptr_t>& blocks, std::size_t block_size, std::size_t& all) {
  // The freed blocks lie next to one another: every page wholly inside the
  // span they covered.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::set<std::uintptr_t> starts;
  if (!blocks.empty()) {
    const std::uintptr_t first = *std::min_element(blocks.begin(), blocks.end());
    const std::uintptr_t end = *std::max_element(blocks.begin(), blocks.end()) + block_size;
    for (std::uintptr_t p = (first + page - 1) & ~(page - 1); p + page <= end; p += page) starts.insert(p);
  }
  all = starts.size();
  std::size_t resident = 0;
  for (const std::uintptr_t p : starts) {
    unsigned char in_core = 0;
    if (::mincore(reinterpret_cast<void*>(p), page, &in_core) == 0 && (in_core & 1) != 0) ++resident;
  }
  return resident;
}

}  // namespace

// The instance's own threads free their caches into arenas of their own,
// where glibc keeps freed memory below a block still in use: the slot thread
// asks for it to be given back once its instance is destroyed.
TEST_F(MpvSlotThread, AnEndingSlotThreadGivesBackWhatOtherThreadsFreed) {
  constexpr std::size_t kBlock = 8192;
  constexpr int kBlocks = 96;
  std::vector<std::uintptr_t> addresses;
  addresses.reserve(kBlocks);
  std::promise<void> freed;
  std::promise<void> leave;
  std::shared_future<void> may_leave = leave.get_future().share();
  // A thread (an arena of its own) frees 768 KB of small blocks below one it
  // keeps, and stays until the end.
  std::thread holder([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      void* b = std::malloc(kBlock);
      if (b == nullptr) break;
      std::memset(b, 1, kBlock);
      blocks.push_back(b);
      addresses.push_back(reinterpret_cast<std::uintptr_t>(b));
    }
    void* kept = std::malloc(kBlock);
    std::memset(kept, 1, kBlock);
    for (void* b : blocks) std::free(b);
    freed.set_value();
    may_leave.wait();
    std::free(kept);
  });
  freed.get_future().wait();
  std::size_t all = 0;
  const std::size_t before = resident_pages(addresses, kBlock, all);
  start();
  worker_->shut_down();
  const std::size_t after = resident_pages(addresses, kBlock, all);
  leave.set_value();
  holder.join();
  ASSERT_GE(all, 180u);
  ASSERT_GE(before, all * 3 / 4) << "the freed blocks left the memory before the slot thread ended";
  EXPECT_LE(after, 40u) << after << " of the " << all << " pages of the freed blocks are still resident";
}

// ---- what the pipe's start report leads to ----

// Live loads of kLiveA whose pipe start gives `report` (the guard admits kLiveA's origin).
struct ScriptedPipe {
  std::optional<vantorel::services::hls_pipe::PipeStartReport> report;
  std::vector<std::pair<std::string, vantorel::services::hls_pipe::HeaderMap>> starts;
};

mpv::LiveLoadSettings scripted(std::shared_ptr<ScriptedPipe> pipe) {
  mpv::LiveLoadSettings live;
  live.url_policy.admitted_origins = {"127.0.0.1:9"};
  live.start_session = [pipe](const std::string& url, vantorel::services::hls_pipe::HeaderMap headers) {
    pipe->starts.emplace_back(url, std::move(headers));
    auto report = std::move(pipe->report);
    pipe->report.reset();
    return report;
  };
  return live;
}

TEST_F(MpvSlotThread, ADirectAddressNamedByThePipePassesTheGuardBeforeLibmpvGetsIt) {
  namespace hls = vantorel::services::hls_pipe;
  struct Case {
    std::optional<hls::PipeStartReport> report;
    std::optional<std::string> loaded;  // none: no loadfile at all
    std::optional<std::string> warning_start;
    std::optional<std::string> error;
  };
  std::vector<Case> cases;
  cases.push_back({hls::PipeDirect{"https://CDN.example:443/v/index.m3u8"},
                   "https://cdn.example/v/index.m3u8", std::nullopt, std::nullopt});
  cases.push_back({hls::PipeDirect{"http://10.1.2.3/v/index.m3u8"}, std::nullopt,
                   "[mpv:main] HLS pipe'ın önerdiği doğrudan adres reddedildi: ",
                   "Geçersiz işlem veya parametre: Yerel veya özel ağ adreslerine akış isteği yapılamaz"});
  cases.push_back({hls::PipeDirect{"file:///etc/passwd"}, std::nullopt,
                   "[mpv:main] HLS pipe'ın önerdiği doğrudan adres reddedildi: ",
                   "Geçersiz işlem veya parametre: Akış adresi yalnızca HTTP/HTTPS olabilir"});
  cases.push_back({std::nullopt, kLiveA,
                   "[mpv:main] HLS yerel pipe başlatılamadı, doğrudan HLS moduna geçiliyor: Bilinmeyen sistem hatası: "
                   "HLS yerel pipe başlatma görevi beklenmedik şekilde sonlandı",
                   std::nullopt});
  cases.push_back({hls::PipeFailed{vantorel::core::AppError::stream_unavailable("x")}, kLiveA,
                   "[mpv:main] HLS yerel pipe başlatılamadı, doğrudan HLS moduna geçiliyor: Yayın akışına erişilemedi: x",
                   std::nullopt});
  auto pipe = std::make_shared<ScriptedPipe>();
  start("main", scripted(pipe));
  for (Case& c : cases) {
    fake_.state().clear_calls();
    shell_.clear();
    const std::size_t warned_before = warnings(sink_).size();
    pipe->report = std::move(c.report);
    send(cmd::LoadLive{kLiveA, std::string("UA/1"), "Referer: https://kick.com/,X-Test: a"});
    if (c.error) {
      ASSERT_TRUE(wait_records(1));
      EXPECT_EQ(errors(), std::vector<std::string>{*c.error});
    } else {
      ASSERT_TRUE(wait_call("command loadfile " + *c.loaded + " replace")) << *c.loaded;
    }
    let_rounds_pass();
    std::size_t loads = 0;
    for (const auto& call : fake_.state().calls_copy()) loads += call.starts_with("command loadfile") ? 1 : 0;
    EXPECT_EQ(loads, c.loaded ? 1u : 0u);
    const auto warned = warnings(sink_);
    if (c.warning_start) {
      ASSERT_EQ(warned.size(), warned_before + 1);
      EXPECT_TRUE(warned.back().starts_with(*c.warning_start)) << warned.back();
    } else {
      EXPECT_EQ(warned.size(), warned_before);
    }
  }
  // The pipe was asked with the stream URL and the same headers libmpv got.
  ASSERT_EQ(pipe->starts.size(), cases.size());
  EXPECT_EQ(pipe->starts.front().first, kLiveA);
  EXPECT_EQ(pipe->starts.front().second,
            (hls::HeaderMap{{"User-Agent", "UA/1"}, {"Referer", "https://kick.com/"}, {"X-Test", "a"}}));
}

}  // namespace

}  // namespace mpv_slot_thread_test
