/*
 * Checks the alert sounds at three depths. The chime generator's bytes are compared with pinned
 * values and with a second computation of the same formula; the player's queueing, shutdown and
 * failure handling run over a fake output; and whole requests go through SDL's disk driver, whose
 * raw file is compared sample by sample. In the fake tests the worker and the test thread share
 * one state object, which records what was played and can hold a sound open. Tests must therefore
 * wait for the worker, through that object or the player's idle wait, before they read the
 * results.
 */
#include "services/sound/sound.hpp"

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace sound_test {

namespace {

namespace sound = vantorel::services::sound;
using sound::AlertSoundPlayer;
using sound::PlayOutcome;
using sound::SoundRequest;
using vantorel::core::log::Level;
using vantorel::test::CapturingSink;
using vantorel::test::LoggedLine;
using vantorel::test::ScopedEnv;
using vantorel::test::TempDir;

// The log target each captured warning must carry; a changed target in the player's logging shows
// up here.
constexpr std::string_view kTarget = "vantorel_lib::services::sound";

// Stops at the end of the input when it is shorter than `count`, so a truncated header gives a
// failed comparison and not a read past the end. Each byte gives two lower-case digits, high
// nibble first: 0x5a becomes "5a".
std::string hex(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// Reads little-endian pairs whatever the host's byte order: 0x34 0x12 gives 0x1234, and 0xff 0xff
// gives -1 through the cast to a signed type. The size is halved rounding down, so an odd last
// byte is ignored.
std::vector<std::int16_t> samples_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::int16_t> out(size / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// ---- the chime ---------------------------------------------------------------

struct ChimeCase {
  bool is_alert;
  // Samples in the whole chime at 44100 Hz: 260 ms gives 44.1 * 260 = 11466, and 300 ms gives
  // 13230.
  std::uint32_t total;
  // Index at which the second tone starts, half of the total in both cases: 5733 of 11466 and 6615
  // of 13230.
  std::uint32_t first_half;
  const char* header_hex;
  // Sample values worked out independently, at indices 1, 2, 199, 200, 201, H-1, H+1, H+200, N-1.
  std::vector<std::int16_t> pinned;
};

class ChimeTest : public ::testing::TestWithParam<ChimeCase> {};

// Pins the exact output, so that a change to the generator shows even if the formula in the next
// test were changed along with it. The size must hold before the samples are read, because
// everything after it assumes a 44-byte header.
TEST_P(ChimeTest, HeaderSizesAndPinnedSamples) {
  const ChimeCase& c = GetParam();
  const auto wav = sound::chime_wav(c.is_alert);
  ASSERT_EQ(wav.size(), 44u + 2u * c.total);
  EXPECT_EQ(sound::chime_sample_count(sound::chime_tones(c.is_alert).duration_ms), c.total);
  EXPECT_EQ(sound::chime_first_half_count(sound::chime_tones(c.is_alert).duration_ms), c.first_half);
  EXPECT_EQ(hex(wav, 44), c.header_hex);

  const auto samples = samples_of(wav.data() + 44, wav.size() - 44);
  const std::uint32_t h = c.first_half;
  const std::uint32_t n = c.total;
  // Both tones start from silence: the sine and the fade-in are zero at the first sample of each
  // half.
  EXPECT_EQ(samples[0], 0);
  EXPECT_EQ(samples[h], 0);
  // The order must match `pinned`. The points sit around the places where the formula changes: the
  // end of the 200-sample fade-in (199, 200, 201), both sides of the tone change (h - 1, h + 1),
  // the end of the second fade-in (h + 200) and the last sample. For the went-live chime h - 1 is
  // 5732 and n - 1 is 11465.
  const std::vector<std::uint32_t> at = {1, 2, 199, 200, 201, h - 1, h + 1, h + 200, n - 1};
  ASSERT_EQ(at.size(), c.pinned.size());
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(samples[at[i]], c.pinned[i]) << "sample " << at[i];
}

// Computes every sample a second time and demands equality, not closeness. ASSERT ends the test at
// the first wrong sample, which keeps one mistake from printing thousands of failures.
TEST_P(ChimeTest, EverySampleFollowsTheFormula) {
  const ChimeCase& c = GetParam();
  const auto tones = sound::chime_tones(c.is_alert);
  const auto wav = sound::synthesize_chime(tones.first_hz, tones.second_hz, tones.duration_ms);
  const auto samples = samples_of(wav.data() + 44, wav.size() - 44);
  ASSERT_EQ(samples.size(), c.total);

  // The loudest value the formula can reach, about 11468, as the sine and the envelope never
  // exceed 1.
  const double limit = 0.35 * 32767.0;
  for (std::uint32_t n = 0; n < c.total; ++n) {
    const bool first = n < c.first_half;
    const double f = first ? tones.first_hz : tones.second_hz;
    // The position restarts at 0 with the second tone, so phase, fade-in and decay all start over
    // there. In the went-live chime sample 5733 has k = 0 and sample 5743 has k = 10.
    const double k = first ? n : n - c.first_half;
    const double l = first ? c.first_half : c.total - c.first_half;
    // Decays over the length of the half, down to about 0.011 (e to the power -4.5) at its end.
    double e = std::exp(-4.5 * k / l);
    // A linear fade-in over the first 200 samples: at k = 100 the value is halved, and from k =
    // 200 on it is left alone. The division is done in doubles.
    if (k < 200) e *= k / 200;
    const double v = std::sin(2 * std::numbers::pi * f * (k / 44100.0)) * 0.35 * e * 32767;
    // The fraction is cut off towards zero, not rounded: -7.9 becomes -7. Rounding would put many
    // samples off by one.
    ASSERT_EQ(samples[n], static_cast<std::int16_t>(std::trunc(v))) << "sample " << n;
    ASSERT_LE(std::abs(samples[n]), limit);
  }
}

// Runs both parameterised tests once for each chime, with "went_live" or "alert" in the test name.
INSTANTIATE_TEST_SUITE_P(
    Chimes, ChimeTest,
    ::testing::Values(
        ChimeCase{false, 11466, 5733,
                  "52494646b859000057415645666d7420100000000100010044ac000088580100020010006461746194590000",
                  {4, 19, -7907, -8393, -8780, 107, 7, -558, 87}},
        ChimeCase{true, 13230, 6615,
                  "524946468067000057415645666d7420100000000100010044ac00008858010002001000646174615c670000",
                  {5, 21, -1568, -641, 298, -91, 8, -10006, -38}}),
    [](const auto& info) { return info.param.is_alert ? std::string("alert") : std::string("went_live"); });

// Exact comparison of doubles is right here, since the tones are expected to be these very
// literals and not results of arithmetic.
TEST(ChimeTest, TonesOfTheTwoChimes) {
  const auto live = sound::chime_tones(false);
  const auto alert = sound::chime_tones(true);
  EXPECT_EQ(live.first_hz, 587.33);
  EXPECT_EQ(live.second_hz, 880.0);
  EXPECT_EQ(live.duration_ms, 260u);
  EXPECT_EQ(alert.first_hz, 659.25);
  EXPECT_EQ(alert.second_hz, 1046.5);
  EXPECT_EQ(alert.duration_ms, 300u);
}

// ---- the player over a fake output ---------------------------------------------------

// Takes anything that starts like a RIFF/WAVE file; optionally holds every sound
// until released, so tests see the queue while a sound is playing.
struct FakeAudio {
  // Guards all the fields below while a worker runs. The fakes keep a reference to this object, so
  // a test must declare it before the player that uses it; it is then destroyed after the player.
  std::mutex mutex;
  // The `_any` variant is needed because `play_wav` waits with a stop token, which plain
  // `std::condition_variable` does not accept. Tests waiting for a sound and a worker held in one
  // share it, hence `notify_all`.
  std::condition_variable_any changed;
  bool hold = false;
  std::optional<std::string> open_error;
  std::optional<std::string> queue_error;
  // Counts attempts to open an output, including those that end in `open_error`.
  int opens = 0;
  int releases = 0;
  int refused = 0;
  std::vector<std::vector<std::uint8_t>> played;
  std::vector<PlayOutcome::Kind> outcomes;

  void release_hold() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    changed.notify_all();
  }
  // Returns once `count` sounds have started, not ended: a sound is recorded before it is held.
  // That lets a test act while a sound is still playing.
  void wait_for_played(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return played.size() >= count; });
  }
};

class FakeOutput final : public sound::AudioOutput {
 public:
  explicit FakeOutput(FakeAudio& audio) : audio_(audio) {}
  // Stands in for a device that plays one sound. The checks run in a fixed order: a file that is
  // not RIFF/WAVE is refused first, then `queue_error` applies, and only then is the sound
  // recorded, so neither failure adds to `played`.
  PlayOutcome play_wav(std::span<const std::uint8_t> wav, std::stop_token stop) override {
    std::unique_lock lock(audio_.mutex);
    // The length is tested first, as the comparisons read the first 12 bytes.
    const bool riff = wav.size() >= 12 && std::memcmp(wav.data(), "RIFF", 4) == 0 &&
                      std::memcmp(wav.data() + 8, "WAVE", 4) == 0;
    if (!riff) {
      ++audio_.refused;
      return {PlayOutcome::Kind::NotWav, {}};
    }
    if (audio_.queue_error) return {PlayOutcome::Kind::QueueFailed, *audio_.queue_error};
    // Copies the bytes, because the span is only a view of the caller's buffer.
    audio_.played.emplace_back(wav.begin(), wav.end());
    audio_.changed.notify_all();
    // Gives up the mutex while waiting, so the test can look at the state. The result is the
    // predicate's value: true when nothing holds the sound, false when a stop request ended the
    // wait with `hold` still set, which is reported as Interrupted.
    const bool released = audio_.changed.wait(lock, stop, [&] { return !audio_.hold; });
    const auto kind = released ? PlayOutcome::Kind::Played : PlayOutcome::Kind::Interrupted;
    audio_.outcomes.push_back(kind);
    return {kind, {}};
  }

 private:
  FakeAudio& audio_;
};

class FakeBackend final : public sound::AudioBackend {
 public:
  explicit FakeBackend(FakeAudio& audio) : audio_(audio) {}
  std::expected<std::unique_ptr<sound::AudioOutput>, std::string> open() override {
    std::lock_guard lock(audio_.mutex);
    ++audio_.opens;
    if (audio_.open_error) return std::unexpected(*audio_.open_error);
    return std::make_unique<FakeOutput>(audio_);
  }
  void release() override {
    std::lock_guard lock(audio_.mutex);
    ++audio_.releases;
  }

 private:
  FakeAudio& audio_;
};

// A WAV-looking file whose bytes tell the requests apart.
std::string fake_wav(int id) { return std::string("RIFF\0\0\0\0WAVE", 12) + "#" + std::to_string(id); }

// Seven files cover each position: s0 is playing, s1 to s4 wait, s5 finds the queue full, and s6
// comes after the queue has drained.
TEST(AlertSoundPlayerTest, QueueHoldsFourBehindThePlayingSoundAndDropsTheRest) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) {
    paths.push_back((dir / ("s" + std::to_string(i) + ".wav")).string());
    vantorel::test::write_file(paths.back(), fake_wav(i));
  }
  FakeAudio audio;
  audio.hold = true;
  AlertSoundPlayer player(std::make_unique<FakeBackend>(audio));

  CapturingSink sink;
  ASSERT_TRUE(player.submit({paths[0], false}));
  // Without this wait s0 might still take up one of the four places, and the submit of s4 would be
  // refused.
  audio.wait_for_played(1);  // the worker has taken it off the queue
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(player.submit({paths[i], i % 2 == 0})) << i;
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_FALSE(player.submit({paths[5], false}));  // full: dropped, and said so
  const auto dropped = sink.lines();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::Warn);
  EXPECT_EQ(dropped[0].target, kTarget);
  EXPECT_EQ(dropped[0].message, "Uyarı sesi atlandı: sırada zaten 4 ses bekliyor");

  audio.release_hold();
  player.wait_idle();
  // The fake's fields are read without its mutex from here on, which relies on the worker having
  // nothing left to do.
  ASSERT_EQ(audio.played.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(audio.played[i], bytes_of(fake_wav(i))) << i;

  // Room again once the queue has drained.
  EXPECT_TRUE(player.submit({paths[6], true}));
  player.wait_idle();
  ASSERT_EQ(audio.played.size(), 6u);
  EXPECT_EQ(audio.played[5], bytes_of(fake_wav(6)));
  // One open per sound played, five and then one; the dropped s5 never caused one. The backend is
  // not released between sounds.
  EXPECT_EQ(audio.opens, 6);
  EXPECT_EQ(audio.releases, 0);
  EXPECT_EQ(sink.lines().size(), 1u);  // only the drop was logged
}

