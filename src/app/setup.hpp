#pragma once

// The parts of start-up that need no window: the configuration, the shared
// records of the application state, the one-time start of polling, and the
// saved geometry applied to the main window.

#include <filesystem>
#include <memory>
#include <thread>

#include "app/service_endpoints.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "platform/shell.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "services/polling/startup_cache.hpp"

namespace vantorel::app {

// Configuration folder, migration, load or repair, the shared HTTP client and
// every record of the state; the polling record is seeded from the channel
// cache, and the polling and chat records emit through `events`. The Kick
// web API, the chat and the URL guard reach the services `endpoints` name.
// With `seeding` given, the cache is not read here: the seeding is handed
// over, to be read on another thread (the channel list waits for it until
// then). Fails only when the HTTP client cannot be built.
core::Result<std::shared_ptr<AppState>> build_app_state(
    core::EventSink* events = nullptr, const core::Clock& clock = core::system_clock(),
    const ServiceEndpoints& endpoints = {},
    std::shared_ptr<services::polling::CacheSeeding>* seeding = nullptr);

// Sets the polling record's running flag in one exchange; true only for the
// call that found it unset, which is the one that starts the polling task.
bool claim_polling_start(AppState& state);

// Whether the running executable lies below a folder named "debug" (any
// letter case): development runs leave the user's shortcuts alone.
bool is_development_build(const core::Result<std::filesystem::path>& executable);

// Size (at least 820 by 560), then the position when both coordinates are
// stored, then the maximised state; failures of the window calls are ignored.
void restore_window_geometry(platform::AppWindow& window, const services::config::AppConfig& config);

// Once the toolkit has started (it sets the user's locale): the process-wide
// settings the embedded player needs, such as libmpv's C number format.
void after_toolkit_started();

// The player manager of this run: events go out through `shell`, and libmpv
// is searched for beside the executable, in its resource folder
// (../share/vantorel), in the system's library folders and, for development
// builds, below the current directory. Live loads pass the URL guard with
// the policy of `endpoints`.
std::shared_ptr<services::mpv_player::MpvPlayerManager> build_player_manager(std::thread::id ui_thread,
                                                                            platform::Shell* shell,
                                                                            const ServiceEndpoints& endpoints = {});

}  // namespace vantorel::app
