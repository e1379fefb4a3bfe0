#pragma once

// Start-up options that test programs add to every new libmpv instance (after
// the program's own table): a null video output, no audio output, untimed
// playback. Only test programs can set them. Set them before a slot starts.

#include <string>
#include <utility>
#include <vector>

namespace vantorel::test {

using MpvOptionList = std::vector<std::pair<std::string, std::string>>;

void set_mpv_startup_options(MpvOptionList options);

// vo=null and ao=null: real libmpv plays without a window or a sound device.
inline MpvOptionList headless_mpv_options() { return {{"vo", "null"}, {"ao", "null"}}; }

// Leaves the playback speed alone: no live catch-up (for comparisons).
void set_mpv_catch_up_disabled(bool disabled);

// Sets the options for the life of the object and clears them afterwards.
class ScopedMpvStartupOptions {
 public:
  explicit ScopedMpvStartupOptions(MpvOptionList options) { set_mpv_startup_options(std::move(options)); }
  ~ScopedMpvStartupOptions() { set_mpv_startup_options({}); }
  ScopedMpvStartupOptions(const ScopedMpvStartupOptions&) = delete;
  ScopedMpvStartupOptions& operator=(const ScopedMpvStartupOptions&) = delete;
};

}  // namespace vantorel::test