// The two requests behind the held sound must vanish: one sound recorded and one open show that
// neither was started. A second shutdown must not release the backend again.
TEST(AlertSoundPlayerTest, ShutdownCutsTheSoundShortAbandonsTheQueueAndReleasesOnce) {
  FakeAudio audio;
  audio.hold = true;
  AlertSoundPlayer player(std::make_unique<FakeBackend>(audio));
  ASSERT_TRUE(player.submit({std::nullopt, false}));
  audio.wait_for_played(1);
  ASSERT_TRUE(player.submit({std::nullopt, true}));
  ASSERT_TRUE(player.submit({std::nullopt, true}));

  player.shutdown();  // returns although the held sound would never end on its own
  EXPECT_EQ(audio.played.size(), 1u);
  EXPECT_THAT(audio.outcomes, ::testing::ElementsAre(PlayOutcome::Kind::Interrupted));
  EXPECT_EQ(audio.opens, 1);
  EXPECT_EQ(audio.releases, 1);

  EXPECT_FALSE(player.submit({std::nullopt, false}));
  player.wait_idle();  // does not hang once shut down
  player.shutdown();
  EXPECT_EQ(audio.releases, 1);
}

// Both ways an output can fail, each with two requests, so two lines also prove that the worker
// goes on after a failure. `submit` still returns true, as the failure happens later on the
// worker.
TEST(AlertSoundPlayerTest, FailuresAreLoggedOncePerRequestAndNeverReachTheCaller) {
  struct Case {
    std::optional<std::string> open_error;
    std::optional<std::string> queue_error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no device", std::nullopt, "Ses çıkış aygıtı açılamadı: no device"},
      {std::nullopt, "queue refused", "Ses kanalı oluşturulamadı: queue refused"},
  };
  for (const auto& c : cases) {
    CapturingSink sink;
    FakeAudio audio;
    audio.open_error = c.open_error;
    audio.queue_error = c.queue_error;
    AlertSoundPlayer player(std::make_unique<FakeBackend>(audio));
    ASSERT_TRUE(player.submit({std::nullopt, false}));
    ASSERT_TRUE(player.submit({std::nullopt, true}));
    player.wait_idle();
    EXPECT_TRUE(audio.played.empty());
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u) << c.line;
    for (const LoggedLine& line : lines) {
      EXPECT_EQ(line.level, Level::Warn);
      EXPECT_EQ(line.target, kTarget);
      EXPECT_EQ(line.message, c.line);
    }
  }
}

