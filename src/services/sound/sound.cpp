/*
 * Plays alert sounds on a background thread. play_alert_sound checks the path and queues a request
 * with the process-wide player, which it creates when there is none. The player's worker opens an
 * SDL device for each request, tries the custom file and falls back to a chime computed in memory.
 * While a sound plays, the worker and SDL's audio callback share the converted bytes under one
 * mutex, and the callback wakes the worker after copying the last of them. On shutdown the worker
 * releases SDL on its own thread before it is joined.
 */
#include "services/sound/sound.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/logging/targets.hpp"
#include "services/sound/libsdl.hpp"

namespace vantorel::services::sound {

namespace {

using logging::kTargetSound;

// Low byte first, as WAV requires, whatever the host's byte order: 44100 is 0xAC44 and is written
// as 44 AC.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
}

// The array type admits only four characters plus the terminator, so a string literal of another
// length does not compile; the terminator is not written.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

// ---- the chime ---------------------------------------------------------------

ChimeTones chime_tones(bool is_alert) {
  if (is_alert) return {659.25, 1046.5, 300};
  return {587.33, 880.0, 260};
}

// 300 ms gives 13230 samples. The product is formed in 32 bits, so the result holds for durations
// up to 97391 ms.
std::uint32_t chime_sample_count(std::uint32_t duration_ms) { return (duration_ms * kChimeSampleRate) / 1000; }

// Dividing once by 2000 avoids rounding twice: 300 ms gives 6615 samples, 260 ms gives 5733.
std::uint32_t chime_first_half_count(std::uint32_t duration_ms) { return (duration_ms * kChimeSampleRate) / 2000; }

// Each half is a note of its own: k restarts at 0 at the boundary, so the second tone begins with
// a fresh phase and envelope. With n below total, length is never 0, since the chosen half then
// contains at least sample n.
std::int16_t chime_sample(double first_hz, double second_hz, std::uint32_t n, std::uint32_t total,
                          std::uint32_t first_half) {
  const bool in_first = n < first_half;
  const double tone = in_first ? first_hz : second_hz;
  const double k = in_first ? static_cast<double>(n) : static_cast<double>(n - first_half);
  const double length = in_first ? static_cast<double>(first_half) : static_cast<double>(total - first_half);

  // Decays from 1 to about 0.011 at the end of the note, so neither the change of tone nor the end
  // of the chime makes an audible step.
  double envelope = std::exp(-4.5 * k / length);
  // A linear fade-in over the first 200 samples, about 4.5 ms, softens the attack; at k = 100 the
  // envelope is halved.
  if (k < 200.0) envelope *= k / 200.0;
  const double t = k / static_cast<double>(kChimeSampleRate);
  // The factor 0.35 keeps peaks below about 11469, well inside the 16-bit range.
  double value = std::sin(2.0 * std::numbers::pi * tone * t) * 0.35 * envelope * 32767.0;
  value = std::clamp(value, -32768.0, 32767.0);
  return static_cast<std::int16_t>(value);  // truncation toward zero
}

std::vector<std::uint8_t> synthesize_chime(double first_hz, double second_hz, std::uint32_t duration_ms) {
  const std::uint32_t total = chime_sample_count(duration_ms);
  const std::uint32_t first_half = chime_first_half_count(duration_ms);
  const std::uint32_t data_size = total * 2;

  std::vector<std::uint8_t> out;
  out.reserve(kWavHeaderSize + data_size);
  put_tag(out, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 is 36. A 300 ms
  // chime has 26460 data bytes, so this field holds 26496 and the file is 26504 bytes long.
  put_u32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  // Length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, 1);  // mono
  put_u32(out, kChimeSampleRate);
  // Bytes per second, then bytes per frame and bits per sample; all three follow from one 16-bit
  // channel and must change together with it.
  put_u32(out, kChimeSampleRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_size);
  for (std::uint32_t n = 0; n < total; ++n) {
    // The cast keeps the two's complement bits, so -1 is written as FF FF.
    put_u16(out, static_cast<std::uint16_t>(chime_sample(first_hz, second_hz, n, total, first_half)));
  }
  return out;
}

std::vector<std::uint8_t> chime_wav(bool is_alert) {
  const ChimeTones tones = chime_tones(is_alert);
  return synthesize_chime(tones.first_hz, tones.second_hz, tones.duration_ms);
}

// ---- SDL output --------------------------------------------------------------------

namespace {

// Copies the text at once, because later SDL calls on this thread may overwrite it. The null check
// is needed because a std::string cannot be built from a null pointer.
std::string sdl_error_text(const SdlLib& sdl) {
  const char* text = sdl.get_error();
  return text != nullptr ? std::string(text) : std::string();
}

// One opened SDL device. Its callback feeds the converted sound and signals
// when the last byte has been handed to the device.
class SdlOutput final : public AudioOutput {
 public:
  explicit SdlOutput(const SdlLib& sdl) : sdl_(sdl) {}
  ~SdlOutput() override {
    // Closing waits for SDL's audio thread, which finishes writing the buffer it
    // is holding and lets the device drain.
    if (device_ != 0) sdl_.close_audio_device(device_);
  }
  SdlOutput(const SdlOutput&) = delete;
  SdlOutput& operator=(const SdlOutput&) = delete;

  // Fills `desired` with this object's callback.
  void prepare(SDL_AudioSpec& desired) {
    // SDL keeps this pointer for as long as the device is open, so the object must not move;
    // copying is deleted and open() creates it on the heap.
    desired.callback = &SdlOutput::feed;
    desired.userdata = this;
  }
  // SDL2 opens a device paused and does not run the callback until it is unpaused, so these fields
  // can be set without the lock.
  void adopt(SDL_AudioDeviceID device, const SDL_AudioSpec& obtained) {
    device_ = device;
    spec_ = obtained;
  }

  // Every NotWav return comes before the device is unpaused, so the same output can then be given
  // the chime.
  PlayOutcome play_wav(std::span<const std::uint8_t> wav, std::stop_token stop) override {
    SDL_AudioSpec source{};
    Uint8* samples = nullptr;
    Uint32 length = 0;
    // The reader takes its size as an int, so a larger image is refused before the cast could
    // change its value.
    if (wav.size() > static_cast<std::size_t>(INT32_MAX)) return {PlayOutcome::Kind::NotWav, {}};
    SDL_RWops* reader = sdl_.rw_from_const_mem(wav.data(), static_cast<int>(wav.size()));
    // The 1 makes SDL close the reader itself, also when decoding fails, so there is nothing to
    // free on this path.
    if (reader == nullptr || sdl_.load_wav_rw(reader, 1, &source, &samples, &length) == nullptr) {
      return {PlayOutcome::Kind::NotWav, {}};
    }
    // The result is a separate copy in either case, so the decoded samples can be freed before the
    // error check.
    auto converted = convert(source, samples, length);
    sdl_.free_wav(samples);
    if (!converted) return {PlayOutcome::Kind::QueueFailed, std::move(converted.error())};

    {
      std::lock_guard lock(mutex_);
      data_ = std::move(*converted);
      position_ = 0;
      // With no data the callback would never reach its completion branch, and the wait below
      // would last until a stop; an empty sound therefore counts as done at once.
      done_ = data_.empty();
    }
    // Called without mutex_ held: SDL takes its device lock here and also holds it while running
    // the callback, which locks mutex_. Holding both in the opposite order could deadlock.
    sdl_.pause_audio_device(device_, 0);
    std::unique_lock lock(mutex_);
    // Returns the value of done_, so a sound that finished just as the stop came still counts as
    // Played.
    const bool finished = finished_.wait(lock, stop, [this] { return done_; });
    return {finished ? PlayOutcome::Kind::Played : PlayOutcome::Kind::Interrupted, {}};
  }

 private:
  std::expected<std::vector<std::uint8_t>, std::string> convert(const SDL_AudioSpec& source, const Uint8* samples,
                                                                Uint32 length) const {
    // Compares with the format the device really got, not the one asked for.
    if (source.format == spec_.format && source.channels == spec_.channels && source.freq == spec_.freq) {
      return std::vector<std::uint8_t>(samples, samples + length);
    }
    SDL_AudioStream* stream = sdl_.new_audio_stream(source.format, source.channels, source.freq, spec_.format,
                                                    spec_.channels, spec_.freq);
    if (stream == nullptr) return std::unexpected(sdl_error_text(sdl_));
    std::vector<std::uint8_t> out;
    // The flush makes the stream give out samples it holds back for resampling; without it the end
    // of the sound would be missing from the available count.
    if (sdl_.audio_stream_put(stream, samples, static_cast<int>(length)) != 0 ||
        sdl_.audio_stream_flush(stream) != 0) {
      std::string error = sdl_error_text(sdl_);
      sdl_.free_audio_stream(stream);
      return std::unexpected(std::move(error));
    }
    out.resize(static_cast<std::size_t>(sdl_.audio_stream_available(stream)));
    const int got = sdl_.audio_stream_get(stream, out.data(), static_cast<int>(out.size()));
    sdl_.free_audio_stream(stream);
    if (got < 0) return std::unexpected(sdl_error_text(sdl_));
    // Trims to the bytes actually delivered. A 300 ms chime for a 48000 Hz 16-bit stereo device
    // comes to about 57600 bytes.
    out.resize(static_cast<std::size_t>(got));
    return out;
  }

  // Runs on SDL's audio thread and keeps the lock only for the copy. With 57600 bytes of data and
  // a 4096-byte buffer, 14 calls are filled completely; the 15th copies 256 bytes, sets done_ and
  // pads 3840.
  static void SDLCALL feed(void* userdata, Uint8* buffer, int length) {
    auto* self = static_cast<SdlOutput*>(userdata);
    const auto wanted = static_cast<std::size_t>(length);
    bool finished_now = false;
    std::size_t copied = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (self->position_ < self->data_.size()) {
        copied = std::min(wanted, self->data_.size() - self->position_);
        std::memcpy(buffer, self->data_.data() + self->position_, copied);
        self->position_ += copied;
        if (self->position_ == self->data_.size() && !self->done_) {
          self->done_ = true;
          finished_now = true;
        }
      }
    }
    // SDL2 expects the whole buffer to be written, so the rest gets the device's silence value,
    // which is not 0 for unsigned formats. Calls after the end deliver silence only.
    if (copied < wanted) std::memset(buffer + copied, self->spec_.silence, wanted - copied);
    // The worker may already have seen done_ and begun destroying this object, but the
    // destructor's close waits for this thread, so finished_ still exists here.
    if (finished_now) self->finished_.notify_all();
  }

  const SdlLib& sdl_;
  SDL_AudioDeviceID device_ = 0;
  SDL_AudioSpec spec_{};
  // Guards data_, position_ and done_, which the worker and the audio thread share.
  std::mutex mutex_;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any finished_;
  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
  bool done_ = true;
};

// Keeps the library and the audio subsystem ready between requests, while each open() creates a
// new device. It has no lock of its own and relies on being used from one thread at a time.
class SdlBackend final : public AudioBackend {
 public:
  SdlBackend(std::optional<DeviceFormat> forced, std::string library_file)
      : forced_(forced), library_file_(std::move(library_file)) {}
  ~SdlBackend() override { quit(); }
  SdlBackend(const SdlBackend&) = delete;
  SdlBackend& operator=(const SdlBackend&) = delete;

  std::expected<std::unique_ptr<AudioOutput>, std::string> open() override {
    // Only a successful load is remembered, so after a failure the next sound tries again.
    if (sdl_ == nullptr) {
      auto loaded = load_sdl(library_file_);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      sdl_ = *loaded;
    }
    const SdlLib& sdl = *sdl_;
    if (!initialised_) {
      // Set ahead of initialisation, so the name is in place before SDL connects to the audio
      // system.
      sdl.set_hint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Vantorel");
      if (sdl.init_sub_system(SDL_INIT_AUDIO) != 0) return std::unexpected(sdl_error_text(sdl));
      // Set only after success, so quit() never undoes an initialisation that did not happen.
      initialised_ = true;
    }

    SDL_AudioSpec desired{};
    // With no changes allowed, SDL converts internally where the hardware differs, and the
    // obtained format is the forced one.
    int allowed_changes = 0;
    if (forced_) {
      desired.format = forced_->sdl_format;
      desired.freq = forced_->frequency;
      desired.channels = forced_->channels;
    } else {
      SDL_AudioSpec device_default{};
      // A driver may be unable to report its default format; a failed call or a rate of 0 leads to
      // 48000 Hz 16-bit stereo.
      if (sdl.get_default_audio_info(nullptr, &device_default, 0) == 0 && device_default.freq > 0) {
        desired.format = device_default.format;
        desired.freq = device_default.freq;
        desired.channels = device_default.channels;
      } else {
        desired.format = AUDIO_S16SYS;
        desired.freq = 48000;
        desired.channels = 2;
      }
      allowed_changes = SDL_AUDIO_ALLOW_ANY_CHANGE;
    }

    // Created before the device because the spec must already carry its address. If no device
    // opens, it is destroyed with device_ still 0 and closes nothing.
    auto output = std::make_unique<SdlOutput>(sdl);
    output->prepare(desired);
    SDL_AudioSpec obtained{};
    SDL_AudioDeviceID device = sdl.open_audio_device(nullptr, 0, &desired, &obtained, allowed_changes);
    if (device == 0) {
      // The default device is there but does not open: the first other one that does.
      std::string default_error = sdl_error_text(sdl);
      // A negative count, which SDL returns when it cannot list devices, skips the loop. The error
      // of the default device was copied beforehand, as these calls can replace it, and is the one
      // returned.
      const int count = sdl.get_num_audio_devices(0);
      for (int i = 0; i < count && device == 0; ++i) {
        const char* name = sdl.get_audio_device_name(i, 0);
        if (name == nullptr) continue;
        device = sdl.open_audio_device(name, 0, &desired, &obtained, allowed_changes);
      }
      if (device == 0) return std::unexpected(std::move(default_error));
    }
    output->adopt(device, obtained);
    return output;
  }

  void release() override {
    // Nothing to let go of (and nothing to load) when no sound was tried.
    if (sdl_ == nullptr) return;
    quit();
    // SDL keeps its error text in thread-local memory that it frees only for
    // threads of its own; this is the worker's.
    sdl_->tls_cleanup();
  }

 private:
  // Clearing the flag makes a second call do nothing, so the destructor may follow release().
  void quit() {
    if (!initialised_) return;
    sdl_->quit_sub_system(SDL_INIT_AUDIO);
    initialised_ = false;
  }

  std::optional<DeviceFormat> forced_;
  std::string library_file_;
  const SdlLib* sdl_ = nullptr;
  bool initialised_ = false;
};

// The whole of a regular file, or nothing when it cannot be opened or is not a
// regular file (a folder, a pipe or a device would only stall the one worker).
std::optional<std::vector<std::uint8_t>> read_sound_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::vector<std::uint8_t>> result;
  // Asks the open descriptor, not the path, so the answer is about the very file that is read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::vector<std::uint8_t> bytes;
    // The size only saves reallocations; the loop reads to the end even if the file has grown or
    // shrunk since.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        // A read error drops what was read so far, and the caller plays the chime instead of a
        // partial file. An interrupted read simply goes round again.
        ok = false;
        break;
      }
    }
    if (ok) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

