// Feeds arbitrary bytes to the reader of an entry's first time stamp: the
// first byte sets the size of the pieces the rest arrives in, and the time
// stamp read must not depend on how the bytes were cut, nor lie outside the
// 33-bit clock's period.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "services/hls_pipe/ts_time_stamp.hpp"

namespace hls = vantorel::services::hls_pipe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  hls::FirstTimeStamp whole;
  whole.feed(bytes);
  whole.finish();
  hls::FirstTimeStamp cut;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    cut.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
  }
  cut.finish();

  const auto a = whole.seconds();
  const auto b = cut.seconds();
  if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
  if (a && (*a < 0.0 || *a >= hls::kTsTimeStampPeriodSecs)) std::abort();
  return 0;
}
