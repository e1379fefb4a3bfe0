#pragma once

// Moving about the real program's page from a display test: a click on what
// the page shows, the live drawer's switch and the side bar's tabs, each
// checked as it goes.

#include <fmt/format.h>

#include <string>

#include "program_driver.hpp"

namespace vantorel::test::integration {

inline std::string testid(const char* id) { return fmt::format("[data-testid={}]", id); }

inline bool click(Driver& d, const std::string& selector, const std::string& what) {
  const auto box = d.rect_of(selector);
  check(box.has_value(), "the page shows " + what);
  if (!box) return false;
  d.click_at(box->cx(), box->cy());
  return true;
}

inline bool drawer_open(Driver& d) {
  return d.eval("!!document.querySelector('[data-testid=live-drawer]')") == "true";
}

// Opens or closes the live drawer with the side bar's switch.
inline bool set_drawer(Driver& d, bool open) {
  if (drawer_open(d) == open) return true;
  if (!click(d, testid("drawer-toggle"), "the live drawer's switch")) return false;
  const bool done = Driver::spin_until([&] { return drawer_open(d) == open; }, 5s);
  check(done, fmt::format("the live drawer {}", open ? "opens" : "closes"));
  return done;
}

inline bool show_tab(Driver& d, const char* tab, const char* view_testid) {
  if (!click(d, fmt::format("[data-testid=tab-{}]", tab), fmt::format("the {} tab", tab))) return false;
  const bool shown =
      d.wait_js(fmt::format("document.querySelector('[data-testid={}]') ? true : null", view_testid), 10s) == "true";
  check(shown, fmt::format("the {} tab shows its view", tab));
  return shown;
}

}  // namespace vantorel::test::integration
