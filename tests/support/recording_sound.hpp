/*
 * Routes sounds into a PlayedSounds that the test owns: the backend opens outputs, and each output
 * appends what it is given to that one shared list.
 */
#pragma once

// An alert-sound backend for tests: every sound the player hands to the
// output is recorded instead of played.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "services/sound/sound.hpp"

namespace vantorel::test {

namespace sound = vantorel::services::sound;

// Must outlive the backend and its outputs, which hold plain references to it. Lock `mutex` before
// reading `played` while a sound may still arrive.
struct PlayedSounds {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> played;
};

class RecordingOutput final : public sound::AudioOutput {
 public:
  explicit RecordingOutput(PlayedSounds& sounds) : sounds_(sounds) {}
  sound::PlayOutcome play_wav(std::span<const std::uint8_t> wav, std::stop_token) override {
    std::lock_guard lock(sounds_.mutex);
    // Copies the bytes, since the span only borrows the caller's buffer. The stop token is
    // ignored, so a sound already asked to stop is recorded too.
    sounds_.played.emplace_back(wav.begin(), wav.end());
    return {};
  }

 private:
  PlayedSounds& sounds_;
};

class RecordingBackend final : public sound::AudioBackend {
 public:
  explicit RecordingBackend(PlayedSounds& sounds) : sounds_(sounds) {}
  std::expected<std::unique_ptr<sound::AudioOutput>, std::string> open() override {
    return std::make_unique<RecordingOutput>(sounds_);
  }
  void release() override {}

 private:
  PlayedSounds& sounds_;
};

}  // namespace vantorel::test