// The process-wide entry point: which path counts, and what plays.
TEST(PlayAlertSoundTest, PathChoiceAndFallbackToTheChime) {
  TempDir dir;
  const std::string wav = (dir / "own.wav").string();
  const std::string mp3 = (dir / "song.mp3").string();
  const std::string folder = (dir / "folder").string();
  vantorel::test::write_file(wav, fake_wav(7));
  // The explicit length of 10 keeps the NUL bytes, at which a plain C string would end. The file
  // exists but lacks the RIFF mark, so it gets as far as the output and is refused there.
  vantorel::test::write_file(mp3, std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + "frames");
  std::filesystem::create_directory(folder);

  struct Case {
    const char* name;
    std::optional<std::string> path;
    bool is_alert;
    std::vector<std::uint8_t> expected;
    // How often the output turned a file down. It is 1 only for the mp3, whose bytes reach the
    // output before the chime replaces them; a missing file or a folder is ruled out earlier and
    // gives 0.
    int refused;
  };
  const auto own = bytes_of(fake_wav(7));
  const std::vector<Case> cases = {
      {"none", std::nullopt, false, sound::chime_wav(false), 0},
      {"empty", "", true, sound::chime_wav(true), 0},
      {"blanks", " \t ", false, sound::chime_wav(false), 0},
      {"missing", (dir / "missing.wav").string(), true, sound::chime_wav(true), 0},
      {"blanks around an existing file", "  " + wav + " ", false, sound::chime_wav(false), 0},
      {"folder", folder, true, sound::chime_wav(true), 0},
      {"not a wav file", mp3, false, sound::chime_wav(false), 1},
      {"own wav, went live", wav, false, own, 0},
      {"own wav, alert", wav, true, own, 0},
  };
  for (const auto& c : cases) {
    CapturingSink sink;
    FakeAudio audio;
    // Installs a player over the fake as the process-wide one and keeps the former player. The
    // swap after the request puts that one back and hands over the fake's player, so the test can
    // wait for it to finish.
    auto previous = sound::replace_alert_sound_player(std::make_unique<AlertSoundPlayer>(std::make_unique<FakeBackend>(audio)));
    EXPECT_TRUE(sound::play_alert_sound(c.path, c.is_alert).has_value()) << c.name;
    auto player = sound::replace_alert_sound_player(std::move(previous));
    player->wait_idle();
    // Exactly one sound per request: a fallback replaces the custom file and is not played in
    // addition to it. A path with blanks around it is not trimmed, so it names no existing file
    // and the chime plays.
    ASSERT_EQ(audio.played.size(), 1u) << c.name;
    EXPECT_EQ(audio.played[0], c.expected) << c.name;
    EXPECT_EQ(audio.refused, c.refused) << c.name;
    EXPECT_TRUE(sink.lines().empty()) << c.name;
  }
}

