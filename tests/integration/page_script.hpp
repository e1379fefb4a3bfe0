#pragma once

// Scripts run in the real program's page from a display test: one evaluation
// with its JSON result, and polling until a script returns something.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/gtk/gtk_shell.hpp"

namespace vantorel::test::integration {

// Runs a script in the page and hands its JSON result ("error: ..." when it threw) to `then`.
inline void evaluate(platform::gtk::GtkShell& shell, const std::string& script, std::function<void(std::string)> then) {
  auto* callback = new std::function<void(std::string)>(std::move(then));
  webkit_web_view_evaluate_javascript(
      shell.main_web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* cb = static_cast<std::function<void(std::string)>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          text = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          text = std::string("error: ") + (error != nullptr ? error->message : "?");
          g_clear_error(&error);
        }
        (*cb)(text);
        delete cb;
      },
      callback);
}

// Polls `script` every 100 ms until it returns something other than null, at most `tries` times.
inline void wait_for(platform::gtk::GtkShell& shell, std::string script, int tries,
                     std::function<void(std::string)> then) {
  evaluate(shell, script, [&shell, script, tries, then](std::string value) {
    if ((value == "null" || value.starts_with("error")) && tries > 0) {
      g_timeout_add(100, +[](gpointer data) -> gboolean {
        auto* again = static_cast<std::function<void()>*>(data);
        (*again)();
        delete again;
        return G_SOURCE_REMOVE;
      }, new std::function<void()>([&shell, script, tries, then] { wait_for(shell, script, tries - 1, then); }));
      return;
    }
    then(value);
  });
}

}  // namespace vantorel::test::integration
