/*
 * Looks up a page command by name, decodes its JSON arguments, runs its body and hands the outcome
 * to the caller's reply function. A static table ties each name to its argument struct, the
 * records it needs and a type-erased runner, so invoke can treat all commands alike. Most calls
 * are spawned on the runtime: run_task takes the context, the entry's runner decodes and checks,
 * and the body is awaited. An entry with run_at_once is answered before invoke returns. Expected
 * errors come back as values, and exceptions from a runner are turned into a failed outcome, so
 * both end in the same reply.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "app/command_args.hpp"
#include "commands/channel.hpp"
#include "commands/chat.hpp"
#include "commands/config.hpp"
#include "commands/kick.hpp"
#include "commands/kick_account.hpp"
#include "commands/kick_chat.hpp"
#include "commands/kick_follow.hpp"
#include "commands/player.hpp"
#include "services/shortcut/shortcut.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"

namespace vantorel::app {

namespace {

namespace asio = core::asio;
using Json = nlohmann::ordered_json;
using BodyResult = core::Result<Json>;

using Outcome = CommandOutcome;

// Both branches end in a JSON value: a success carries the body's own result, a failure a JSON
// string with the error's display text. The first member, ok, is what tells them apart.
Outcome from_result(BodyResult result) {
  if (result) return {true, std::move(*result)};
  return {false, Json(result.error().display_text())};
}

// A command run as a task: decodes its arguments, checks its records, runs its body.
using TaskRunner = std::function<asio::awaitable<Outcome>(CommandEnv& env, std::string args_json)>;
// A command run at once on the calling thread.
using ImmediateRunner = std::function<Outcome(std::string_view name, std::string_view args_json)>;

// The body gets env by reference and its arguments by value. The reference stays good across
// suspensions because run_task keeps the CommandEnv in its own frame until the body has finished.
template <class Args>
using TaskBody = std::function<asio::awaitable<BodyResult>(CommandEnv& env, Args args)>;
// No CommandEnv is passed, so such a body can work only from its arguments.
template <class Args>
using ImmediateBody = std::function<BodyResult(Args args)>;

// One row of the command table. The task and at_once helpers each fill exactly one of the two
// runners, and invoke picks the path by testing run_at_once; an entry with neither would fail when
// its empty run_task is called.
struct CommandEntry {
  std::string_view name;
  // Bit flags that missing_record tests before the body runs. A body may dereference a record
  // without its own null check only if the flag for it is set here.
  unsigned receives = receives::kNothing;
  TaskRunner run_task;          // set for task commands
  ImmediateRunner run_at_once;  // set for the one command run inside the dispatcher
  std::vector<std::string_view> arg_keys;  // the keys its argument record reads
};

// The keys an argument record lists in fields(); they are string literals.
template <class Args>
std::vector<std::string_view> arg_keys_of() {
  std::vector<std::string_view> keys;
  // A default-built record is enough, since only the keys are collected and the members are left
  // untouched. AddChannelArgs gives channelName and groupName, NoArgs gives an empty list.
  Args args{};
  args.fields([&keys](std::string_view key, auto&) { keys.push_back(key); });
  return keys;
}

// The error for a record the command needs that is not set up yet.
std::optional<std::string> missing_record(std::string_view command, unsigned needs, const CommandContext& context) {
  // Only the first missing record is reported, in the fixed order state, mpv, shell. For
  // stop_stream, which needs kState and kMpv, with both unset the text is "command `stop_stream`
  // needs `state`, which is not set up yet".
  const char* record = nullptr;
  if ((needs & receives::kState) != 0 && !context.state) {
    record = "state";
  } else if ((needs & receives::kMpv) != 0 && !context.mpv) {
    record = "mpv";
  } else if ((needs & receives::kShell) != 0 && context.shell == nullptr) {
    record = "application handle";
  }
  // Either no flag was set or each flagged record is present; the body may run.
  if (record == nullptr) return std::nullopt;
  return fmt::format("command `{}` needs `{}`, which is not set up yet", command, record);
}

// Wraps a typed body in a runner that has the same signature for every argument type. Args cannot
// be deduced from a lambda, so callers name it explicitly.
template <class Args>
CommandEntry task(std::string_view name, unsigned needs, TaskBody<Args> body) {
  CommandEntry entry{name, needs, {}, {}, arg_keys_of<Args>()};
  // This lambda is itself a coroutine, and its captures live in the closure, not in the coroutine
  // frame. Calls stay valid while suspended because the closure is stored in the static table;
  // running it from a temporary entry would leave body and needs dangling. args_json is taken by
  // value so that the frame owns the text.
  entry.run_task = [body = std::move(body), needs](CommandEnv& env, std::string args_json) -> asio::awaitable<Outcome> {
    // Arguments are decoded before the records are checked, so a malformed call gets its argument
    // error even during start-up. add_channel with {} answers "invalid args `channelName` for
    // command `add_channel`: command add_channel missing required key channelName".
    auto args = decode_args<Args>(env.command, args_json);
    if (!args) co_return Outcome{false, Json(std::move(args.error()))};
    // Has to come before the body, which dereferences the records it declared without testing them
    // again.
    if (auto missing = missing_record(env.command, needs, env.context))
      co_return Outcome{false, Json(std::move(*missing))};
    co_return from_result(co_await body(env, std::move(*args)));
  };
  return entry;
}

// The counterpart of task for bodies that need no records and never suspend. The needs are fixed
// to kNothing because the runner has no context to check them against.
template <class Args>
CommandEntry at_once(std::string_view name, ImmediateBody<Args> body) {
  CommandEntry entry{name, receives::kNothing, {}, {}, arg_keys_of<Args>()};
  // Both parameters are views, which is enough because decoding and the body finish before this
  // call returns.
  entry.run_at_once = [body = std::move(body)](std::string_view command, std::string_view args_json) -> Outcome {
    auto args = decode_args<Args>(command, args_json);
    if (!args) return Outcome{false, Json(std::move(args.error()))};
    return from_result(body(std::move(*args)));
  };
  return entry;
}

using namespace receives;

// Built on the first call and not changed afterwards. find_command hands out pointers into the
// vector and spawned tasks keep them, so adding or removing entries later would break calls in
// progress.
const std::vector<CommandEntry>& command_table() {
  // One entry per command, in the order of the command list, with its
  // argument struct, the records it needs and its body.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> t;
    // Matches the number of entries below and only saves reallocations; a new command works
    // without changing it.
    t.reserve(49);
    // Channel list
    t.push_back(task<GetChannelsArgs>("get_channels", kState, [](CommandEnv& env, GetChannelsArgs ) -> asio::awaitable<BodyResult> {
      // The pattern used by the awaiting bodies: the call is made first and its awaitable kept in
      // a local, then moved into co_await, because asio awaitables are move-only. The shared state
      // is passed as it is, already checked through kState.
      auto run = commands::channel::get_channels(env.context.state);
      co_return co_await std::move(run);
    }));
    t.push_back(task<AddChannelArgs>("add_channel", kState, [](CommandEnv& env, AddChannelArgs a) -> asio::awaitable<BodyResult> {
      // The decoded strings are moved out of the argument record, which is not used again. An
      // absent or null groupName reaches the command as an empty optional.
      auto run = commands::channel::add_channel(env.context.state, std::move(a.channel_name), std::move(a.group_name));
      co_return co_await std::move(run);
    }));
    t.push_back(task<RemoveChannelArgs>("remove_channel", kState, [](CommandEnv& env, RemoveChannelArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::channel::remove_channel(env.context.state, std::move(a.channel_name));
      co_return co_await std::move(run);
    }));
    t.push_back(task<SetChannelGroupArgs>("set_channel_group", kState, [](CommandEnv& env, SetChannelGroupArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::channel::set_channel_group(env.context.state, std::move(a.channel_name), std::move(a.group_name));
      co_return co_await std::move(run);
    }));
    t.push_back(task<RefreshChannelsArgs>("refresh_channels", kState, [](CommandEnv& env, RefreshChannelsArgs ) -> asio::awaitable<BodyResult> {
      auto run = commands::channel::refresh_channels(env.context.state);
      co_return co_await std::move(run);
    }));
    t.push_back(task<ImportChannelsArgs>("import_channels", kState, [](CommandEnv& env, ImportChannelsArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::channel::import_channels(env.context.state, std::move(a.raw_input));
      co_return co_await std::move(run);
    }));
    t.push_back(task<ExportChannelsArgs>("export_channels", kState, [](CommandEnv& env, ExportChannelsArgs ) -> asio::awaitable<BodyResult> {
      auto run = commands::channel::export_channels(env.context.state);
      co_return co_await std::move(run);
    }));
    t.push_back(task<GetTopTrChannelsArgs>(
        "get_top_tr_channels", kState, [](CommandEnv& env, GetTopTrChannelsArgs) -> asio::awaitable<BodyResult> {
          // Only the API client inside the state is passed on; kState covers the state pointer
          // dereferenced here.
          auto run = commands::channel::get_top_tr_channels(env.context.state->kick_api);
          auto cards = co_await std::move(run);
          // This command returns typed cards instead of JSON, so the error is passed on by hand
          // and the success value is converted in the last step.
          if (!cards) co_return core::fail(std::move(cards.error()));
          co_return Json(std::move(*cards));
        }));
    t.push_back(task<GetSmallTrChannelsArgs>(
        "get_small_tr_channels", kState, [](CommandEnv& env, GetSmallTrChannelsArgs) -> asio::awaitable<BodyResult> {
          auto run = commands::channel::get_small_tr_channels(env.context.state->kick_api);
          auto cards = co_await std::move(run);
          if (!cards) co_return core::fail(std::move(cards.error()));
          co_return Json(std::move(*cards));
        }));
    // Playback
    t.push_back(task<DetectInstalledPlayersArgs>(
        "detect_installed_players", kState, [](CommandEnv& env, DetectInstalledPlayersArgs) -> asio::awaitable<BodyResult> {
          auto run = commands::player::detect_installed_players(env.context.state);
          co_return co_await std::move(run);
        }));
    t.push_back(task<PlayStreamArgs>("play_stream", kState, [](CommandEnv& env, PlayStreamArgs a) -> asio::awaitable<BodyResult> {
      // kShell is not among the needs, so the call goes ahead without a shell, and the pointer is
      // passed on instead of being dereferenced.
      auto run = commands::player::play_stream(env.context.state, env.context.shell, std::move(a.channel_name),
                                               std::move(a.quality), a.force_external);
      co_return co_await std::move(run);
    }));
    // Needs both records, while the shell is again handed over as a pointer that may be null. An
    // absent channelName arrives as an empty optional.
    t.push_back(task<StopStreamArgs>("stop_stream", kState | kMpv, [](CommandEnv& env, StopStreamArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::player::stop_stream(env.context.state, env.context.mpv, env.context.shell,
                                               std::move(a.channel_name));
      co_return co_await std::move(run);
    }));
    t.push_back(task<GetStreamInfoArgs>("get_stream_info", kState, [](CommandEnv& env, GetStreamInfoArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::player::get_stream_info(env.context.state, std::move(a.channel_name));
      co_return co_await std::move(run);
    }));
    t.push_back(task<GetHlsVariantsArgs>("get_hls_variants", kState, [](CommandEnv& env, GetHlsVariantsArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::player::get_hls_variants(env.context.state, std::move(a.master_url));
      co_return co_await std::move(run);
    }));
    t.push_back(task<MpvLoadStreamArgs>("mpv_load_stream", kMpv, [](CommandEnv& env, MpvLoadStreamArgs a) -> asio::awaitable<BodyResult> {
      // Works from the player and the runtime alone, so it can run before the application state is
      // set up. Headers stay optional: no headers key and an empty object are different inputs.
      auto run = commands::player::mpv_load_stream(env.runtime, env.context.mpv, std::move(a.url), std::move(a.headers),
                                                   std::move(a.slot_id));
      co_return co_await std::move(run);
    }));
    t.push_back(task<MpvSetBoundsArgs>("mpv_set_bounds", kMpv, [](CommandEnv& env, MpvSetBoundsArgs a) -> asio::awaitable<BodyResult> {
      // Dereferencing mpv relies on the kMpv check in the runner. This body and the other short
      // mpv ones below await nothing: the call completes inside the coroutine, and its result is
      // returned directly.
      co_return commands::player::mpv_set_bounds(*env.context.mpv, a.x, a.y, a.width, a.height, a.scale_factor,
                                                 a.slot_id, a.above_parent);
    }));
    t.push_back(task<MpvSetVisibleArgs>("mpv_set_visible", kMpv, [](CommandEnv& env, MpvSetVisibleArgs a) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_set_visible(*env.context.mpv, a.visible, a.slot_id, a.above_parent);
    }));
    t.push_back(task<MpvSetPauseArgs>("mpv_set_pause", kMpv, [](CommandEnv& env, MpvSetPauseArgs a) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_set_pause(*env.context.mpv, a.paused, a.slot_id);
    }));
    t.push_back(task<MpvSetVolumeArgs>("mpv_set_volume", kMpv, [](CommandEnv& env, MpvSetVolumeArgs a) -> asio::awaitable<BodyResult> {
      // The volume is passed through as decoded; no range is applied on this side, and the same
      // holds for the seek offsets below.
      co_return commands::player::mpv_set_volume(*env.context.mpv, a.volume, a.slot_id);
    }));
    t.push_back(task<MpvSetMuteArgs>("mpv_set_mute", kMpv, [](CommandEnv& env, MpvSetMuteArgs a) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_set_mute(*env.context.mpv, a.muted, a.slot_id);
    }));
    t.push_back(task<MpvSeekLiveArgs>("mpv_seek_live", kMpv, [](CommandEnv& env, MpvSeekLiveArgs a) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_seek_live(*env.context.mpv, a.slot_id);
    }));
    t.push_back(task<MpvSeekRelativeArgs>("mpv_seek_relative", kMpv, [](CommandEnv& env, MpvSeekRelativeArgs a) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_seek_relative(*env.context.mpv, a.delta_secs, a.slot_id);
    }));
    t.push_back(task<MpvSeekBehindLiveArgs>("mpv_seek_behind_live", kMpv, [](CommandEnv& env, MpvSeekBehindLiveArgs a) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_seek_behind_live(*env.context.mpv, a.behind_secs, a.slot_id);
    }));
    t.push_back(task<MpvLoadVodDvrArgs>("mpv_load_vod_dvr", kState | kMpv, [](CommandEnv& env, MpvLoadVodDvrArgs a) -> asio::awaitable<BodyResult> {
      // kState is needed besides kMpv because the API client is read from the state. The preferred
      // height stays optional, so the command can tell no preference from a height of 0.
      auto run = commands::player::mpv_load_vod_dvr(env.runtime, env.context.state->kick_api, env.context.mpv,
                                                    std::move(a.channel_name), a.target_secs, a.preferred_height,
                                                    std::move(a.slot_id));
      co_return co_await std::move(run);
    }));
    t.push_back(task<MpvUpdateLiveUrlArgs>("mpv_update_live_url", kMpv, [](CommandEnv& env, MpvUpdateLiveUrlArgs a) -> asio::awaitable<BodyResult> {
      // The URL policy is read from the player's live settings at the time of the call, so it is
      // not fixed when the table is built.
      co_return commands::player::mpv_update_live_url(*env.context.mpv, a.url, a.slot_id,
                                                      env.context.mpv->live_settings().url_policy);
    }));
    t.push_back(task<MpvStopArgs>("mpv_stop", kMpv, [](CommandEnv& env, MpvStopArgs a) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_stop(*env.context.mpv, a.slot_id);
    }));
    t.push_back(task<MpvStopAllArgs>("mpv_stop_all", kMpv, [](CommandEnv& env, MpvStopAllArgs) -> asio::awaitable<BodyResult> {
      co_return commands::player::mpv_stop_all(*env.context.mpv);
    }));
    // Chat
    t.push_back(task<ConnectChatArgs>("connect_chat", kState, [](CommandEnv& env, ConnectChatArgs a) -> asio::awaitable<BodyResult> {
      // chatroom_id is passed as an optional, so the command can tell an unknown room from an id
      // of 0.
      auto run = commands::chat::connect_chat(env.context.state, std::move(a.channel_name), a.chatroom_id);
      co_return co_await std::move(run);
    }));
    t.push_back(task<DisconnectChatArgs>("disconnect_chat", kState, [](CommandEnv& env, DisconnectChatArgs) -> asio::awaitable<BodyResult> {
      auto run = commands::chat::disconnect_chat(env.context.state);
      co_return co_await std::move(run);
    }));
    t.push_back(task<GetChatStatusArgs>("get_chat_status", kState, [](CommandEnv& env, GetChatStatusArgs) -> asio::awaitable<BodyResult> {
      auto run = commands::chat::get_chat_status(env.context.state);
      co_return co_await std::move(run);
    }));
    // Settings and logs
    t.push_back(task<GetConfigArgs>("get_config", kState, [](CommandEnv& env, GetConfigArgs) -> asio::awaitable<BodyResult> {
      // get_config is given the state object itself, not the shared pointer. The local copy keeps
      // that object alive in this frame until the awaited work is done; the other settings bodies
      // that dereference the state do the same.
      std::shared_ptr<AppState> state = env.context.state;
      auto run = commands::config::get_config(env.runtime, *state);
      co_return co_await std::move(run);
    }));
    t.push_back(task<UpdateConfigArgs>("update_config", kState, [](CommandEnv& env, UpdateConfigArgs a) -> asio::awaitable<BodyResult> {
      std::shared_ptr<AppState> state = env.context.state;
      // The new settings have already passed AppConfig's own reader, so a config that does not
      // decode is refused before this body starts.
      auto run = commands::config::update_config(env.runtime, *state, std::move(a.new_config));
      co_return co_await std::move(run);
    }));
    t.push_back(task<PlayTestSoundArgs>("play_test_sound", kState, [](CommandEnv& env, PlayTestSoundArgs a) -> asio::awaitable<BodyResult> {
      std::shared_ptr<AppState> state = env.context.state;
      // An absent or null isAlert counts as false, while the sound path keeps its empty state for
      // the command to handle.
      auto run = commands::config::play_test_sound(*state, std::move(a.custom_sound_path), a.is_alert.value_or(false));
      co_return co_await std::move(run);
    }));
    // Declares no needs, so it can be called before any record is set up. The result is not JSON
    // yet, hence the explicit error path and conversion.
    t.push_back(
        task<CreateDesktopShortcutArgs>("create_desktop_shortcut", kNothing,
                                        [](CommandEnv&, CreateDesktopShortcutArgs) -> asio::awaitable<BodyResult> {
                                          auto run = services::shortcut::create_desktop_shortcut();
                                          auto text = co_await std::move(run);
                                          if (!text) co_return core::fail(std::move(text.error()));
                                          co_return Json(std::move(*text));
                                        }));
    t.push_back(task<OpenLogsDirArgs>("open_logs_dir", kNothing,
                                      [](CommandEnv& env, OpenLogsDirArgs) -> asio::awaitable<BodyResult> {
                                        // Like the other log commands, this needs no record and
                                        // stays usable while the state is not set up. It takes
                                        // only the runtime, which is present in every CommandEnv.
                                        co_return co_await commands::config::open_logs_dir(env.runtime);
                                      }));
    t.push_back(task<GetRecentLogsArgs>("get_recent_logs", kNothing,
                                        [](CommandEnv&, GetRecentLogsArgs) -> asio::awaitable<BodyResult> {
                                          co_return co_await commands::config::get_recent_logs();
                                        }));
    t.push_back(
        task<ClearLogsArgs>("clear_logs", kNothing, [](CommandEnv& env, ClearLogsArgs) -> asio::awaitable<BodyResult> {
          co_return co_await commands::config::clear_logs(env.runtime);
        }));
    t.push_back(task<ResetConfigArgs>("reset_config", kState, [](CommandEnv& env, ResetConfigArgs) -> asio::awaitable<BodyResult> {
      std::shared_ptr<AppState> state = env.context.state;
      auto run = commands::config::reset_config(env.runtime, *state);
      co_return co_await std::move(run);
    }));
    // Kick account
    t.push_back(task<KickOpenLoginArgs>("kick_open_login", kShell | kState, [](CommandEnv& env, KickOpenLoginArgs) -> asio::awaitable<BodyResult> {
      // The watch gathers what the login needs from the context before the command starts. State
      // and shell are covered by the needs; web_views has no flag in missing_record and is passed
      // on as it stands.
      auto watch = commands::kick::default_login_watch(env.context.state, env.context.shell, env.context.web_views,
                                                       env.runtime.executor());
      auto run = commands::kick::kick_open_login(std::move(watch));
      co_return co_await std::move(run);
    }));
    t.push_back(task<KickAuthProfileArgs>("kick_auth_profile", kState, [](CommandEnv& env, KickAuthProfileArgs) -> asio::awaitable<BodyResult> {
      auto run = commands::kick::kick_auth_profile(env.context.state);
      co_return co_await std::move(run);
    }));
    t.push_back(task<KickManualTokenArgs>("kick_manual_token", kShell | kState, [](CommandEnv& env, KickManualTokenArgs a) -> asio::awaitable<BodyResult> {
      // The shell is dereferenced here, which is allowed only because kShell is declared. With
      // state and shell both missing, the error names the state, whatever order the flags are
      // written in.
      auto run = commands::kick::kick_manual_token(env.context.state, *env.context.shell, std::move(a.token));
      co_return co_await std::move(run);
    }));
    t.push_back(task<KickLogoutArgs>("kick_logout", kShell | kState, [](CommandEnv& env, KickLogoutArgs) -> asio::awaitable<BodyResult> {
      auto run = commands::kick::kick_logout(env.context.state, *env.context.shell, env.context.web_views);
      co_return co_await std::move(run);
    }));
    t.push_back(task<KickSyncFollowedArgs>("kick_sync_followed", kState, [](CommandEnv& env, KickSyncFollowedArgs) -> asio::awaitable<BodyResult> {
      auto run = commands::kick::kick_sync_followed(env.context.state);
      co_return co_await std::move(run);
    }));
    t.push_back(task<KickSendMessageArgs>("kick_send_message", kState, [](CommandEnv& env, KickSendMessageArgs a) -> asio::awaitable<BodyResult> {
      // The reply is kept as free-form JSON. A null reply is the same as none, since optional
      // arguments treat null as absent.
      auto run = commands::kick::kick_send_message(env.context.state, a.chatroom_id, std::move(a.content),
                                                   std::move(a.reply));
      co_return co_await std::move(run);
    }));
    t.push_back(task<KickChannelEmotesArgs>("kick_channel_emotes", kState, [](CommandEnv& env, KickChannelEmotesArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::kick::kick_channel_emotes(env.context.state, std::move(a.channel_slug));
      co_return co_await std::move(run);
    }));
    t.push_back(task<KickFollowChannelArgs>("kick_follow_channel", kShell | kState, [](CommandEnv& env, KickFollowChannelArgs a) -> asio::awaitable<BodyResult> {
      auto watch = commands::kick::default_follow_watch(env.context.state, env.context.shell, env.context.web_views,
                                                        env.runtime.executor());
      // The follow key is required: leaving it out is an argument error, although the member
      // itself starts as false.
      auto run = commands::kick::kick_follow_channel(std::move(watch), std::move(a.channel_slug), a.follow);
      co_return co_await std::move(run);
    }));
    // The one entry made with at_once. It formats text from its arguments alone, and its answer is
    // delivered on the thread that called invoke, before invoke returns.
    t.push_back(at_once<KickFormatMessageArgs>("kick_format_message", [](KickFormatMessageArgs args) -> BodyResult {
      return Json(commands::kick::format_message(args.content, args.emotes));
    }));
    t.push_back(task<KickFollowStateArgs>("kick_follow_state", kState, [](CommandEnv& env, KickFollowStateArgs a) -> asio::awaitable<BodyResult> {
      auto run = commands::kick::kick_follow_state(env.context.state, std::move(a.channel_slug));
      co_return co_await std::move(run);
    }));
    t.push_back(task<FetchEmoteImageArgs>("fetch_emote_image", kNothing, [](CommandEnv& env, FetchEmoteImageArgs a) -> asio::awaitable<BodyResult> {
      // Needs no state; where the Kick client is set up, its environment says
      // which host and curl program to use.
      std::shared_ptr<const services::kick_api::KickEnvironment> kick_env =
          env.context.state && env.context.state->kick_api ? env.context.state->kick_api->env
                                                           : std::make_shared<const services::kick_api::KickEnvironment>();
      auto run = commands::kick::fetch_emote_image(std::move(kick_env), services::kick_auth::emote_image_cache(),
                                                   std::move(a.emote_id));
      co_return co_await std::move(run);
    }));
    return t;
  }();
  return table;
}

// A linear, case-sensitive search over the table. The pointer stays valid after the call because
// it points into static storage; null means the name is unknown.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Answered when a command ends by an exception instead of a result, so that
// the call is still answered once.
Outcome unexpected_end(std::string_view command, const char* what) {
  // The exception text goes only to the log; the page receives a general message with the
  // command's name. Callers pass "?" when the thrown object is not a std::exception.
  core::log::error(core::log::kTargetLib, "Beklenmeyen komut hatası ({}): {}", command, what);
  return {
      false,
      Json(core::AppError::general(fmt::format("`{}` komutu beklenmedik biçimde sonlandı", command)).display_text())};
}

// The task of one call. Everything it uses is held by value in its frame; the
// entry lives in the static table.
asio::awaitable<void> run_task(const CommandEntry& entry, core::AsyncRuntime& runtime,
                               std::function<CommandContext()> context, std::string args_json, Reply reply) {
  Outcome outcome;
  try {
    // The context is fetched when the task runs, not when invoke was called, so records set up in
    // between are seen. Fetching it inside the try means that an exception from it is answered
    // too. An empty function gives a default CommandContext instead of throwing.
    CommandEnv env{entry.name, runtime, context ? context() : CommandContext{}};
    outcome = co_await entry.run_task(env, std::move(args_json));
  } catch (const std::exception& e) {
    outcome = unexpected_end(entry.name, e.what());
  } catch (...) {
    outcome = unexpected_end(entry.name, "?");
  }
  // Placed after the try block, so an exception thrown by reply itself is not caught and answered
  // a second time.
  reply(outcome.ok, std::move(outcome.value));
}

// Runs `body` on the calling thread and answers the call once through `reply`
// with its outcome. A body that throws anything at all is answered with the
// error of an unexpected end (and logged), as a command run as a task is.
void answer_at_once(std::string_view command, const std::function<Outcome()>& body, const Reply& reply) {
  Outcome outcome;
  try {
    outcome = body();
  } catch (const std::exception& e) {
    outcome = unexpected_end(command, e.what());
  } catch (...) {
    outcome = unexpected_end(command, "?");
  }
  // Outside the try for the same reason as in run_task: a throwing reply must not lead to a second
  // answer.
  reply(outcome.ok, std::move(outcome.value));
}

}  // namespace

// The context function is stored, not called, so a Dispatcher can be built before the records
// exist. Spawned tasks refer to the runtime, which therefore has to outlive them.
Dispatcher::Dispatcher(core::AsyncRuntime& runtime, std::function<CommandContext()> context)
    : runtime_(runtime), context_(std::move(context)) {}

// False means that the name is unknown and reply has not been called, leaving the answer to the
// caller. True means only that the command was accepted: a failed command also returns true and
// reports through reply.
bool Dispatcher::invoke(std::string_view name, std::string_view args_json, Reply reply) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  if (entry->run_at_once) {
    // Capturing the args_json view is enough here, because the lambda runs and is discarded before
    // invoke returns.
    answer_at_once(entry->name, [entry, args_json] { return entry->run_at_once(entry->name, args_json); }, reply);
    return true;
  }
  // The task may outlive this call, so the argument text is copied out of the caller's view, and
  // context is copied so that the task does not read it from the Dispatcher. The lambda is not a
  // coroutine: it calls run_task, whose value parameters copy args, context and reply into the
  // frame, so the task does not depend on the lambda's captures.
  runtime_.spawn([entry, &runtime = runtime_, context = context_, args = std::string(args_json),
                  reply = std::move(reply)] { return run_task(*entry, runtime, context, args, reply); });
  return true;
}

std::vector<std::string_view> command_arg_keys(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  // An empty list is returned both for an unknown name and for a command without arguments, such
  // as get_config; use command_names to tell them apart.
  return entry == nullptr ? std::vector<std::string_view>{} : entry->arg_keys;
}

const std::vector<std::string_view>& command_names() {
  // Collected once from the table and kept in its order. The views point to the string literals
  // given in the table, so they stay valid for the whole run.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const CommandEntry& entry : command_table()) out.push_back(entry.name);
    return out;
  }();
  return names;
}

}  // namespace vantorel::app
