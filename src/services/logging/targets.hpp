#pragma once

// Log targets of the program's own modules, as the services name them; the
// texts are defined once, in core, where the platform layer finds them too.

#include "core/log_targets.hpp"

namespace vantorel::services::logging {

using core::log::kTargetChat;
using core::log::kTargetConfig;
using core::log::kTargetHlsPipe;
using core::log::kTargetLib;
using core::log::kTargetLogging;
using core::log::kTargetMpvPlayer;
using core::log::kTargetPlayer;
using core::log::kTargetPolling;
using core::log::kTargetShortcut;
using core::log::kTargetSound;
using core::log::kTargetUpdater;

}  // namespace vantorel::services::logging
