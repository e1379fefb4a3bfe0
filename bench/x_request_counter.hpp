#pragma once

// What an X client's request stream sends, counted as it passes: its bytes,
// and the bytes that reach the server through shared memory instead of the
// socket. The stream is read by its framing: each request's 16-bit length in
// 4-byte units, or the 32-bit one after it when that is 0 (BIG-REQUESTS).
// Shared memory carries pictures two ways:
// - MIT-SHM PutImage (its request 3): the part put, width x height at the
//   bytes a pixel of its depth takes;
// - a pixmap on shared memory (MIT-SHM CreatePixmap, its request 5; cairo
//   uploads images so): the client writes into the memory and has the server
//   copy from the pixmap, so what is counted is what each copy reads, width x
//   height at its pixel size, for a core CopyArea from such a pixmap and for a
//   RENDER Composite whose source or mask is a picture made on one (RENDER
//   CreatePicture). The pixmaps and pictures are followed by their ids until
//   FreePixmap and FreePicture; ids are the connection's own, so a counter
//   follows one connection.
// Used by the counting relay of the display benches (x_counting_relay.hpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vantorel::bench {

struct XTraffic {
  std::uint64_t socket_bytes = 0;     // the request stream
  std::uint64_t shm_image_bytes = 0;  // named by MIT-SHM PutImage requests
  std::uint64_t shm_puts = 0;         // MIT-SHM PutImage requests
  std::uint64_t shm_pixmaps = 0;      // MIT-SHM CreatePixmap requests
  std::uint64_t shm_pixmap_bytes = 0;  // read by copies from shared-memory pixmaps
  std::uint64_t shm_copies = 0;        // such copies
  std::uint64_t bytes() const { return socket_bytes + shm_image_bytes + shm_pixmap_bytes; }
  XTraffic& operator+=(const XTraffic& other) {
    socket_bytes += other.socket_bytes;
    shm_image_bytes += other.shm_image_bytes;
    shm_puts += other.shm_puts;
    shm_pixmaps += other.shm_pixmaps;
    shm_pixmap_bytes += other.shm_pixmap_bytes;
    shm_copies += other.shm_copies;
    return *this;
  }
  XTraffic operator-(const XTraffic& other) const {
    return {socket_bytes - other.socket_bytes,        shm_image_bytes - other.shm_image_bytes,
            shm_puts - other.shm_puts,                shm_pixmaps - other.shm_pixmaps,
            shm_pixmap_bytes - other.shm_pixmap_bytes, shm_copies - other.shm_copies};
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
  // The major opcodes of MIT-SHM and RENDER on the server (0: it has none).
  explicit XRequestCounter(int shm_major, int render_major = 0) : shm_major_(shm_major), render_major_(render_major) {}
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
  // The bits a pixel of `depth` takes in a ZPixmap image or a pixmap.
  static std::uint64_t pixel_bits(unsigned depth) { return depth > 16 ? 32 : depth > 8 ? 16 : depth > 1 ? 8 : 1; }
  static std::uint64_t image_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits) {
    return (width * height * bits + 7) / 8;
  }
  void take_request(XTraffic& out) {
    if (read16(2) == 0) return;  // a BIG-REQUESTS form: none of the requests read here is ever that long
    const unsigned major = head_[0];
    const unsigned minor = head_[1];
    if (major == kCopyArea && have_ >= 28) {
      // src-drawable at 4, width and height at 24 and 26.
      if (const auto it = shm_pixmaps_.find(read32(4)); it != shm_pixmaps_.end()) {
        out.shm_pixmap_bytes += image_bytes(read16(24), read16(26), it->second);
        ++out.shm_copies;
      }
    } else if (major == kFreePixmap && have_ >= 8) {
      shm_pixmaps_.erase(read32(4));
    } else if (render_major_ > 0 && major == static_cast<unsigned>(render_major_)) {
      take_render(minor, out);
    } else if (shm_major_ > 0 && major == static_cast<unsigned>(shm_major_)) {
      take_shm(minor, out);
    }
  }
  void take_shm(unsigned minor, XTraffic& out) {
    if (minor == 5 && have_ >= 20) {
      // CreatePixmap: the pixmap's id at 4, its depth at 16.
      ++out.shm_pixmaps;
      shm_pixmaps_[read32(4)] = pixel_bits(head_[16]);
      return;
    }
    if (minor != 3 || have_ < kHead) return;
    // PutImage: srcWidth, srcHeight at 20 and 22, depth and format at 28 and 29.
    const std::uint64_t width = read16(20);
    const std::uint64_t height = read16(22);
    const unsigned depth = head_[28];
    const unsigned format = head_[29];  // 2: ZPixmap; 0 or 1: a plane at a time
    out.shm_image_bytes += image_bytes(width, height, format == 2 ? pixel_bits(depth) : std::max(1u, depth));
    ++out.shm_puts;
  }
  void take_render(unsigned minor, XTraffic& out) {
    if (minor == kCreatePicture && have_ >= 12) {
      // The picture's id at 4, its drawable at 8.
      if (const auto it = shm_pixmaps_.find(read32(8)); it != shm_pixmaps_.end()) shm_pictures_[read32(4)] = it->second;
    } else if (minor == kFreePicture && have_ >= 8) {
      shm_pictures_.erase(read32(4));
    } else if (minor == kComposite && have_ >= 36) {
      // The source at 8, the mask at 12, width and height at 32 and 34.
      for (std::size_t at : {std::size_t{8}, std::size_t{12}}) {
        if (const auto it = shm_pictures_.find(read32(at)); it != shm_pictures_.end()) {
          out.shm_pixmap_bytes += image_bytes(read16(32), read16(34), it->second);
          ++out.shm_copies;
        }
      }
    }
  }

  static constexpr unsigned kFreePixmap = 54;
  static constexpr unsigned kCopyArea = 62;
  static constexpr unsigned kCreatePicture = 4;  // RENDER's requests
  static constexpr unsigned kFreePicture = 7;
  static constexpr unsigned kComposite = 8;

  int shm_major_;
  int render_major_;
  bool msb_ = false;
  // The shared-memory pixmaps and the pictures made on them, by id: the bits a pixel takes.
  std::unordered_map<std::uint32_t, std::uint64_t> shm_pixmaps_;
  std::unordered_map<std::uint32_t, std::uint64_t> shm_pictures_;
  unsigned char head_[kHead] = {};
  std::size_t have_ = 0;
  std::uint64_t length_ = 0;  // of the request being read, in bytes; 0 while not known
  std::uint64_t skip_ = 0;    // bytes of it still to pass by
  bool lost_ = false;
};

}  // namespace vantorel::bench
