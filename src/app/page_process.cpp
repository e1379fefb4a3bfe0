#include "app/page_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "services/chat/chat_service.hpp"
#include "services/logging/targets.hpp"
#include "services/mpv_player/player_manager.hpp"

namespace vantorel::app {

namespace {

using services::logging::kTargetLib;

const char* ended_text(platform::PageProcessEnd why) {
  switch (why) {
    case platform::PageProcessEnd::Crashed:
      return "çöktü";
    case platform::PageProcessEnd::MemoryLimit:
      return "bellek sınırını aştığı için kapatıldı";
    case platform::PageProcessEnd::Other:
      break;
  }
  return "beklenmedik biçimde sona erdi";
}

}  // namespace

PageProcessEnds::PageProcessEnds(const core::Clock& clock, std::size_t limit, std::chrono::seconds window)
    : clock_(clock), limit_(limit), window_(window) {}

bool PageProcessEnds::record() {
  const auto now = clock_.steady_now();
  while (!ends_.empty() && now - ends_.front() >= window_) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < limit_;
}

platform::PageRecovery on_page_process_ended(AppHandles& handles, PageProcessEnds& ends, platform::PageProcessEnd why,
                                             const boost::asio::any_io_executor& executor) {
  // The program is on its way out: its exit steps stop what plays, and no
  // page is loaded for a window that is going.
  if (handles.exit_steps_begun) {
    core::log::info(kTargetLib, "Sayfa işlemi {}; uygulama kapanırken sayfa yeniden yüklenmiyor.", ended_text(why));
    return platform::PageRecovery::Ending;
  }
  // The new page starts with nothing playing, as after a start: what the old
  // one played stops, whether or not a new one comes.
  if (handles.mpv) handles.mpv->stop_all_slots();
  if (handles.state && handles.state->chat) {
    boost::asio::co_spawn(executor, services::chat::stop_chat(handles.state->chat), boost::asio::detached);
  }
  if (ends.record()) {
    core::log::warn(kTargetLib, "Sayfa işlemi {}; oynatıcılar durduruldu, sayfa yeniden yükleniyor.", ended_text(why));
    return platform::PageRecovery::Reload;
  }
  core::log::error(kTargetLib, "Sayfa işlemi {} ({} saniye içinde {}. kez); sayfa yeniden yüklenmiyor.", ended_text(why),
                   ends.window().count(), ends.recent());
  return platform::PageRecovery::GiveUp;
}

}  // namespace vantorel::app
