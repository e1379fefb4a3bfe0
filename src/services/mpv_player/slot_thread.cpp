#include "services/mpv_player/slot_thread.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/thread_timing.hpp"
#include "core/unicode.hpp"
#include "services/logging/targets.hpp"
#include "services/mpv_player/mpv_calls.hpp"
#include "services/mpv_player/stats.hpp"
#include "services/mpv_player/surface_renderer.hpp"

namespace vantorel::services::mpv_player {

// Extra start-up options of test programs (a null player, no audio output,
// untimed playback). Only test programs define it; in the program itself the
// weak reference stays unresolved and nothing is added.
namespace test_hook {
[[gnu::weak]] const std::vector<std::pair<std::string, std::string>>* startup_options();
// Benchmarks compare the latency with and without the catch-up speed.
[[gnu::weak]] bool catch_up_disabled();
}  // namespace test_hook

using logging::kTargetMpvPlayer;

namespace {

// While a step waits for something the loop must look at (the pipe's edge
// for a held return to live, the cache's seekable end after one, the first
// picture of a load), the loop looks this often.
constexpr double kPollSecs = 0.035;
constexpr double kLiveReadahead = 0.15;
constexpr double kShiftedBehindSecs = 2.5;
// An in-place return to live is confirmed by a playback restart this near
// its target, within this long after the seek command.
constexpr double kLiveSeekToleranceSecs = 1.0;
constexpr double kLiveSeekConfirmSecs = 1.5;
// The cache's seekable end trails the data by the newest keyframe run, which
// becomes seekable only once the next keyframe comes: after going live in
// place the slot moves on to it when that gains at least this much.
constexpr double kLiveFollowMinGainSecs = 0.25;
// A pipe entry this fresh is joined at once; an older one is waited out.
constexpr double kFreshEntrySecs = 0.25;
constexpr std::size_t kThreadNameBytes = 15;
// The least severe of libmpv's log lines the slot asks for, playing and paused.
constexpr std::string_view kLogLevel = "warn";
constexpr std::string_view kPausedLogLevel = "error";

// Hardware decoding on Linux: VA-API, decoded frames copied back (the render
// context gets no display handle, so libmpv has no interop for frames left on
// the GPU); software when the device cannot be opened. Not libmpv's own
// automatic choice: it probes CUDA first on every load and logs the missing
// libcuda at error level each time. libmpv 0.35 takes one method here (a list
// is an unknown name to it, which means software decoding).
constexpr const char* kHardwareDecoding = "vaapi-copy";

}  // namespace

// ---- start-up --------------------------------------------------------------------------

const std::vector<VideoOutputProfile>& video_output_profiles() {
  static const std::vector<VideoOutputProfile> profiles = {
      {"libmpv", std::nullopt, kHardwareDecoding, RenderApi::OpenGl},
      {"libmpv", std::nullopt, "no", RenderApi::OpenGl},
      {"libmpv", std::nullopt, "no", RenderApi::Software},
  };
  return profiles;
}

std::string volume_option_text(double volume) {
  if (!std::isfinite(volume)) volume = 100.0;
  return fmt::format("{}", std::llround(volume));
}

std::vector<StartupOption> startup_options(std::string_view slot_id, const VideoOutputProfile& profile,
                                           double volume, bool muted) {
  const bool main = slot_has_seekable_cache(slot_id);
  constexpr auto chain = OptionKind::Chain;
  constexpr auto ignored = OptionKind::Ignored;
  std::vector<StartupOption> out;
  auto add = [&out](std::string name, std::string value, OptionKind kind) {
    out.push_back({std::move(name), std::move(value), kind, std::nullopt});
  };
  // No window id: the slot's surface draws through the render API instead.
  add("profile", "low-latency", chain);
  add("vo", profile.vo, chain);
  if (profile.gpu_api) add("gpu-api", *profile.gpu_api, chain);
  add("hwdec", profile.hwdec, chain);
  add("hwdec-codecs", "all", ignored);
  // Copied-back frames need no interop, and without a display handle none
  // could work; left to itself libmpv loads every one with the render
  // context, CUDA's among them, which prints the missing libcuda.
  add("gpu-hwdec-interop", "no", ignored);
  add("cache", main ? "yes" : "no", chain);
  if (main) {
    add("cache-pause", "no", chain);
    add("cache-pause-initial", "no", chain);
    add("demuxer-seekable-cache", "yes", chain);
  }
  add("demuxer-readahead-secs", "0.15", chain);
  add("demuxer-max-bytes", main ? "200MiB" : "8MiB", chain);
  add("demuxer-max-back-bytes", main ? "200MiB" : "2MiB", chain);
  add("audio-buffer", "0.12", chain);
  // The sound servers and the kernel's outputs, in libmpv's own order, but
  // neither SDL's nor JACK's: the program drives SDL's audio itself (the
  // alert sound), and several players starting SDL's audio at once on a
  // machine without a sound server crash inside SDL; several players opening
  // a JACK client at once deadlock inside libjack, leaving a player's core
  // stuck for good (JACK setups reach the player through PipeWire or
  // PulseAudio). "null" last keeps the picture timed when no output opens.
  add("ao", "pipewire,pulse,alsa,oss,null", chain);
  add("framedrop", "vo", chain);
  // Frames are handed to the surface when they are due, not ahead of time:
  // its render calls never wait for a frame's display time.
  add("video-timing-offset", "0", ignored);
  add("demuxer-lavf-o", "live_start_index=-1,fflags=nobuffer,http_persistent=1,http_multiple=1", chain);
  add("demuxer-lavf-probesize", "32768", chain);
  add("demuxer-lavf-analyzeduration", "0.15", chain);
  add("untimed", "no", chain);
  add("video-sync", "audio", chain);
  add("hls-bitrate", "max", chain);
  add("idle", "yes", chain);
  add("keep-open", "no", chain);
  add("osc", "no", chain);
  // None of libmpv's bundled scripts or the user's own: the page draws every
  // control, and the youtube-dl hook would hold a failing load for many
  // seconds before it reports. Ignored where a libmpv lacks the option (built
  // without scripting, or before or after a script was renamed).
  for (const char* script : {"ytdl", "load-scripts", "load-stats-overlay", "load-osd-console", "load-console",
                             "load-auto-profiles"}) {
    add(script, "no", ignored);
  }
  add("osd-level", "0", chain);
  add("input-default-bindings", "no", chain);
  add("input-vo-keyboard", "no", chain);
  add("input-cursor", "no", chain);
  add("cursor-autohide", "no", chain);
  add("force-window", "no", chain);
  add("keepaspect", "yes", chain);
  add("background-color", "#000000", chain);
  out.back().older_name = "background";
  add("network-timeout", "10", chain);
  add("user-agent", std::string(default_user_agent()), chain);
  add("http-header-fields", default_header_fields(), chain);
  add("stream-lavf-o", "reconnect=1,reconnect_streamed=1,reconnect_delay_max=2", chain);
  add("swapchain-depth", "1", ignored);
  add("title", "Vantorel", ignored);
  add("volume", volume_option_text(volume), ignored);
  add("mute", muted ? "yes" : "no", ignored);
  return out;
}

std::string slot_thread_name(std::string_view slot_id) {
  std::string name = fmt::format("mpv-{}", slot_id);
  if (name.size() <= kThreadNameBytes) return name;
  std::size_t cut = kThreadNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  name.resize(cut);
  return name;
}

namespace {

// Creates and initialises the instance, trying the profiles in order.
core::Result<std::pair<mpv_handle*, VideoOutputProfile>> create_instance(const SlotThreadInputs& in) {
  std::optional<core::AppError> last_error;
  const auto& profiles = video_output_profiles();
  for (std::size_t n = 1; n <= profiles.size(); ++n) {
    const VideoOutputProfile& profile = profiles[n - 1];
    std::shared_ptr<const MpvLib> lib = in.lib;  // this attempt's reference
    mpv_handle* ctx = lib->create();
    if (ctx == nullptr) {
      return core::fail(core::AppError::general("libmpv oturumu oluşturulamadı (mpv_create null döndü)"));
    }
    std::optional<core::AppError> failure;
    for (const StartupOption& option : startup_options(in.slot_id, profile, in.volume, in.muted)) {
      if (option.kind == OptionKind::Chain && failure) continue;
      auto set = set_option_string(*lib, ctx, option.name, option.value);
      if (!set && option.older_name && set_option_string(*lib, ctx, *option.older_name, option.value)) {
        continue;  // known under its older name
      }
      if (!set && option.kind == OptionKind::Chain) failure.emplace(std::move(set.error()));
    }
    if (&test_hook::startup_options != nullptr) {
      if (const auto* extra = test_hook::startup_options()) {
        for (const auto& [name, value] : *extra) (void)set_option_string(*lib, ctx, name, value);
      }
    }
    if (!failure) {
      if (const int rc = lib->initialize(ctx); rc < 0) {
        failure.emplace(core::AppError::general(fmt::format("mpv_initialize başarısız: {}", mpv_error_text(rc))));
      }
    }
    if (failure) {
      core::log::warn(kTargetMpvPlayer, "libmpv başlatma denemesi #{} (vo={}, hwdec={}) başarısız: {}", n, profile.vo,
                      profile.hwdec, failure->display_text());
      last_error.emplace(std::move(*failure));
      lib->terminate_destroy(ctx);
      continue;
    }
    if (n > 1) {
      core::log::warn(kTargetMpvPlayer, "libmpv yazılımsal fallback profiliyle başlatıldı (vo={}, hwdec={}).",
                      profile.vo, profile.hwdec);
    }
    return std::pair{ctx, profile};
  }
  return core::fail(std::move(*last_error));
}

// ---- the loop --------------------------------------------------------------------------

class SlotLoop {
 public:
  // `log_level`: the level libmpv's log lines are asked for at, none when it
  // sends none.
  SlotLoop(SlotThreadInputs& in, mpv_handle* ctx, std::optional<std::string_view> log_level)
      : in_(in), lib_(*in.lib), ctx_(ctx), log_level_(log_level) {
    state_.user_agent = std::string(default_user_agent());
    state_.header_fields = default_header_fields();
    state_.last_emit = in_.now();
  }

