#pragma once

// Alert sounds: the user's own WAV file or a two-tone chime synthesized in
// memory as a WAV file. Every sound goes through one process-wide player: one
// worker thread fed by a small bounded queue, so callers never wait and a burst
// of alerts cannot pile up threads. The audio output is SDL2, loaded with the
// first sound (libsdl.hpp); a machine without SDL2 or without an output device
// gets a Warn line per sound and silence.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace vantorel::services::sound {

// ---- the chime ---------------------------------------------------------------

inline constexpr std::uint32_t kChimeSampleRate = 44100;
inline constexpr std::size_t kWavHeaderSize = 44;

struct ChimeTones {
  double first_hz;
  double second_hz;
  std::uint32_t duration_ms;
};

// The lower, shorter chime for a channel that went live (false), the higher,
// longer one for category-change and keyword alerts (true).
ChimeTones chime_tones(bool is_alert);

// Samples in all (N) and in the first half (H) of a chime of `duration_ms`.
std::uint32_t chime_sample_count(std::uint32_t duration_ms);
std::uint32_t chime_first_half_count(std::uint32_t duration_ms);

// One chime sample: sample `n` of a chime with the given tones and sample counts.
std::int16_t chime_sample(double first_hz, double second_hz, std::uint32_t n, std::uint32_t total,
                          std::uint32_t first_half);

// A complete RIFF/WAVE file (44-byte header, then N signed 16-bit mono samples
// at 44100 Hz, little-endian) of 44 + 2N bytes.
std::vector<std::uint8_t> synthesize_chime(double first_hz, double second_hz, std::uint32_t duration_ms);

// synthesize_chime with the tones of chime_tones(is_alert).
std::vector<std::uint8_t> chime_wav(bool is_alert);

// ---- the audio output ----------------------------------------------------------

// What became of one WAV image given to an open output.
struct PlayOutcome {
  enum class Kind {
    Played,       // played to its end
    Interrupted,  // the player is stopping; cut short
    NotWav,       // the decoder does not accept the bytes
    QueueFailed,  // the data could not be queued for the device; `error` says why
  };
  Kind kind = Kind::Played;
  std::string error;
};

// An output device opened for one sound.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Decodes `wav`, converts it to the device's format and plays it to its end.
  // Returns early with Interrupted once `stop` is requested.
  virtual PlayOutcome play_wav(std::span<const std::uint8_t> wav, std::stop_token stop) = 0;
};

// Opens outputs. All calls come from the player's worker thread.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Opens the default output device (or the first other one that opens). On
  // failure, the audio system's error text.
  virtual std::expected<std::unique_ptr<AudioOutput>, std::string> open() = 0;
  // Called once when the worker ends: let go of the audio system.
  virtual void release() = 0;
};

// Sample format of an SDL output device: SDL_AudioFormat value, rate, channels.
struct DeviceFormat {
  std::uint16_t sdl_format;
  int frequency;
  std::uint8_t channels;
};

// The SDL2 library the alert sounds load.
inline constexpr const char* kSdlLibraryFile = "libSDL2-2.0.so.0";

// SDL2 output. The library (`library_file`) is loaded and the audio subsystem
// initialised on the first open; the subsystem is quit in release(). Without
// `forced_format` the device is opened in its own default format; with it the
// device is opened in exactly that format (tests).
std::unique_ptr<AudioBackend> make_sdl_backend(std::optional<DeviceFormat> forced_format = std::nullopt,
                                               std::string library_file = kSdlLibraryFile);

// ---- playing one request --------------------------------------------------------

// The body of one request on the worker: open the output (Warn "Ses çıkış aygıtı
// açılamadı: {}" and end on failure), play the custom file when it can be read
// and decoded, otherwise the chime for `is_alert`. Failures go to the log only.
void play_sound_blocking(AudioBackend& backend, const std::optional<std::string>& custom_path, bool is_alert,
                         std::stop_token stop = {});

// ---- the player -----------------------------------------------------------------

struct SoundRequest {
  std::optional<std::string> path;  // untrimmed, already known to exist; none = chime
  bool is_alert = false;
};

class AlertSoundPlayer {
 public:
  static constexpr std::size_t kDefaultQueueCapacity = 4;

  explicit AlertSoundPlayer(std::unique_ptr<AudioBackend> backend,
                            std::size_t queue_capacity = kDefaultQueueCapacity);
  // Shuts down.
  ~AlertSoundPlayer();
  AlertSoundPlayer(const AlertSoundPlayer&) = delete;
  AlertSoundPlayer& operator=(const AlertSoundPlayer&) = delete;

  // Queues a request without waiting. False when the queue is full (the request
  // is dropped, with a Warn line) or the player has been shut down.
  bool submit(SoundRequest request);

  // Blocks until every accepted request has been played or given up, or the
  // player has been shut down.
  void wait_idle();

  // Cuts the current sound short, abandons the queued ones, ends the worker and
  // lets the backend release the audio system. Idempotent; later submits are refused.
  void shutdown();

 private:
  void run(std::stop_token stop);

  std::unique_ptr<AudioBackend> backend_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<SoundRequest> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::jthread worker_;
};

// ---- the process-wide player -------------------------------------------------------

// Plays the alert sound without waiting: `custom_path` counts when it is not
// blank and names an existing file-system entry; otherwise, or when it cannot
// be played, the chime for `is_alert`. Always succeeds; after
// shutdown_alert_sounds() nothing plays any more.
core::Result<void> play_alert_sound(std::optional<std::string> custom_path, bool is_alert);

// Called on the way out, before libraries are torn down: stops the process-wide
// player and closes the audio device and subsystem. Later sounds are ignored.
void shutdown_alert_sounds();

// Test hook: installs `player` as the process-wide player (nullptr: none, to be
// created with SDL on the next sound) and clears the shut-down state. Returns
// the previous one.
std::unique_ptr<AlertSoundPlayer> replace_alert_sound_player(std::unique_ptr<AlertSoundPlayer> player);

}  // namespace vantorel::services::sound
