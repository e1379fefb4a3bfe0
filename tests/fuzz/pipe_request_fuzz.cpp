// Feeds arbitrary bytes to the loopback server's request judgement, as if they
// were everything a player had sent so far: the verdict must agree with the
// framing rules (short input, missing blank line, head size limit), and a
// request that is served must name the stream path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "services/hls_pipe/player_request.hpp"

namespace hls = vantorel::services::hls_pipe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kPath = "/live/0000000100a1b2c3.ts";
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto verdict = hls::judge_player_request(bytes, kPath);

  const bool framed = size >= 4 && text.find("\r\n\r\n") != std::string_view::npos;
  if (!framed) {
    const auto want = size > hls::kMaxRequestHead ? hls::RequestVerdict::TooLong : hls::RequestVerdict::NeedMore;
    if (size >= 4 && verdict != want) std::abort();
    if (size < 4 && verdict != hls::RequestVerdict::NeedMore) std::abort();
    return 0;
  }
  if (verdict == hls::RequestVerdict::NeedMore || verdict == hls::RequestVerdict::TooLong) std::abort();
  if (verdict != hls::RequestVerdict::NotFound && text.find(kPath) == std::string_view::npos) std::abort();
  // Bytes after the blank line never change the verdict.
  const std::size_t end = text.find("\r\n\r\n") + 4;
  if (hls::judge_player_request(bytes.first(end), kPath) != verdict) std::abort();
  return 0;
}
