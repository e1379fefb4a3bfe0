/*
 * Maps entry kinds and pipe modes to fixed names; the returned views point at string literals, so
 * they stay valid for the whole run.
 */
#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

std::string_view segment_kind_name(std::uint8_t kind) {
  switch (kind) {
    case kSegmentKindFull:
      return "regular";
    case kSegmentKindPart:
      return "part";
    case kSegmentKindPrefetch:
      return "prefetch";
    // A kind is a plain byte, so values above 2 end here.
    default:
      return "unknown";
  }
}

std::string_view pipe_mode_name(PipeMode mode) {
  switch (mode) {
    case PipeMode::Prefetch:
      return "prefetch";
    case PipeMode::LlhlsPart:
      return "llhls-part";
    case PipeMode::StandardTs:
      return "standard-ts";
  }
  // Reached only by a value outside the enumerators, such as a cast 3.
  return "standard-ts";
}

}  // namespace vantorel::services::hls_pipe
