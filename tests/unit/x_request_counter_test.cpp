// The display benches' count of what a client sends the X server: it must
// follow the request framing (a request's bytes that look like a header are
// not one), BIG-REQUESTS' long form, both byte orders and any split of the
// stream, and put the image of every MIT-SHM PutImage into the figure, and
// what every copy reads out of a shared-memory pixmap while it exists.

#include "../../bench/x_request_counter.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace x_request_counter_test {

namespace {

using vantorel::bench::XRequestCounter;
using vantorel::bench::XTraffic;

constexpr int kShm = 130;     // MIT-SHM's major opcode on the test's server
constexpr int kRender = 139;  // RENDER's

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
  // MIT-SHM CreatePixmap of `id`, 1280x720 at `depth`.
  Stream& create_pixmap(std::uint32_t id = 0, unsigned depth = 0) {
    return u8(kShm).u8(5).u16(7).u32(id).u32(1).u16(1280).u16(720).u8(depth).zeros(3).u32(2).u32(0);
  }
  Stream& free_pixmap(std::uint32_t id) { return u8(54).u8(0).u16(2).u32(id); }
  // Core CopyArea of w x h from `from`.
  Stream& copy(std::uint32_t from, unsigned w, unsigned h) {
    return u8(62).u8(0).u16(7).u32(from).u32(1).u32(3).u16(0).u16(0).u16(0).u16(0).u16(w).u16(h);
  }
  Stream& create_picture(std::uint32_t id, std::uint32_t drawable) {
    return u8(kRender).u8(4).u16(5).u32(id).u32(drawable).u32(44).u32(0);
  }
  Stream& free_picture(std::uint32_t id) { return u8(kRender).u8(7).u16(2).u32(id); }
  // RENDER Composite of w x h, `source` through `mask` (0: none).
  Stream& composite(std::uint32_t source, std::uint32_t mask, unsigned w, unsigned h) {
    u8(kRender).u8(8).u16(9).u8(3).zeros(3).u32(source).u32(mask).u32(1);
    return zeros(12).u16(w).u16(h);
  }
  std::vector<unsigned char> bytes;

 private:
  bool msb_;
};

XTraffic count(const Stream& stream, bool msb, std::size_t chunk) {
  XRequestCounter counter(kShm, kRender);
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

TEST(XRequestCounter, CountsWhatCopiesReadFromSharedMemoryPixmapsWhileTheyExist) {
  constexpr std::uint32_t kShared = 0x400001;
  constexpr std::uint32_t kSharedMask = 0x400002;
  constexpr std::uint32_t kPlain = 0x400003;  // a pixmap of the server's own memory
  for (bool msb : {false, true}) {
    Stream s(msb);
    s.create_pixmap(kShared, 32).create_pixmap(kSharedMask, 8);
    s.copy(kShared, 320, 720).copy(kPlain, 1280, 720);
    s.create_picture(0x400010, kShared).create_picture(0x400011, kPlain).create_picture(0x400012, kSharedMask);
    s.composite(0x400010, 0, 64, 720).composite(0x400011, 0, 1280, 720).composite(0x400011, 0x400012, 10, 10);
    s.free_picture(0x400010).composite(0x400010, 0, 64, 720);
    s.free_pixmap(kShared).copy(kShared, 320, 720).put(16, 16, 24);
    const std::uint64_t copied = 320 * 720 * 4 + 64 * 720 * 4 + 10 * 10;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      const XTraffic t = count(s, msb, chunk);
      SCOPED_TRACE((msb ? std::string("MSB first, ") : std::string("LSB first, ")) + "chunks of " +
                   std::to_string(chunk));
      EXPECT_EQ(t.shm_pixmaps, 2u);
      EXPECT_EQ(t.shm_copies, 3u);
      EXPECT_EQ(t.shm_pixmap_bytes, copied);
      EXPECT_EQ(t.bytes(), s.bytes.size() + copied + 16 * 16 * 4);
    }
  }
}

}  // namespace

}  // namespace x_request_counter_test
