#pragma once

// The arguments of every page command, one struct per command, and their
// strict decoding from the page's JSON argument object.
//
// Each struct lists its fields once in fields(): the camelCase key the page
// sends and the member it fills. Types: text = std::string, number = double,
// integer = std::int64_t, unsigned = std::uint32_t, boolean = bool; an optional
// argument is a std::optional that stays empty when the key is absent or null.
// Unknown keys are ignored; a key given twice is refused.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_fields.hpp"
#include "core/json_reader.hpp"
#include "services/config/app_config.hpp"
#include "services/kick_auth/emote_token.hpp"

namespace vantorel::app {

// The arguments of a command that takes none.
struct NoArgs {
  template <class F>
  void fields(F&&) {}
};

// Header names to values, as given to mpv_load_stream.
using HeaderMap = std::map<std::string, std::string>;

// --- Channel list ---------------------------------------------------------

using GetChannelsArgs = NoArgs;

struct AddChannelArgs {
  std::string channel_name;
  std::optional<std::string> group_name;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
    f("groupName", group_name);
  }
};

struct RemoveChannelArgs {
  std::string channel_name;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
  }
};

struct SetChannelGroupArgs {
  std::string channel_name;
  std::optional<std::string> group_name;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
    f("groupName", group_name);
  }
};

using RefreshChannelsArgs = NoArgs;

struct ImportChannelsArgs {
  std::string raw_input;
  template <class F>
  void fields(F&& f) {
    f("rawInput", raw_input);
  }
};

using ExportChannelsArgs = NoArgs;

using GetTopTrChannelsArgs = NoArgs;

using GetSmallTrChannelsArgs = NoArgs;

// --- Playback -------------------------------------------------------------

using DetectInstalledPlayersArgs = NoArgs;

struct PlayStreamArgs {
  std::string channel_name;
  std::optional<std::string> quality;
  std::optional<bool> force_external;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
    f("quality", quality);
    f("forceExternal", force_external);
  }
};

struct StopStreamArgs {
  std::optional<std::string> channel_name;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
  }
};

struct GetStreamInfoArgs {
  std::string channel_name;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
  }
};

struct GetHlsVariantsArgs {
  std::string master_url;
  template <class F>
  void fields(F&& f) {
    f("masterUrl", master_url);
  }
};

struct MpvLoadStreamArgs {
  std::string url;
  std::optional<HeaderMap> headers;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("url", url);
    f("headers", headers);
    f("slotId", slot_id);
  }
};

struct MpvSetBoundsArgs {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 0;
  std::optional<std::string> slot_id;
  std::optional<bool> above_parent;
  template <class F>
  void fields(F&& f) {
    f("x", x);
    f("y", y);
    f("width", width);
    f("height", height);
    f("scaleFactor", scale_factor);
    f("slotId", slot_id);
    f("aboveParent", above_parent);
  }
};

struct MpvSetVisibleArgs {
  bool visible = false;
  std::optional<std::string> slot_id;
  std::optional<bool> above_parent;
  template <class F>
  void fields(F&& f) {
    f("visible", visible);
    f("slotId", slot_id);
    f("aboveParent", above_parent);
  }
};

struct MpvSetPauseArgs {
  bool paused = false;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("paused", paused);
    f("slotId", slot_id);
  }
};

struct MpvSetVolumeArgs {
  double volume = 0;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("volume", volume);
    f("slotId", slot_id);
  }
};

struct MpvSetMuteArgs {
  bool muted = false;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("muted", muted);
    f("slotId", slot_id);
  }
};

struct MpvSeekLiveArgs {
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("slotId", slot_id);
  }
};

struct MpvSeekRelativeArgs {
  double delta_secs = 0;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("deltaSecs", delta_secs);
    f("slotId", slot_id);
  }
};

struct MpvSeekBehindLiveArgs {
  double behind_secs = 0;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("behindSecs", behind_secs);
    f("slotId", slot_id);
  }
};

struct MpvLoadVodDvrArgs {
  std::string channel_name;
  double target_secs = 0;
  std::optional<std::uint32_t> preferred_height;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
    f("targetSecs", target_secs);
    f("preferredHeight", preferred_height);
    f("slotId", slot_id);
  }
};

struct MpvUpdateLiveUrlArgs {
  std::string url;
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("url", url);
    f("slotId", slot_id);
  }
};

struct MpvStopArgs {
  std::optional<std::string> slot_id;
  template <class F>
  void fields(F&& f) {
    f("slotId", slot_id);
  }
};

using MpvStopAllArgs = NoArgs;

// --- Chat -----------------------------------------------------------------

struct ConnectChatArgs {
  std::string channel_name;
  std::optional<std::int64_t> chatroom_id;
  template <class F>
  void fields(F&& f) {
    f("channelName", channel_name);
    f("chatroomId", chatroom_id);
  }
};

using DisconnectChatArgs = NoArgs;

using GetChatStatusArgs = NoArgs;

// --- Settings and logs ----------------------------------------------------

