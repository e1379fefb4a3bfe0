#pragma once

// One thread per player slot, named "mpv-{slot}", owning one libmpv instance
// for its whole life. The thread creates and configures the instance
// (falling back through the video-output profiles), replies once to whoever
// started it, and then runs the command and event loop until `Shutdown` or
// libmpv's own shutdown.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/live_load.hpp"
#include "services/mpv_player/slot_command.hpp"
#include "services/mpv_player/slot_state.hpp"

namespace vantorel::services::mpv_player {

// How the slot's video surface draws libmpv's frames.
enum class RenderApi { OpenGl, Software };

// One start-up attempt.
struct VideoOutputProfile {
  std::string vo;
  std::optional<std::string> gpu_api;
  std::string hwdec;
  RenderApi render_api = RenderApi::OpenGl;
};

// The attempts in order: the render API with hardware decoding, without it,
// and the software render API.
const std::vector<VideoOutputProfile>& video_output_profiles();

enum class OptionKind {
  Chain,    // the attempt stops at the first refusal
  Ignored,  // tried in every attempt; a refusal is dropped
};

struct StartupOption {
  std::string name;
  std::string value;
  OptionKind kind = OptionKind::Chain;
  // The name older libmpv releases know the option by, tried when libmpv
  // does not know `name` (Debian 12's libmpv has "background" only).
  std::optional<std::string> older_name;
};

// Only the slot named exactly "main" keeps a cache it can seek in.
inline bool slot_has_seekable_cache(std::string_view slot_id) { return slot_id == "main"; }

// The option table for one attempt. The slot named exactly "main" gets the
// large seekable cache; every other slot a small forward-only one.
std::vector<StartupOption> startup_options(std::string_view slot_id, const VideoOutputProfile& profile,
                                           double volume, bool muted);

// The volume as a whole number ("100" for 100.0; halves round away from zero).
std::string volume_option_text(double volume);

// "mpv-{slot}" cut to the 15 bytes a thread name holds (never inside a character).
std::string slot_thread_name(std::string_view slot_id);

struct SlotThreadInputs {
  core::EventSink* app_handle = nullptr;  // "mpv:stats" goes out through it
  std::string slot_id;
  std::shared_ptr<const MpvLib> lib;
  double volume = 100.0;
  bool muted = false;
  std::shared_ptr<SlotCommandChannel> commands;
  LiveLoadSettings live;
  // Receives the instance before the start-up reply, so that the slot's
  // surface can draw it (the instance lives until the thread ends).
  std::shared_ptr<std::atomic<mpv_handle*>> core_out;
  // Set by the thread while it plays a live stream it cannot seek back in
  // (a slot without the seekable cache); read by callers of its seeks.
  std::shared_ptr<std::atomic<bool>> live_unseekable;
  // The monotonic clock of the loop (tests may pin it).
  std::function<SlotInstant()> now = [] { return SlotClock::now(); };
  // Before each sleep between rounds, with the instant the loop wakes by
  // itself (none: only a message or libmpv wakes it). For tests.
  std::function<void(std::optional<SlotInstant>)> before_sleep;
  // How long the ending thread waits for the last renderer of its instance
  // to go before it leaves the instance undestroyed (see end_thread).
  std::chrono::milliseconds renderer_wait_limit{2000};
};

using StartupReply = std::promise<core::Result<VideoOutputProfile>>;

// The thread body: start-up, one reply, then the loop. Closes the command
// channel's receiving side when it ends.
void run_slot_thread(SlotThreadInputs inputs, StartupReply reply);

// A running (or ended) slot thread as the manager keeps it.
struct SlotWorker {
  std::shared_ptr<SlotCommandChannel> commands;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
  // The thread plays a live stream it cannot seek back in (see SlotThreadInputs).
  std::shared_ptr<std::atomic<bool>> live_unseekable;
  VideoOutputProfile profile;
  mpv_handle* core = nullptr;  // the thread's instance, valid while it runs

  // A worker whose thread has ended counts as absent.
  bool running() const { return ended && !ended->load(); }
  // Queues the message; false when the thread no longer takes messages.
  bool send(SlotCommand command) const;
  // Sends `Shutdown` and waits for the thread to end.
  void shut_down();
};

// Starts the slot's thread and waits for its start-up reply; on an error
// the thread has already ended and been joined.
core::Result<SlotWorker> start_slot_thread(SlotThreadInputs inputs);

}  // namespace vantorel::services::mpv_player