  void run() {
    for (;;) {
      state_.force_emit = false;
      while (auto command = in_.commands->try_pop()) {
        if (!handle_command(*command)) return end_thread();
      }
      if (!drain_events()) return end_thread();
      publish_seekability();
      expire_live_seek();
      follow_live_edge();
      release_live_reload();
      sample();
      follow_log_level();
      sleep_until_due();
    }
  }

 private:
  // ---- sleeping ----
  // When the loop has something to do by the clock alone; none when only a
  // message or libmpv can give it something.
  std::optional<SlotInstant> next_due() const {
    std::optional<SlotInstant> due;
    const auto by = [&due](SlotInstant at) {
      if (!due || at < *due) due = at;
    };
    const SlotInstant now = in_.now();
    if (state_.live_seek) by(after_secs(state_.live_seek->issued_at, kLiveSeekConfirmSecs));
    if (state_.live_reload) by(std::min(state_.live_reload->deadline, after_secs(now, kPollSecs)));
    if (state_.live_follow_until) by(after_secs(now, kPollSecs));
    if (state_.loaded && !state_.playing) by(after_secs(now, kPollSecs));
    if (samples_by_the_clock()) by(next_sample_at(state_));
    return due;
  }

  // Records go out twice a second while something plays, loads or has
  // failed. Paused, a record shows the page something new only when libmpv
  // reported something (the page's own clock moves the rest): one sample
  // follows an event, and nothing wakes the thread otherwise.
  bool samples_by_the_clock() const {
    if (state_.paused && !state_.catch_up) return event_since_sample_;
    return state_.live_url || state_.error || state_.file_open || state_.loaded || state_.catch_up;
  }

