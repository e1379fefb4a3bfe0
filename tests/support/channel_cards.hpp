#pragma once

// Channel cards as the tests write them: a name, live or not, and the title
// and category the alerts compare.

#include <string>
#include <utility>

#include "services/config/channel_card.hpp"

namespace vantorel::test {

inline services::config::ChannelCard card(std::string name, bool live, std::string title = {},
                                          std::string category = {}) {
  services::config::ChannelCard c;
  c.channel_name = std::move(name);
  c.is_live = live;
  c.title = std::move(title);
  c.category = std::move(category);
  return c;
}

}  // namespace vantorel::test