// Logs a failed queue; true when the request is over (played, cut short or failed).
bool finish_outcome(const PlayOutcome& outcome) {
  switch (outcome.kind) {
    case PlayOutcome::Kind::Played:
    case PlayOutcome::Kind::Interrupted:
      return true;
    case PlayOutcome::Kind::QueueFailed:
      core::log::warn(kTargetSound, "Ses kanalı oluşturulamadı: {}", outcome.error);
      return true;
    case PlayOutcome::Kind::NotWav:
      // The only outcome that lets the caller go on to the chime. After a failed queue the chime
      // is not tried.
      return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<AudioBackend> make_sdl_backend(std::optional<DeviceFormat> forced_format, std::string library_file) {
  return std::make_unique<SdlBackend>(forced_format, std::move(library_file));
}

// ---- one request ---------------------------------------------------------------------

void play_sound_blocking(AudioBackend& backend, const std::optional<std::string>& custom_path, bool is_alert,
                         std::stop_token stop) {
  // The device comes first: without one, no sound plays, custom or chime.
  auto output = backend.open();
  if (!output) {
    core::log::warn(kTargetSound, "Ses çıkış aygıtı açılamadı: {}", output.error());
    return;
  }
  if (custom_path) {
    if (auto bytes = read_sound_file(*custom_path)) {
      if (finish_outcome((*output)->play_wav(*bytes, stop))) return;
    }
  }
  // Skips computing a chime that would be cut short at once.
  if (stop.stop_requested()) return;
  const auto chime = chime_wav(is_alert);
  // A refused chime ends the request quietly.
  finish_outcome((*output)->play_wav(chime, stop));
}

// ---- the player -------------------------------------------------------------------------

AlertSoundPlayer::AlertSoundPlayer(std::unique_ptr<AudioBackend> backend, std::size_t queue_capacity)
    : backend_(std::move(backend)),
      capacity_(queue_capacity),
      worker_([this](std::stop_token stop) { run(stop); }) {}

AlertSoundPlayer::~AlertSoundPlayer() { shutdown(); }

bool AlertSoundPlayer::submit(SoundRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // Counts waiting requests only; the one being played has left the queue. With a capacity of 4,
    // up to five sounds can be outstanding.
    if (queue_.size() >= capacity_) {
      core::log::warn(kTargetSound, "Uyarı sesi atlandı: sırada zaten {} ses bekliyor", capacity_);
      return false;
    }
    queue_.push_back(std::move(request));
  }
  // The worker and wait_idle() wait on the same condition, so waking just one thread could pick
  // the wrong one.
  changed_.notify_all();
  return true;
}

void AlertSoundPlayer::wait_idle() {
  std::unique_lock lock(mutex_);
  // busy_ is set under the same lock that empties the queue, so a request just taken is never
  // mistaken for idle.
  changed_.wait(lock, [this] { return stopped_ || (queue_.empty() && !busy_); });
}

void AlertSoundPlayer::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // False once the worker has been joined, which makes a repeated call harmless.
  if (worker_.joinable()) {
    // The wait inside play_wav watches the stop token, not stopped_, so this is what cuts a
    // playing sound short.
    worker_.request_stop();
    // Joined without the lock, which the worker still needs in order to finish.
    worker_.join();
  }
}