  // libmpv's log lines come at warning level and above while the slot plays,
  // at error level and above while it is paused. A paused live stream is still
  // read into the cache, and what its demuxer warns of there (a packet dropped
  // in every segment, say) would wake the thread once a segment for nothing
  // but a log line.
  void follow_log_level() {
    if (!log_level_) return;
    const std::string_view wanted = state_.paused ? kPausedLogLevel : kLogLevel;
    if (*log_level_ == wanted) return;
    if (const int rc = lib_.request_log_messages(ctx_, wanted.data()); rc < 0) {
      core::log::warn(kTargetMpvPlayer, "[mpv:{}] mpv log seviyesi '{}' yapılamadı: {}", in_.slot_id, wanted,
                      mpv_error_text(rc));
    }
    log_level_ = wanted;  // asked once: a refusal is not asked again every round
  }

  void sleep_until_due() {
    const std::optional<SlotInstant> due = next_due();
    if (in_.before_sleep) in_.before_sleep(due);
    std::optional<SlotClock::duration> limit;
    if (due) limit = std::max<SlotClock::duration>(*due - in_.now(), std::chrono::milliseconds(1));
    (void)in_.commands->waker().sleep(limit);
  }

  // ---- helpers ----
  void set_string(const char* name, std::string_view value) { (void)set_property_string(lib_, ctx_, name, value); }
  void set_double(const char* name, double value) { (void)set_property_double(lib_, ctx_, name, value); }
  void set_flag(const char* name, bool value) { (void)set_property_flag(lib_, ctx_, name, value); }
  // Speed 1, no start offset, live read-ahead.
  void live_defaults() {
    set_double("speed", 1.0);
    set_string("start", "none");
    set_string("demuxer-readahead-secs", "0.15");
  }
  core::Result<void> seek_to(double target) {
    state_.own_seek = true;
    state_.own_seek_at = in_.now();
    return run_mpv_command(lib_, ctx_, {"seek", fmt::format("{:.3f}", target), "absolute"});
  }
  void emit_now(MpvStats stats) {
    (void)emit_mpv_stats(in_.app_handle, stats);
    last_sent_ = SentRecord{std::move(stats), in_.now()};
  }
  void emit_error(const std::string& text) { emit_now(MpvStats::blank(in_.slot_id, text)); }

  // Loads the remembered (or given) live stream; keeps the session and marks the file open.
  core::Result<void> load_live(const std::string& url) {
    auto loaded = load_live_stream(lib_, ctx_, url, state_.user_agent, state_.header_fields, in_.slot_id, in_.live);
    if (!loaded) return core::fail(std::move(loaded.error()));
    state_.pipe = std::move(loaded->pipe);
    state_.file_open = true;
    return {};
  }

  void drift_anchor(double position) {
    state_.drift_ref = DriftRef{in_.now(), position};
    state_.last_pos = position;
  }

  std::optional<PipeSnapshot> pipe_snapshot() const {
    if (!state_.pipe) return std::nullopt;
    return snapshot_pipe_status(*state_.pipe->status(), state_.pipe->mode(), in_.now());
  }

  // Whether a seek back can reach libmpv: a live stream without the seekable
  // cache refuses it.
  void publish_seekability() {
    if (!in_.live_unseekable) return;
    in_.live_unseekable->store(!slot_has_seekable_cache(in_.slot_id) && state_.live_url && !state_.vod_mode);
  }

