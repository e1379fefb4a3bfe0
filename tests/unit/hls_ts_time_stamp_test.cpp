// The first time stamp of an entry read from its MPEG-TS bytes as they pass:
// built packets with PES headers where the streams put them.

#include "services/hls_pipe/ts_time_stamp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hls_ts_time_stamp_test {

namespace {

namespace hls = vantorel::services::hls_pipe;

using Bytes = std::vector<std::uint8_t>;

struct Packet {
  std::uint16_t pid = 0x100;
  std::optional<std::uint8_t> stream_id;  // a PES header starts here
  std::uint64_t pts = 0;                   // 90 kHz ticks
  bool with_pts = true;
  std::size_t adaptation = 0;  // bytes of adaptation field before the payload
};

void put(Bytes& out, const Packet& p) {
  Bytes packet(188, 0xFF);
  packet[0] = 0x47;
  packet[1] = static_cast<std::uint8_t>((p.stream_id ? 0x40 : 0x00) | ((p.pid >> 8) & 0x1F));
  packet[2] = static_cast<std::uint8_t>(p.pid & 0xFF);
  packet[3] = static_cast<std::uint8_t>((p.adaptation ? 0x30 : 0x10));
  std::size_t at = 4;
  if (p.adaptation) {
    packet[4] = static_cast<std::uint8_t>(p.adaptation - 1);
    at += p.adaptation;
  }
  if (p.stream_id) {
    const std::uint64_t v = p.pts;
    const std::uint8_t header[] = {0, 0, 1, *p.stream_id, 0, 0, 0x80, static_cast<std::uint8_t>(p.with_pts ? 0x80 : 0x00), 5,
                                   static_cast<std::uint8_t>(0x21 | ((v >> 29) & 0x0E)),
                                   static_cast<std::uint8_t>(v >> 22),
                                   static_cast<std::uint8_t>(0x01 | ((v >> 14) & 0xFE)),
                                   static_cast<std::uint8_t>(v >> 7),
                                   static_cast<std::uint8_t>(0x01 | ((v << 1) & 0xFE))};
    std::copy(std::begin(header), std::end(header), packet.begin() + static_cast<std::ptrdiff_t>(at));
  }
  out.insert(out.end(), packet.begin(), packet.end());
}

Bytes entry(const std::vector<Packet>& packets, std::size_t lead = 0) {
  Bytes out(lead, 0x47);  // the odd bytes of a packet cut off before
  for (const auto& p : packets) put(out, p);
  return out;
}

constexpr std::uint8_t kVideo = 0xE0;
constexpr std::uint8_t kAudio = 0xC0;

Packet pes(std::uint16_t pid, std::uint8_t stream_id, std::uint64_t pts, bool with_pts = true,
           std::size_t adaptation = 0) {
  Packet p;
  p.pid = pid;
  p.stream_id = stream_id;
  p.pts = pts;
  p.with_pts = with_pts;
  p.adaptation = adaptation;
  return p;
}
Packet video(std::uint64_t pts) { return pes(0x100, kVideo, pts); }
Packet audio(std::uint64_t pts) { return pes(0x101, kAudio, pts); }
const Packet kTables = [] {  // a table packet: no PES
  Packet p;
  p.pid = 0;
  return p;
}();

struct Case {
  const char* name;
  Bytes bytes;
  std::size_t piece;  // fed in pieces of this size
  std::optional<double> secs;
};

class FirstTimeStampCases : public testing::TestWithParam<Case> {};

TEST_P(FirstTimeStampCases, ReadsTheEntrysFirstTimeStamp) {
  const Case& c = GetParam();
  hls::FirstTimeStamp stamp;
  for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) {
    stamp.feed(std::span<const std::uint8_t>(c.bytes).subspan(at, std::min(c.piece, c.bytes.size() - at)));
  }
  stamp.finish();
  ASSERT_EQ(stamp.seconds().has_value(), c.secs.has_value());
  if (c.secs) {
    EXPECT_NEAR(*stamp.seconds(), *c.secs, 1e-6);
  }
}

std::vector<Packet> many_tables(std::size_t n) { return std::vector<Packet>(n, kTables); }

std::vector<Packet> with(std::vector<Packet> head, std::vector<Packet> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstTimeStampCases,
    testing::Values(
        Case{"video_first", entry({kTables, video(129600)}), 188, 1.44},
        // Audio often leads a segment; the picture's time stamp is the one shown.
        Case{"audio_then_video", entry({kTables, audio(127800), video(129600)}), 188, 1.44},
        Case{"audio_only", entry({kTables, audio(127800)}), 188, 1.42},
        Case{"after_an_adaptation_field", entry({pes(0x100, kVideo, 900000, true, 8)}), 188, 10.0},
        // The 33rd bit and a value near the wrap.
        Case{"near_the_wrap", entry({video(8589934592ULL - 90000)}), 188, 8589934592.0 / 90000.0 - 1.0},
        // Pieces that cut packets anywhere, after odd bytes of another packet.
        Case{"odd_pieces_after_a_cut_packet", entry({kTables, audio(90000), video(180000)}, 61),
             7, 2.0},
        Case{"a_header_without_time_stamp", entry({pes(0x100, kVideo, 0, false), video(270000)}), 188, 3.0},
        Case{"no_stream", entry(many_tables(20)), 188, std::nullopt},
        // Only the first packets are looked at.
        Case{"video_past_the_look", entry(with(many_tables(hls::FirstTimeStamp::kLookPackets), {video(90000)})),
             4096, std::nullopt},
        Case{"audio_in_the_look_video_past_it",
             entry(with(with({audio(90000)}, many_tables(hls::FirstTimeStamp::kLookPackets)),
                        {video(180000)})),
             4096, 1.0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

}  // namespace hls_ts_time_stamp_test
