#pragma once

// The application state the Kick account tests run against: configuration
// files in a private folder (notifications off), the Kick client pointed at
// the fake Kick web API, and the polling record wired to the same state and
// to an event sink.

#include <filesystem>
#include <memory>

#include "app/state.hpp"
#include "core/event_sink.hpp"
#include "support/fake_kick_api.hpp"

namespace vantorel::test {

std::shared_ptr<app::AppState> account_state(const std::filesystem::path& config_dir, const FakeKickApi& server,
                                             core::EventSink& sink);

}  // namespace vantorel::test