  // Playing live at the edge, as the records tell it and as the last sample
  // measured it: one that plays on but drifted behind is not.
  bool at_live_edge() const {
    return state_.live_url && state_.playing && !state_.paused && !state_.timeshifted && !state_.vod_mode &&
           !state_.error && !state_.behind_edge;
  }

  // ---- commands ----
  bool handle_command(SlotCommand& command) {
    const bool keeps_playback = std::holds_alternative<slot_command::SetVolume>(command) ||
                                std::holds_alternative<slot_command::SetMute>(command) ||
                                std::holds_alternative<slot_command::UpdateLiveUrl>(command);
    if (!keeps_playback) {
      state_.live_follow_until.reset();
      state_.live_reload.reset();
    }
    return std::visit([this](auto& c) { return on(c); }, command);
  }

  bool on(slot_command::LoadLive& c) {
    state_.pipe.reset();
    std::string agent = c.user_agent ? *c.user_agent : std::string(default_user_agent());
    set_string("user-agent", agent);
    set_string("http-header-fields", c.header_fields);
    set_flag("pause", false);
    live_defaults();
    const bool had_live_url = state_.live_url.has_value();
    state_.live_url = c.url;
    state_.user_agent = std::move(agent);
    state_.header_fields = std::move(c.header_fields);
    state_.error.reset();
    if (had_live_url) state_.arm_skip_end_file();  // before the load: it looks at the file open now
    if (auto loaded = load_live(c.url); !loaded) {
      state_.error = loaded.error().display_text();
      emit_error(*state_.error);
    }
    state_.common_reset();
    return true;
  }

  bool on(slot_command::SetPause& c) {
    state_.paused = c.paused;
    set_flag("pause", c.paused);
    state_.force_emit = true;
    // A paused live stream falls behind its edge: the time shift holds until
    // a sample finds playback back at the edge.
    if (c.paused && !state_.vod_mode && state_.live_url) state_.timeshifted = true;
    if (c.paused && state_.catch_up) {
      set_double("speed", 1.0);
      state_.catch_up = false;
    }
    return true;
  }

  bool on(slot_command::SetVolume& c) {
    set_double("volume", c.volume);
    return true;
  }

  bool on(slot_command::SetMute& c) {
    set_flag("mute", c.muted);
    return true;
  }

  bool on(slot_command::SeekLive&) {
    // Without the seekable cache the return is a new load: at the edge
    // already there is nothing to return to.
    if (!slot_has_seekable_cache(in_.slot_id) && at_live_edge()) return true;
    state_.error.reset();
    state_.live_seek.reset();
    set_flag("pause", false);
    live_defaults();
    // Only a slot with a seekable cache can seek in the live stream: the pipe
    // cannot, so a seek lands only inside what the cache already holds.
    const std::optional<PipeSnapshot> snapshot = pipe_snapshot();
    if (snapshot && !state_.vod_mode && slot_has_seekable_cache(in_.slot_id)) {
      const SeekableRange range = read_seekable_range(lib_, ctx_);
      const bool clock_agrees =
          !state_.first_pos || (range.end && std::abs(snapshot->media_clock_secs -
                                                      std::max(*range.end - *state_.first_pos, 0.0)) < 4.5);
      // A range start comes only with the cache's own ranges, whose end is the
      // last point a seek can reach; the cache's read end lies past it.
      if (range.start && range.end && *range.end > *range.start && !snapshot->error && clock_agrees) {
        const double target = std::max(*range.end - kLiveReadahead, *range.start);
        if (seek_to(target)) {
          // libmpv may still refuse the seek after the command returned: the
          // time shift ends only once the playback restarts at the target.
          state_.live_seek = PendingLiveSeek{target, in_.now()};
          state_.paused = false;
          state_.force_emit = true;
          return true;
        }
      }
    }
    if (!hold_live_reload(snapshot)) restart_live();
    return true;
  }

  // A new load joins at the start of the pipe's newest entry. When that entry
  // came more than a moment ago, the load waits (playing on) for the next one,
  // at most one entry's duration, so that it lands as near the edge as a join can.
  bool hold_live_reload(const std::optional<PipeSnapshot>& snapshot) {
    if (!snapshot || !snapshot->edge_seen_at || snapshot->edge_step_secs <= 0.0 || snapshot->error) return false;
    const SlotInstant now = in_.now();
    const double ago = seconds_since(*snapshot->edge_seen_at, now);
    if (ago <= kFreshEntrySecs || ago >= snapshot->edge_step_secs) return false;
    state_.live_reload = PendingLiveReload{snapshot->edge_seen_at,
                                           after_secs(*snapshot->edge_seen_at, snapshot->edge_step_secs + kFreshEntrySecs)};
    state_.paused = false;
    state_.force_emit = true;
    return true;
  }

  // Loads the held return to live once the pipe saw its edge move (or the
  // wait ran out).
  void release_live_reload() {
    if (!state_.live_reload) return;
    const auto snapshot = pipe_snapshot();
    const bool moved = !snapshot || snapshot->error || snapshot->edge_seen_at != state_.live_reload->edge_seen_at;
    if (!moved && in_.now() < state_.live_reload->deadline) return;
    state_.live_reload.reset();
    restart_live();
  }

