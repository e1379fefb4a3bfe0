// The display benches' count of what a client sends the X server: it must
// follow the request framing (a request's bytes that look like a header are
// not one), BIG-REQUESTS' long form, both byte orders and any split of the
// stream, and put the image of every MIT-SHM PutImage into the figure.

#include "../../bench/x_request_counter.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace x_request_counter_test {

namespace {

using vantorel::bench::XRequestCounter;
using vantorel::bench::XTraffic;

constexpr int kShm = 130;  // MIT-SHM's major opcode on the test's server

class Stream {
 public:
  explicit Stream(bool msb) : msb_(msb) {}
  Stream& u8(unsigned v) {
    bytes.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Stream& u16(unsigned v) { return msb_ ? u8(v >> 8).u8(v & 0xff) : u8(v & 0xff).u8(v >> 8); }
  Stream& u32(std::uint32_t v) { return msb_ ? u16(v >> 16).u16(v & 0xffff) : u16(v & 0xffff).u16(v >> 16); }
  Stream& zeros(std::size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  // A core request of `units` 4-byte units (its header included).
  Stream& plain(unsigned units) { return u8(1).u8(0).u16(units).zeros(units * 4 - 4); }
  // A BIG-REQUESTS request of `units` units whose body starts like a PutImage.
  Stream& big(std::uint32_t units) {
    u8(72).u8(0).u16(0).u32(units);
    u8(kShm).u8(3).u16(10);
    return zeros(units * 4 - 12);
  }
  // MIT-SHM PutImage of a w x h part at `depth` in `format`.
  Stream& put(unsigned w, unsigned h, unsigned depth, unsigned format = 2) {
    u8(kShm).u8(3).u16(10).u32(7).u32(8);
    u16(w + 16).u16(h).u16(0).u16(0).u16(w).u16(h).u16(0).u16(0);
    return u8(depth).u8(format).u8(0).u8(0).u32(9).u32(0);
  }
  Stream& create_pixmap() { return u8(kShm).u8(5).u16(7).zeros(24); }
  std::vector<unsigned char> bytes;

 private:
  bool msb_;
};

XTraffic count(const Stream& stream, bool msb, std::size_t chunk) {
  XRequestCounter counter(kShm);
  counter.set_byte_order(msb);
  XTraffic traffic;
  for (std::size_t at = 0; at < stream.bytes.size(); at += chunk) {
    counter.feed(stream.bytes.data() + at, std::min(chunk, stream.bytes.size() - at), traffic);
  }
  return traffic;
}

TEST(XRequestCounter, CountsTheSocketBytesAndEachSharedImageOnceWhateverTheSplitAndByteOrder) {
  for (bool msb : {false, true}) {
    Stream s(msb);
    s.plain(3).put(1280, 720, 24).big(25000).plain(1).put(640, 360, 32).create_pixmap().put(100, 10, 16).put(64, 8, 1, 0);
    const std::uint64_t images = 1280 * 720 * 4 + 640 * 360 * 4 + 100 * 10 * 2 + 64 * 8 / 8;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{40}, std::size_t{4096}, s.bytes.size()}) {
      const XTraffic t = count(s, msb, chunk);
      SCOPED_TRACE((msb ? std::string("MSB first, ") : std::string("LSB first, ")) + "chunks of " +
                   std::to_string(chunk));
      EXPECT_EQ(t.socket_bytes, s.bytes.size());
      EXPECT_EQ(t.shm_puts, 4u);
      EXPECT_EQ(t.shm_image_bytes, images);
      EXPECT_EQ(t.shm_pixmaps, 1u);
      EXPECT_EQ(t.bytes(), s.bytes.size() + images);
    }
  }
}

}  // namespace

}  // namespace x_request_counter_test
