#pragma once

// Where services send what the user should see as a desktop notification
// (outside the program's windows). The desktop layer shows them; tests
// record them.

#include <string_view>

namespace vantorel::core {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows `title` and `body` as plain text; a notification shown earlier with
  // the same `tag` is replaced. Returns at once and never fails: what cannot
  // be shown is the implementation's to report in the log.
  virtual void show(std::string_view tag, std::string_view title, std::string_view body) = 0;
};

}  // namespace vantorel::core