  // After an in-place return to live, moves on to the cache's seekable end
  // once the newest entry has become seekable, if that is worth a jump.
  void follow_live_edge() {
    if (!state_.live_follow_until) return;
    if (in_.now() >= *state_.live_follow_until || state_.paused || state_.timeshifted) {
      state_.live_follow_until.reset();
      return;
    }
    const SeekableRange range = read_seekable_range(lib_, ctx_);
    const auto p = read_double(lib_, ctx_, "time-pos");
    if (!range.end || !p) return;
    const double target = *range.end - kLiveReadahead;
    if (target - *p < kLiveFollowMinGainSecs) return;
    state_.live_follow_until.reset();
    if (seek_to(target)) drift_anchor(target);
  }

  // Loads the live stream again from its URL (nothing when there is none).
  void restart_live() {
    state_.pipe.reset();
    state_.common_reset();
    if (!state_.live_url) return;
    state_.arm_skip_end_file();
    const std::string url = *state_.live_url;
    if (auto loaded = load_live(url); !loaded) state_.error = loaded.error().display_text();
  }

  // The playback restarted after an in-place return to live: confirmed when
  // it restarted at the target, else the stream is loaded again.
  void confirm_live_seek(std::optional<double> position) {
    const PendingLiveSeek pending = *state_.live_seek;
    state_.live_seek.reset();
    if (position && std::abs(*position - pending.target) <= kLiveSeekToleranceSecs) {
      state_.timeshifted = false;
      state_.catch_up = false;
      drift_anchor(*position);
      state_.force_emit = true;
      const auto snapshot = pipe_snapshot();
      const double step = snapshot && snapshot->edge_step_secs > 0.0 ? snapshot->edge_step_secs : 2.0;
      state_.live_follow_until = after_secs(in_.now(), step + 0.5);
      return;
    }
    restart_live();
  }

  // An in-place return to live that libmpv never carried out (it reports a
  // refused seek only in its log) gives way to a reload.
  void expire_live_seek() {
    if (!state_.live_seek) return;
    if (seconds_since(state_.live_seek->issued_at, in_.now()) < kLiveSeekConfirmSecs) return;
    state_.live_seek.reset();
    restart_live();
  }

  bool on(slot_command::SeekRelative& c) {
    if (state_.vod_mode) {
      const double p = read_double(lib_, ctx_, "time-pos").value_or(0.0);
      const double length = dvr_timeline_length(lib_, ctx_, state_.vod_loaded_at, state_.vod_base_secs, p, in_.now());
      const double target = std::min(std::max(length, 0.0), std::max(p + c.delta_secs, 0.0));
      (void)seek_to(target);
      after_past_stream_seek();
      return true;
    }
    const auto p = read_double(lib_, ctx_, "time-pos");
    if (!p) return true;
    const SeekableRange range = read_seekable_range(lib_, ctx_);
    const double lower = live_back_limit(state_, range, *p);
    const double edge = range.end ? std::max(*range.end, *p) : *p;
    const double upper = std::max(edge - kLiveReadahead, lower);
    const double target = std::min(upper, std::max(lower, *p + c.delta_secs));
    (void)seek_to(target);
    after_live_seek(edge, target);
    return true;
  }

  bool on(slot_command::SeekBehindLive& c) {
    if (state_.vod_mode) {
      const auto p = read_double(lib_, ctx_, "time-pos");
      const double length = dvr_timeline_length(lib_, ctx_, state_.vod_loaded_at, state_.vod_base_secs, p, in_.now());
      const double target = std::min(std::max(length, 0.0), std::max(length - c.behind_secs, 0.0));
      (void)seek_to(target);
      after_past_stream_seek();
      return true;
    }
    const double p = read_double(lib_, ctx_, "time-pos").value_or(0.0);
    const SeekableRange range = read_seekable_range(lib_, ctx_);
    const double edge = range.end.value_or(p);
    const double lower = live_back_limit(state_, range, edge);
    // The distance counts from the live edge the records measure from (the
    // pipe's, which the cache's seekable end trails); the seek stays within
    // what the cache holds.
    double live = edge;
    if (const auto snapshot = pipe_snapshot()) {
      if (const auto at = pipe_edge_position(*snapshot, p, state_.first_pos)) live = std::max(live, *at);
    }
    const double want = std::min(edge - kLiveReadahead, live - c.behind_secs);
    const double target = std::min(std::max(edge, lower), std::max(lower, want));
    (void)seek_to(target);
    after_live_seek(edge, target);
    return true;
  }

  // Any seek in a recording holds the time shift at normal speed.
  void after_past_stream_seek() {
    state_.live_seek.reset();
    set_double("speed", 1.0);
    state_.catch_up = false;
    state_.timeshifted = true;
    state_.force_emit = true;
  }

  // A live seek that lands more than 2.5 s behind the edge holds the time shift.
  void after_live_seek(double edge, double target) {
    state_.live_seek.reset();
    if (std::max(edge - target, 0.0) > kShiftedBehindSecs) {
      state_.timeshifted = true;
      state_.seek_landing = true;
      set_double("speed", 1.0);
      state_.catch_up = false;
    } else {
      state_.timeshifted = false;
      state_.seek_landing = false;
      drift_anchor(target);
    }
    state_.force_emit = true;
    state_.vod_mode = false;
  }