using GetConfigArgs = NoArgs;

struct UpdateConfigArgs {
  services::config::AppConfig new_config;
  template <class F>
  void fields(F&& f) {
    f("newConfig", new_config);
  }
};

struct PlayTestSoundArgs {
  std::optional<std::string> custom_sound_path;
  std::optional<bool> is_alert;
  template <class F>
  void fields(F&& f) {
    f("customSoundPath", custom_sound_path);
    f("isAlert", is_alert);
  }
};

using CreateDesktopShortcutArgs = NoArgs;

using OpenLogsDirArgs = NoArgs;

using GetRecentLogsArgs = NoArgs;

using ClearLogsArgs = NoArgs;

using ResetConfigArgs = NoArgs;

// --- Kick account ---------------------------------------------------------

using KickOpenLoginArgs = NoArgs;

using KickAuthProfileArgs = NoArgs;

struct KickManualTokenArgs {
  std::string token;
  template <class F>
  void fields(F&& f) {
    f("token", token);
  }
};

using KickLogoutArgs = NoArgs;

using KickSyncFollowedArgs = NoArgs;

struct KickSendMessageArgs {
  std::int64_t chatroom_id = 0;
  std::string content;
  std::optional<nlohmann::json> reply;  // any JSON value describing the message replied to
  template <class F>
  void fields(F&& f) {
    f("chatroomId", chatroom_id);
    f("content", content);
    f("reply", reply);
  }
};

struct KickChannelEmotesArgs {
  std::string channel_slug;
  template <class F>
  void fields(F&& f) {
    f("channelSlug", channel_slug);
  }
};

struct KickFollowChannelArgs {
  std::string channel_slug;
  bool follow = false;
  template <class F>
  void fields(F&& f) {
    f("channelSlug", channel_slug);
    f("follow", follow);
  }
};

struct KickFormatMessageArgs {
  std::string content;
  std::vector<services::kick_auth::KickEmote> emotes;
  template <class F>
  void fields(F&& f) {
    f("content", content);
    f("emotes", emotes);
  }
};

struct KickFollowStateArgs {
  std::string channel_slug;
  template <class F>
  void fields(F&& f) {
    f("channelSlug", channel_slug);
  }
};

struct FetchEmoteImageArgs {
  std::string emote_id;
  template <class F>
  void fields(F&& f) {
    f("emoteId", emote_id);
  }
};

// --- Decoding -------------------------------------------------------------

namespace args_detail {

using core::json::Reader;
using core::json::ReadResult;

// One value of each argument type; the message of a failure is the reader's.
ReadResult<void> read_arg(Reader& r, std::string& out);
ReadResult<void> read_arg(Reader& r, double& out);
ReadResult<void> read_arg(Reader& r, std::int64_t& out);
ReadResult<void> read_arg(Reader& r, std::uint32_t& out);
ReadResult<void> read_arg(Reader& r, bool& out);
ReadResult<void> read_arg(Reader& r, HeaderMap& out);
ReadResult<void> read_arg(Reader& r, services::config::AppConfig& out);
ReadResult<void> read_arg(Reader& r, nlohmann::json& out);
ReadResult<void> read_arg(Reader& r, std::vector<services::kick_auth::KickEmote>& out);

template <class T>
ReadResult<void> read_arg(Reader& r, std::optional<T>& out) {
  return core::json::read_nullable(r, out, [](Reader& reader, T& value) { return read_arg(reader, value); });
}

// The members of the argument object: each key with its value's JSON text.
using Members = std::map<std::string, std::string_view, std::less<>>;
// Fails with the reader's message (no position) when the text is not one JSON
// object or gives a key twice.
std::expected<Members, std::string> read_members(std::string_view args_json);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace args_detail

// Decodes the arguments of `command` from the JSON text of its argument
// object. The error is the shell's argument-error text:
//   "invalid args for command `NAME`: MESSAGE" when the text is no object,
//   "invalid args `KEY` for command `NAME`: command NAME missing required key KEY",
//   "invalid args `KEY` for command `NAME`: MESSAGE" for a value that does not fit.
// Fields are checked in their listed order; the first failure is reported.
template <class Args>
std::expected<Args, std::string> decode_args(std::string_view command, std::string_view args_json) {
  auto members = args_detail::read_members(args_json);
  if (!members) return std::unexpected(fmt::format("invalid args for command `{}`: {}", command, members.error()));
  Args args{};
  std::optional<std::string> error;
  args.fields([&](std::string_view key, auto& field) {
    if (error) return;
    const auto found = members->find(key);
    if (found == members->end()) {
      if constexpr (!args_detail::is_optional<std::remove_cvref_t<decltype(field)>>::value) {
        error = fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                            command, key);
      }
      return;
    }
    core::json::Reader reader(found->second);
    if (auto ok = args_detail::read_arg(reader, field); !ok) {
      error = fmt::format("invalid args `{}` for command `{}`: {}", key, command, ok.error().message);
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return args;
}

}  // namespace vantorel::app
