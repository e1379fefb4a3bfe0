#pragma once

// The alert step of a polling cycle: compares the cycle's cards with the ones
// the previous cycle left in the channel map, raises went-live, category and
// keyword alerts (log line, "desktop-notification" event and desktop
// notification, sound), then stores the cycle's cards as the next baseline.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "services/config/channel_card.hpp"
#include "services/polling/polling_service.hpp"

namespace vantorel::services::polling {

// The alert settings of the configuration snapshot a cycle read at its start.
struct AlertSettings {
  bool notifications_enabled = true;
  bool sound_notifications_enabled = true;
  bool notify_on_category_change = true;
  std::string custom_sound_path;
  std::string alert_keywords;
};

// Runs the alert step. `previous` is the copy of the channel map the cycle took
// at its start; `cards` the cycle's final cards in order. The first call after
// start (or after sign-out) only records the baseline; an outage call raises
// nothing and leaves the channel map as it was. A channel is compared with the
// state it was last known in, however old its answer (the map keeps it while
// the channel's lookups fail and the page shows it unknown): one that comes
// back live after being offline, or live with a broadcast that began after
// the newest one known for it (a later start time than any it was seen live
// with), raises its went-live alert once; one still live with the same
// broadcast raises only what changed (category, keyword). Start times
// missing on either side, differing only in their form, or older than the
// newest known (answers that read the start from another field) tell no new
// broadcast. A channel with no
// known state before (unknown: never answered for), or none now, raises
// nothing. Never fails.
boost::asio::awaitable<void> check_alerts(PollingService& service, ChannelMap previous,
                                          std::vector<config::ChannelCard> cards, AlertSettings settings,
                                          bool outage);

// Splits at ",", trims (White_Space) and lower-cases (root locale) each piece,
// drops empty pieces; order and duplicates are kept.
std::vector<std::string> parse_alert_keywords(std::string_view alert_keywords);

// Emits "desktop-notification" with {"body": ..., "title": ...} to the windows.
// A null handle gives an error result.
core::Result<void> emit_desktop_notification(core::EventSink* app_handle, std::string_view title,
                                             std::string_view body);

}  // namespace vantorel::services::polling