  bool on(slot_command::LoadVodDvr& c) {
    const bool had_pipe = state_.pipe != nullptr;
    state_.pipe.reset();
    state_.vod_loaded_at = in_.now();
    const SlotInstant loaded_at = *state_.vod_loaded_at;
    state_.error.reset();
    set_flag("pause", false);
    set_double("speed", 1.0);
    // (The demuxer format stays at automatic detection: only pipe loads name
    // one, for their own file.)
    set_string("demuxer-lavf-o", "http_persistent=1,http_multiple=1");
    set_string("stream-lavf-o", "reconnect=1,reconnect_streamed=1,reconnect_delay_max=2");
    set_string("demuxer-readahead-secs", "8");
    const double start = std::isnan(c.start_secs) ? 0.0 : std::max(c.start_secs, 0.0);
    set_string("start", fmt::format("{:.1f}", start));
    if (had_pipe || state_.playing || state_.loaded) state_.arm_skip_end_file();
    if (auto loaded = run_mpv_command(lib_, ctx_, {"loadfile", c.url, "replace"}); loaded) {
      state_.file_open = true;
    } else {
      state_.error = loaded.error().display_text();
      emit_error(*state_.error);
    }
    state_.common_reset();
    state_.vod_mode = true;
    state_.timeshifted = true;
    state_.vod_loaded_at = loaded_at;
    state_.vod_base_secs =
        std::isnan(c.start_secs) ? c.timeline_hint_secs : std::max(c.timeline_hint_secs, c.start_secs);
    return true;
  }

  bool on(slot_command::UpdateLiveUrl& c) {
    state_.live_url = std::move(c.url);
    return true;
  }

  bool on(slot_command::Stop& c) {
    stop_playback(std::nullopt);
    if (c.handled) c.handled->set_value();
    return true;
  }

  bool on(slot_command::SurfaceLost& c) {
    stop_playback(fmt::format("mpv görüntüsü video yüzeyine bağlanamadı: {}", c.reason));
    return true;
  }

  // Stops what plays; the page gets a blank record, or `error`'s.
  void stop_playback(std::optional<std::string> error) {
    state_.pipe.reset();
    const bool had_live_url = state_.live_url.has_value();
    state_.live_url.reset();
    state_.error.reset();
    live_defaults();
    (void)run_mpv_command(lib_, ctx_, {"stop"});
    if (had_live_url) state_.arm_skip_end_file();
    state_.file_open = false;
    state_.error = error;
    emit_now(MpvStats::blank(in_.slot_id, std::move(error)));
    state_.common_reset();
  }

  bool on(slot_command::Shutdown&) {
    state_.pipe.reset();
    (void)run_mpv_command(lib_, ctx_, {"quit"});
    return false;
  }

  // ---- events ----
  // Handles this round's events; false when the thread is to end.
  bool drain_events() {
    mpv_event* event = lib_.wait_event(ctx_, 0.0);
    bool after_pass_over = false;  // the event before was a passed-over end of file
    for (;;) {
      if (event == nullptr || event->event_id == MPV_EVENT_NONE) {
        if (after_pass_over) state_.skip_end_file = false;
        return true;
      }
      if (event->event_id == MPV_EVENT_END_FILE) {
        const auto* data = static_cast<const mpv_event_end_file*>(event->data);
        const int reason = data != nullptr ? static_cast<int>(data->reason) : MPV_END_FILE_REASON_ERROR;
        const int code = data != nullptr && data->error != 0 ? data->error : event->error;
        const bool pass_over = (state_.skip_end_file && !after_pass_over) || reason == MPV_END_FILE_REASON_STOP ||
                               reason == MPV_END_FILE_REASON_QUIT;
        after_pass_over = pass_over || end_of_file(reason, code);
      } else {
        if (after_pass_over) state_.skip_end_file = false;
        after_pass_over = false;
        if (!handle_event(*event)) return false;
      }
      if (event->event_id != MPV_EVENT_LOG_MESSAGE) event_since_sample_ = true;
      event = lib_.wait_event(ctx_, 0.0);
    }
  }

  bool handle_event(const mpv_event& event) {
    switch (event.event_id) {
      case MPV_EVENT_SHUTDOWN:
        state_.pipe.reset();
        return false;
      case MPV_EVENT_LOG_MESSAGE:
        log_message(static_cast<const mpv_event_log_message*>(event.data));
        break;
      case MPV_EVENT_START_FILE:
        state_.error.reset();
        state_.file_reset();
        state_.pipeline_logged = false;
        break;
      case MPV_EVENT_FILE_LOADED:
        set_string("start", "none");
        loaded_steps(false);
        break;
      case MPV_EVENT_IDLE:
        if (!state_.live_url) {
          state_.loaded_at.reset();
          state_.loaded = false;
          state_.playing = false;
        }
        break;
      case MPV_EVENT_PLAYBACK_RESTART:
        loaded_steps(true);
        break;
      default:
        break;
    }
    return true;
  }