void AlertSoundPlayer::run(std::stop_token stop) {
  for (;;) {
    SoundRequest request;
    {
      std::unique_lock lock(mutex_);
      // Reached after each request as well as at the start; this is where wait_idle() learns that
      // a sound is over.
      busy_ = false;
      changed_.notify_all();
      // The wait returns false when a stop is requested with nothing queued; the extra test of
      // stopped_ ends the loop after a shutdown.
      if (!changed_.wait(lock, stop, [this] { return stopped_ || !queue_.empty(); }) || stopped_) break;
      request = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // Runs without the lock, so submit() and shutdown() do not wait for the sound to end.
    play_sound_blocking(*backend_, request.path, request.is_alert, stop);
  }
  // Must run on this thread, because the backend also frees SDL's memory for the calling thread.
  backend_->release();
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    stopped_ = true;
    queue_.clear();
  }
  changed_.notify_all();
}

// ---- the process-wide player ----------------------------------------------------------------

namespace {

// Guards both variables below, so no new player can appear once shutdown has set the flag.
std::mutex g_player_mutex;
std::unique_ptr<AlertSoundPlayer> g_player;
bool g_shut_down = false;

// The chosen path: the untrimmed text when it is not blank and names an existing entry.
std::optional<std::string> choose_path(std::optional<std::string> custom_path) {
  if (!custom_path || core::unicode::trim(*custom_path).empty()) return std::nullopt;
  std::error_code error;
  // The error_code overload reports failure without throwing. A folder passes this test, but
  // read_sound_file refuses it later and the chime plays.
  const auto status = std::filesystem::status(*custom_path, error);
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  return custom_path;
}

}  // namespace