// A sound asked for after the shutdown still reports success to its caller, yet nothing is played
// and no new player appears.
TEST(PlayAlertSoundTest, ShutdownStopsThePlayerAndLaterSoundsAreIgnored) {
  FakeAudio audio;
  audio.hold = true;
  auto previous = sound::replace_alert_sound_player(std::make_unique<AlertSoundPlayer>(std::make_unique<FakeBackend>(audio)));
  ASSERT_TRUE(sound::play_alert_sound(std::nullopt, true).has_value());
  audio.wait_for_played(1);

  sound::shutdown_alert_sounds();
  EXPECT_EQ(audio.releases, 1);
  EXPECT_THAT(audio.outcomes, ::testing::ElementsAre(PlayOutcome::Kind::Interrupted));

  EXPECT_TRUE(sound::play_alert_sound(std::nullopt, false).has_value());
  // Nothing was created behind the shut-down player's back.
  EXPECT_EQ(sound::replace_alert_sound_player(std::move(previous)), nullptr);
  EXPECT_EQ(audio.played.size(), 1u);
}

// ---- end to end through SDL's disk driver -------------------------------------------------

struct DiskCase {
  const char* name;
  std::optional<std::string> file_bytes;  // custom file, or none
  bool is_alert;
  std::vector<std::int16_t> expected;
};