  void loaded_steps(bool restart) {
    const SlotInstant now = in_.now();
    if (!state_.loaded_at) state_.loaded_at = now;
    state_.error.reset();
    const auto configured = read_flag(lib_, ctx_, "vo-configured");
    bool confirmed = configured.value_or(false);
    if (!confirmed) confirmed = read_int64(lib_, ctx_, "height").value_or(0) > 0;
    if (confirmed) {
      state_.playing = true;
      state_.force_emit = true;
    }
    const auto p = read_double(lib_, ctx_, "time-pos");
    if (p) {
      state_.drift_ref = DriftRef{now, *p};
      state_.last_pos = *p;
      if (restart && !state_.first_pos) state_.first_pos = *p;
    }
    if (restart) {
      state_.restarted = true;
      state_.seek_landing = false;
      // The seek has landed: the next sample measures from here.
      if (state_.own_seek && p) state_.last_seen = DriftRef{now, *p};
      state_.own_seek = false;
    }
    state_.loaded = true;
    if (!(state_.pipeline_logged && !restart)) log_pipeline();
    state_.skip_end_file = false;
    if (restart && state_.live_seek) confirm_live_seek(p);
  }

  void log_pipeline() {
    const std::string vo = get_property_string(lib_, ctx_, "current-vo").value_or("");
    const std::string hwdec = get_property_string(lib_, ctx_, "hwdec-current").value_or("");
    const std::string codec = get_property_string(lib_, ctx_, "video-codec").value_or("");
    const std::int64_t height = read_int64(lib_, ctx_, "height").value_or(0);
    if (vo.empty() && hwdec.empty()) return;
    state_.pipeline_logged = true;
    core::log::info(kTargetMpvPlayer, "[mpv:{}] Pipeline aktif: vo={}, hwdec={}, codec={}, yukseklik={}p", in_.slot_id,
                    vo.empty() ? "yok" : vo, hwdec.empty() ? "software" : hwdec,
                    codec.empty() ? "bilinmiyor" : codec, height);
  }

  void log_message(const mpv_event_log_message* message) {
    if (message == nullptr || message->text == nullptr) return;
    const std::string text = core::unicode::to_valid_utf8(core::unicode::trim_end(message->text));
    if (text.empty()) return;
    const std::string prefix = message->prefix != nullptr ? core::unicode::to_valid_utf8(message->prefix) : "mpv";
    const std::string level = message->level != nullptr ? core::unicode::to_valid_utf8(message->level) : "warn";
    if (static_cast<int>(message->log_level) >= 21) {
      core::log::warn(kTargetMpvPlayer, "[mpv:{}:{}:{}] {}", in_.slot_id, level, prefix, text);
    } else {
      core::log::error(kTargetMpvPlayer, "[mpv:{}:{}:{}] {}", in_.slot_id, level, prefix, text);
    }
  }

  // A handled end of file. True when it returned to live, so that the next
  // event is judged as after a passed-over end of file.
  bool end_of_file(int reason, int code) {
    if (reason == MPV_END_FILE_REASON_EOF && state_.vod_mode && state_.live_url) {
      live_defaults();
      const std::string url = *state_.live_url;
      if (load_live(url)) {
        const bool paused = state_.paused;
        state_.common_reset();
        state_.paused = paused;
        return true;
      }
      state_.drift_ref.reset();
    }
    std::optional<std::string> pipe_error;
    if (state_.pipe) pipe_error = pipe_snapshot()->error;
    state_.pipe.reset();
    set_double("speed", 1.0);
    std::string text;
    if (pipe_error) {
      text = std::move(*pipe_error);
    } else if (reason == MPV_END_FILE_REASON_ERROR) {
      text = fmt::format("Yayın akışı kesildi ({})", mpv_error_text(code));
      core::log::warn(kTargetMpvPlayer, "[mpv:{}] Yayın akışı kesildi: libmpv '{}' ({})", in_.slot_id,
                      libmpv_error_text(lib_, code), code);
    } else if (reason == MPV_END_FILE_REASON_EOF) {
      text = "Yayın akışı sonlandı";
    } else {
      text = "Yayın akışı beklenmedik şekilde durdu";
    }
    state_.error = text;
    emit_error(text);
    const bool paused = state_.paused;
    state_.common_reset();
    state_.paused = paused;
    state_.skip_end_file = false;
    state_.file_open = false;
    return false;
  }

  // ---- statistics ----
  void sample() {
    const SlotInstant now = in_.now();
    std::optional<PlaybackProbe> probe;
    if (state_.loaded && !state_.playing) {
      probe.emplace();
      probe->vo_configured = read_flag(lib_, ctx_, "vo-configured");
      if (!probe->vo_configured.value_or(false)) probe->height = read_int64(lib_, ctx_, "height");
    }
    const bool forced = state_.force_emit;
    if (!sample_due(state_, probe, now)) return;
    event_since_sample_ = false;
    const SampleReadings readings = read_sample(lib_, ctx_, state_);
    SamplePlan plan = plan_sample(state_, in_.slot_id, readings, pipe_snapshot(), now);
    const bool steer = &test_hook::catch_up_disabled == nullptr || !test_hook::catch_up_disabled();
    if (plan.set_speed && steer) {
      finish_speed_change(state_, plan, set_property_double(lib_, ctx_, "speed", *plan.set_speed).has_value());
    }
    // Paused, nothing moves: a record that shows the page nothing new is
    // not sent (each one makes the page draw its window again).
    if (plan.emit && !forced && state_.paused && last_sent_ &&
        shows_nothing_new(last_sent_->stats, last_sent_->at, plan.stats, now)) {
      return;
    }
    if (plan.emit) emit_now(std::move(plan.stats));
  }