core::Result<void> play_alert_sound(std::optional<std::string> custom_path, bool is_alert) {
  // The path is checked before the lock is taken, so a slow file system does not hold up other
  // callers.
  SoundRequest request{choose_path(std::move(custom_path)), is_alert};
  std::lock_guard lock(g_player_mutex);
  if (g_shut_down) return {};
  try {
    if (!g_player) g_player = std::make_unique<AlertSoundPlayer>(make_sdl_backend());
  } catch (const std::exception&) {
    // No worker thread to be had: the sound is skipped, the caller still succeeds.
    return {};
  }
  // The result is ignored on purpose: a request dropped by a full queue still counts as success
  // for the caller.
  g_player->submit(std::move(request));
  return {};
}

void shutdown_alert_sounds() {
  std::unique_ptr<AlertSoundPlayer> player;
  {
    std::lock_guard lock(g_player_mutex);
    g_shut_down = true;
    // Taken out under the lock but stopped outside it, so callers of play_alert_sound return at
    // once instead of waiting for the worker to be joined.
    player = std::move(g_player);
  }
  if (player) player->shutdown();
}

std::unique_ptr<AlertSoundPlayer> replace_alert_sound_player(std::unique_ptr<AlertSoundPlayer> player) {
  std::lock_guard lock(g_player_mutex);
  g_shut_down = false;
  // The previous player is handed back still running; the caller owns it, and destroying it shuts
  // it down.
  std::swap(g_player, player);
  return player;
}

}  // namespace vantorel::services::sound
