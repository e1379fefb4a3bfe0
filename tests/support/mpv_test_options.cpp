#include "support/mpv_test_options.hpp"

#if defined(VANTOREL_TESTING)

#include <atomic>
#include <mutex>

namespace vantorel::test {
namespace {
std::mutex options_mutex;
// Kept for the process: the slot thread reads the list through a pointer.
MpvOptionList* current_options = nullptr;
std::atomic<bool> catch_up_off{false};
}  // namespace

void set_mpv_catch_up_disabled(bool disabled) { catch_up_off = disabled; }

void set_mpv_startup_options(MpvOptionList options) {
  std::lock_guard lock(options_mutex);
  // Earlier lists are left in place (a slot may still be reading one).
  current_options = options.empty() ? nullptr : new MpvOptionList(std::move(options));
}

}  // namespace vantorel::test

// The player's hook: defined only in test programs.
namespace vantorel::services::mpv_player::test_hook {
const std::vector<std::pair<std::string, std::string>>* startup_options() {
  std::lock_guard lock(vantorel::test::options_mutex);
  return vantorel::test::current_options;
}
bool catch_up_disabled() { return vantorel::test::catch_up_off.load(); }
}  // namespace vantorel::services::mpv_player::test_hook

#endif
