#pragma once

// What an X client's request stream sends, counted as it passes: its bytes,
// and the bytes of the images its MIT-SHM PutImage requests name (those go
// through shared memory, not the socket). The stream is read by its framing:
// each request's 16-bit length in 4-byte units, or the 32-bit one after it
// when that is 0 (BIG-REQUESTS). PutImage is MIT-SHM's request 3 (the part
// put: width x height at the bytes a pixel of its depth takes),
// CreatePixmap (a pixmap on shared memory, whose later uses send nothing)
// its request 5, counted apart. Used by the counting relay of the display
// benches (x_counting_relay.hpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vantorel::bench {

struct XTraffic {
  std::uint64_t socket_bytes = 0;     // the request stream
  std::uint64_t shm_image_bytes = 0;  // named by MIT-SHM PutImage requests
  std::uint64_t shm_puts = 0;         // MIT-SHM PutImage requests
  std::uint64_t shm_pixmaps = 0;      // MIT-SHM CreatePixmap requests
  std::uint64_t bytes() const { return socket_bytes + shm_image_bytes; }
  XTraffic& operator+=(const XTraffic& other) {
    socket_bytes += other.socket_bytes;
    shm_image_bytes += other.shm_image_bytes;
    shm_puts += other.shm_puts;
    shm_pixmaps += other.shm_pixmaps;
    return *this;
  }
  XTraffic operator-(const XTraffic& other) const {
    return {socket_bytes - other.socket_bytes, shm_image_bytes - other.shm_image_bytes, shm_puts - other.shm_puts,
            shm_pixmaps - other.shm_pixmaps};
  }
};

// The traffic of the process tree named by set_own_pid and of everyone else.
struct XTrafficSplit {
  XTraffic own;
  XTraffic own_root;  // the own process alone (no descendants)
  XTraffic others;
  XTrafficSplit operator-(const XTrafficSplit& o) const { return {own - o.own, own_root - o.own_root, others - o.others}; }
};

// Reads the client's request stream as it passes and counts it.
class XRequestCounter {
 public:
  explicit XRequestCounter(int shm_major) : shm_major_(shm_major) {}
  void set_byte_order(bool most_significant_first) { msb_ = most_significant_first; }

  // Counts `size` bytes of the stream (after the connection set-up).
  void feed(const unsigned char* data, std::size_t size, XTraffic& out) {
    out.socket_bytes += size;
    std::size_t i = 0;
    while (i < size && !lost_) {
      if (skip_ > 0) {
        const std::size_t n = std::min<std::uint64_t>(skip_, size - i);
        skip_ -= n;
        i += n;
        continue;
      }
      head_[have_++] = data[i++];
      if (length_ == 0) {
        if (have_ == 4) {
          const std::uint32_t units = read16(2);
          if (units != 0) length_ = std::uint64_t{units} * 4;
        } else if (have_ == 8) {
          length_ = std::uint64_t{read32(4)} * 4;
          if (length_ < 8) lost_ = true;  // not a stream this reader understands: count bytes only
        }
        if (length_ == 0 || lost_) continue;
      }
      if (have_ < std::min<std::uint64_t>(length_, kHead)) continue;
      take_request(out);
      skip_ = length_ - have_;
      have_ = 0;
      length_ = 0;
    }
  }

 private:
  static constexpr std::size_t kHead = 40;  // a PutImage request of MIT-SHM, whole
  std::uint32_t read16(std::size_t at) const {
    return msb_ ? (head_[at] << 8) | head_[at + 1] : head_[at] | (head_[at + 1] << 8);
  }
  std::uint32_t read32(std::size_t at) const {
    return msb_ ? (read16(at) << 16) | read16(at + 2) : read16(at) | (read16(at + 2) << 16);
  }
  void take_request(XTraffic& out) {
    if (shm_major_ <= 0 || head_[0] != shm_major_) return;
    if (head_[1] == 5) ++out.shm_pixmaps;
    if (head_[1] != 3 || have_ < kHead || read16(2) == 0) return;
    // PutImage: srcWidth, srcHeight at 20 and 22, depth and format at 28 and 29.
    const std::uint64_t width = read16(20);
    const std::uint64_t height = read16(22);
    const unsigned depth = head_[28];
    const unsigned format = head_[29];  // 2: ZPixmap; 0 or 1: a plane at a time
    std::uint64_t bits = 0;
    if (format == 2) {
      bits = width * height * (depth > 16 ? 32 : depth > 8 ? 16 : depth > 1 ? 8 : 1);
    } else {
      bits = width * height * std::max(1u, depth);
    }
    out.shm_image_bytes += (bits + 7) / 8;
    ++out.shm_puts;
  }

  int shm_major_;
  bool msb_ = false;
  unsigned char head_[kHead] = {};
  std::size_t have_ = 0;
  std::uint64_t length_ = 0;  // of the request being read, in bytes; 0 while not known
  std::uint64_t skip_ = 0;    // bytes of it still to pass by
  bool lost_ = false;
};

}  // namespace vantorel::bench
