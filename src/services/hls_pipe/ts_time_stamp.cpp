#include "services/hls_pipe/ts_time_stamp.hpp"

#include <algorithm>

namespace vantorel::services::hls_pipe {

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::uint8_t kSync = 0x47;

bool is_video(std::uint8_t stream_id) { return stream_id >= 0xE0 && stream_id <= 0xEF; }
bool has_stamps(std::uint8_t stream_id) { return is_video(stream_id) || (stream_id >= 0xC0 && stream_id <= 0xDF) || stream_id == 0xBD; }

}  // namespace

void FirstTimeStamp::feed(std::span<const std::uint8_t> bytes) {
  if (done_) return;
  const std::size_t take = std::min(bytes.size(), kLookPackets * kPacket - taken_);
  held_.insert(held_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  taken_ += take;
  scan(taken_ == kLookPackets * kPacket);
}

void FirstTimeStamp::finish() { scan(true); }

void FirstTimeStamp::scan(bool last) {
  if (done_) return;
  std::size_t at = 0;
  // A packet starts at a sync byte that the next packet's confirms (the
  // last one, once no more bytes come, needs none); anything else is
  // skipped byte by byte.
  while (!done_ && held_.size() - at >= kPacket) {
    const bool confirmed = held_.size() - at > kPacket ? held_[at + kPacket] == kSync : last;
    if (held_.size() - at == kPacket && !last) break;
    if (held_[at] != kSync || !confirmed) {
      ++at;
      continue;
    }
    read_packet(held_.data() + at);
    at += kPacket;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
  if (last) done_ = true;
  if (done_) held_ = {};
}

void FirstTimeStamp::read_packet(const std::uint8_t* packet) {
  const bool unit_start = (packet[1] & 0x40) != 0;
  const int control = (packet[3] >> 4) & 0x3;
  if (!unit_start || (control & 0x1) == 0) return;
  std::size_t at = 4;
  if ((control & 0x2) != 0) at += 1 + packet[4];
  // A PES header with its time stamp: start code, stream id, length, two
  // flag bytes, header length, then five bytes of PTS.
  if (at + 14 > kPacket) return;
  const std::uint8_t* pes = packet + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !has_stamps(pes[3])) return;
  if ((pes[6] & 0xC0) != 0x80 || (pes[7] & 0x80) == 0) return;
  const std::uint8_t* pts = pes + 9;
  const std::uint64_t value = (static_cast<std::uint64_t>((pts[0] >> 1) & 0x07) << 30) |
                              (static_cast<std::uint64_t>(pts[1]) << 22) |
                              (static_cast<std::uint64_t>(pts[2] >> 1) << 15) |
                              (static_cast<std::uint64_t>(pts[3]) << 7) | static_cast<std::uint64_t>(pts[4] >> 1);
  if (!any_) any_ = value;
  if (is_video(pes[3])) {
    video_ = value;
    done_ = true;
  }
}

std::optional<double> FirstTimeStamp::seconds() const {
  if (!done_) return std::nullopt;
  const auto ticks = video_ ? video_ : any_;
  if (!ticks) return std::nullopt;
  return static_cast<double>(*ticks) / 90000.0;
}

}  // namespace vantorel::services::hls_pipe
