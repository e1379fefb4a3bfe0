#pragma once

// The last exit step before the process ends or starts again: after it nothing
// runs on the workers, and nothing they were in the middle of stays behind in
// the temporary folder.

#include "core/async.hpp"
#include "services/updater/updater.hpp"

namespace vantorel::app {

// On the main thread, once the event loop has ended. The update under way (if
// `updater` is given) is broken off and waited for while the workers still
// run, since it ends on them and removes its download folder as it does; then
// the workers stop; then the output folders of the curl batch runs they were
// in the middle of are removed, as those tasks never resume to do it.
void stop_workers(core::AsyncRuntime& runtime, services::updater::Updater* updater);

}  // namespace vantorel::app