  void end_thread() {
    state_.pipe.reset();  // stops the session before the instance goes
    lib_.set_wakeup_callback(ctx_, nullptr, nullptr);
    // A renderer's render context must be freed before its instance is
    // destroyed. One that never goes (a hand-over dropped unrun would have
    // kept it) must not hold the thread, and with it the exit, for ever: the
    // instance is then left as it is, undestroyed.
    if (wait_until_no_renderer(ctx_, in_.renderer_wait_limit)) {
      lib_.terminate_destroy(ctx_);
    } else {
      core::log::error(kTargetMpvPlayer,
                       "[mpv:{}] Oynatıcının görüntüleyicisi {} ms içinde bırakılmadı; libmpv oturumu kapatılmadan "
                       "bırakıldı.",
                       in_.slot_id, in_.renderer_wait_limit.count());
    }
    ctx_ = nullptr;
    // The instance's caches were spread over the arenas of its own threads:
    // glibc keeps such freed memory unless asked to give it back.
    ::malloc_trim(0);
  }

  SlotThreadInputs& in_;
  const MpvLib& lib_;
  mpv_handle* ctx_;
  std::optional<std::string_view> log_level_;
  SlotThreadState state_;
  // libmpv reported something (not a log line) since the last sample.
  bool event_since_sample_ = false;
  struct SentRecord {
    MpvStats stats;
    SlotInstant at;
  };
  std::optional<SentRecord> last_sent_;  // the last record the page was sent
};

}  // namespace

void run_slot_thread(SlotThreadInputs inputs, StartupReply reply) {
  if (!inputs.commands) inputs.commands = make_slot_command_channel();
  auto created = create_instance(inputs);
  if (!created) {
    reply.set_value(core::fail(std::move(created.error())));
    inputs.commands->close_receiver();
    return;
  }
  auto [ctx, profile] = *created;
  std::optional<std::string_view> log_level = kLogLevel;
  if (const int rc = inputs.lib->request_log_messages(ctx, kLogLevel.data()); rc < 0) {
    const auto error =
        core::AppError::general(fmt::format("mpv log dinlemesi açılamadı: {}", mpv_error_text(rc)));
    core::log::warn(kTargetMpvPlayer, "[mpv:{}] {}", inputs.slot_id, error.display_text());
    log_level.reset();
  }
  // libmpv only wakes the thread: the events are read on the thread itself.
  inputs.lib->set_wakeup_callback(ctx, &SlotWaker::wake_from_libmpv, &inputs.commands->waker());
  if (inputs.core_out) inputs.core_out->store(ctx);
  reply.set_value(profile);
  SlotLoop(inputs, ctx, log_level).run();
  inputs.commands->close_receiver();
}

bool SlotWorker::send(SlotCommand command) const {
  if (!commands || !running()) return false;
  return commands->try_push(std::move(command)) == SlotCommandChannel::TryPush::Queued;
}

void SlotWorker::shut_down() {
  (void)send(slot_command::Shutdown{});
  if (thread.joinable()) thread.join();
}

core::Result<SlotWorker> start_slot_thread(SlotThreadInputs inputs) {
  if (!inputs.commands) inputs.commands = make_slot_command_channel();
  if (!inputs.core_out) inputs.core_out = std::make_shared<std::atomic<mpv_handle*>>(nullptr);
  if (!inputs.live_unseekable) inputs.live_unseekable = std::make_shared<std::atomic<bool>>(false);
  auto core = inputs.core_out;
  SlotWorker worker;
  worker.commands = inputs.commands;
  worker.ended = std::make_shared<std::atomic<bool>>(false);
  worker.live_unseekable = inputs.live_unseekable;
  StartupReply reply;
  auto answer = reply.get_future();
  const std::string name = slot_thread_name(inputs.slot_id);
  try {
    worker.thread = std::thread(
        [inputs = std::move(inputs), reply = std::move(reply), ended = worker.ended, name]() mutable {
          pthread_setname_np(pthread_self(), name.c_str());
          // libmpv's threads (its core, output, demuxer and decoders) are
          // started from this one and take its short slice with them.
          (void)core::ask_short_time_slice();
          run_slot_thread(std::move(inputs), std::move(reply));
          ended->store(true);
        });
  } catch (const std::system_error& error) {
    return core::fail(core::AppError::general(fmt::format("mpv iş parçacığı başlatılamadı: {}", error.what())));
  }
  auto started = answer.get();
  if (!started) {
    worker.thread.join();
    return core::fail(std::move(started.error()));
  }
  worker.profile = std::move(*started);
  worker.core = core->load();
  return worker;
}

}  // namespace vantorel::services::mpv_player
