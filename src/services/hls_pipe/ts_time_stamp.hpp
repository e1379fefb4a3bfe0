#pragma once

// The first presentation time stamp of an MPEG-TS entry, read from its bytes
// as they pass to the player: where the entry starts on the stream's own
// time line, which the player's position follows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantorel::services::hls_pipe {

// One MPEG-TS time stamp period: 2^33 ticks of the 90 kHz clock, in seconds.
inline constexpr double kTsTimeStampPeriodSecs = 8589934592.0 / 90000.0;

class FirstTimeStamp {
 public:
  // Takes the entry's next bytes (pieces of any size, in order; how they
  // are cut changes nothing). Reads at most the entry's first kLookPackets
  // packets' bytes: the first video PES header's time stamp there, or else
  // the first of any stream's.
  void feed(std::span<const std::uint8_t> bytes);
  // The look is over: a video time stamp was found, the bytes to look at
  // are used up, or finish() was called at the entry's end.
  bool done() const { return done_; }
  void finish();
  // The time stamp in seconds (0 to kTsTimeStampPeriodSecs), once done.
  std::optional<double> seconds() const;

  static constexpr std::size_t kLookPackets = 512;

 private:
  // Reads the whole packets held; `last`: no more bytes come, so the last
  // packet needs no next one to confirm its start.
  void scan(bool last);
  void read_packet(const std::uint8_t* packet);

  std::vector<std::uint8_t> held_;
  std::size_t taken_ = 0;
  std::optional<std::uint64_t> video_;
  std::optional<std::uint64_t> any_;
  bool done_ = false;
};

}  // namespace vantorel::services::hls_pipe