// The raw samples SDL's disk driver wrote for one request on a 44100 Hz mono
// S16 device, and the log lines of that request.
std::vector<std::int16_t> play_through_disk_driver(const DiskCase& c, std::vector<LoggedLine>& lines) {
  TempDir dir;
  const std::string out = (dir / "device.raw").string();
  std::optional<std::string> path;
  if (c.file_bytes) {
    path = (dir / "own.wav").string();
    vantorel::test::write_file(*path, *c.file_bytes);
  }
  // The variables must be set before the device is opened on the worker. Being declared before the
  // player, they also outlast it.
  ScopedEnv driver("SDL_AUDIODRIVER", std::string("disk"));
  ScopedEnv file("SDL_DISKAUDIOFILE", out);
  ScopedEnv pace("SDL_DISKAUDIODELAY", std::string("1"));  // no need to write at the real rate
  CapturingSink sink;
  // This is the format of the chime and of `mono_wav`, so the samples should arrive unconverted
  // and can be compared one to one.
  AlertSoundPlayer player(sound::make_sdl_backend(sound::DeviceFormat{AUDIO_S16LSB, 44100, 1}));
  EXPECT_TRUE(player.submit({path, c.is_alert}));
  player.wait_idle();  // the device has been closed, its file written
  player.shutdown();
  lines = sink.lines();
  const std::string raw = vantorel::test::read_file(out);
  return samples_of(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

// Builds the 44-byte PCM header and the samples by hand, independent of the code under test. For
// 3000 samples the data size is 6000 and the RIFF size 6036, which counts the 36 header bytes
// after that field.
std::string mono_wav(const std::vector<std::int16_t>& samples) {
  std::string out("RIFF", 4);
  auto u32 = [&](std::uint32_t v) { for (int s = 0; s < 32; s += 8) out += static_cast<char>((v >> s) & 0xff); };
  auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xff); out += static_cast<char>(v >> 8); };
  u32(36 + 2 * samples.size());
  out += "WAVEfmt ";
  // Format chunk of 16 bytes: PCM, one channel, 44100 Hz, 88200 bytes per second (44100 * 2), 2
  // bytes per frame, 16 bits per sample.
  u32(16); u16(1); u16(1); u32(44100); u32(88200); u16(2); u16(16);
  out += "data";
  u32(2 * samples.size());
  for (auto s : samples) u16(static_cast<std::uint16_t>(s));
  return out;
}

TEST(SoundDiskDriverTest, DeviceReceivesTheSoundSampleForSample) {
  auto chime_samples = [](bool is_alert) {
    const auto wav = sound::chime_wav(is_alert);
    return samples_of(wav.data() + 44, wav.size() - 44);
  };
  std::vector<std::int16_t> own;
  // A varied pattern between -10000 and 10000, so that a lost, repeated or shifted sample shows.
  // For i = 7 it is 259 - 10000 + 1 = -9740.
  for (int i = 0; i < 3000; ++i) own.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000 + (i % 7 == 0)));
  // A first sample other than zero means the alignment below has no leading silence to allow for
  // in this case. The chimes begin with one zero sample.
  own[0] = 1234;

  const std::vector<DiskCase> cases = {
      {"went-live chime", std::nullopt, false, chime_samples(false)},
      {"alert chime", std::nullopt, true, chime_samples(true)},
      {"own wav", mono_wav(own), true, own},
      {"not a wav file falls back", std::string("ID3 not a riff file"), true, chime_samples(true)},
  };
  for (const auto& c : cases) {
    std::vector<LoggedLine> lines;
    const auto written = play_through_disk_driver(c, lines);
    EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0].message);

    // The device may have written whole buffers of silence before the sound
    // started; line the sound up by its first non-zero sample.
    std::size_t first_expected = 0;
    while (c.expected[first_expected] == 0) ++first_expected;
    std::size_t first_written = 0;
    while (first_written < written.size() && written[first_written] == 0) ++first_written;
    // Keeps the unsigned subtraction below from wrapping round.
    ASSERT_GE(first_written, first_expected) << c.name;
    const std::size_t start = first_written - first_expected;
    // Keeps the comparison inside the file, and also fails when the device wrote nothing but
    // silence, as `first_written` is then the file's whole length.
    ASSERT_GE(written.size(), start + c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      ASSERT_EQ(written[start + i], c.expected[i]) << c.name << ", sample " << i;
    }
    // Only silence may follow, so a sound played twice or a chime after the custom file would fail
    // here.
    for (std::size_t i = start + c.expected.size(); i < written.size(); ++i) {
      ASSERT_EQ(written[i], 0) << c.name << ": trailing sample " << i;
    }
  }
}

// A machine without an output device, or without SDL2 (loaded with the
// first sound), gets a Warn line per sound saying why, and silence.
TEST(SoundDiskDriverTest, NoOutputOrNoLibraryLogsOneWarnPerSoundAndPlaysNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> driver;   // SDL_AUDIODRIVER
    std::optional<std::string> library;  // the SDL2 file to load
    std::string starts;                  // how each line starts
    // Left empty where no particular name is expected, since every string contains the empty one.
    std::string names;                   // what each line names
  };
  const Case cases[] = {
      {"no audio driver", std::string("no_such_driver"), std::nullopt, "Ses çıkış aygıtı açılamadı: ", ""},
      {"no SDL2", std::nullopt, std::string("libSDL2-not-installed.so.0"),
       "Ses çıkış aygıtı açılamadı: dlopen failed: ", "libSDL2-not-installed.so.0"},
  };
  for (const Case& c : cases) {
    ScopedEnv driver("SDL_AUDIODRIVER", c.driver);
    CapturingSink sink;
    // The optional SDL2 file name is a parameter of the backend, so a missing library can be
    // tested on a machine that has one.
    AlertSoundPlayer player(c.library ? sound::make_sdl_backend(std::nullopt, *c.library) : sound::make_sdl_backend());
    EXPECT_TRUE(player.submit({std::nullopt, false}));
    EXPECT_TRUE(player.submit({std::nullopt, true}));
    player.wait_idle();
    player.shutdown();
    const auto lines = sink.lines();
    // Two requests, two lines: the second sound reports the failure again instead of staying
    // silent after the first.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, Level::Warn) << c.name;
      EXPECT_EQ(line.target, kTarget) << c.name;
      EXPECT_THAT(line.message, ::testing::StartsWith(c.starts)) << c.name;
      // The line must go on after the fixed prefix, that is, give a reason.
      EXPECT_GT(line.message.size(), c.starts.size()) << c.name;
      EXPECT_THAT(line.message, ::testing::HasSubstr(c.names)) << c.name;
    }
  }
}

}  // namespace

}  // namespace sound_test
