#include "platform/gtk/rendering_settings.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/process.hpp"

#include "support/test_support.hpp"

namespace rendering_settings_test {

namespace {

namespace gtk = vantorel::platform::gtk;
using vantorel::test::ScopedEnv;

std::optional<std::string> value_of(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Each variable is set to 1 when the environment has none, and a value given
// at start (also an empty one) stays as it was.
TEST(RenderingSettings, UnsetVariablesBecomeOneAndGivenOnesStay) {
  struct Case {
    std::string_view name;
    std::optional<std::string> given;
    std::string expected;
  };
  const Case cases[] = {
      {gtk::kSkiaCpuRenderingVariable, std::nullopt, "1"},
      {gtk::kSkiaCpuPaintingThreadsVariable, std::nullopt, "1"},
      {gtk::kSkiaGpuPaintingThreadsVariable, std::nullopt, "1"},
      {gtk::kSkiaCpuRenderingVariable, "0", "0"},
      {gtk::kSkiaCpuPaintingThreadsVariable, "4", "4"},
      {gtk::kSkiaGpuPaintingThreadsVariable, "", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv cpu(std::string(gtk::kSkiaCpuRenderingVariable).c_str(), std::nullopt);
    ScopedEnv cpu_threads(std::string(gtk::kSkiaCpuPaintingThreadsVariable).c_str(), std::nullopt);
    ScopedEnv gpu_threads(std::string(gtk::kSkiaGpuPaintingThreadsVariable).c_str(), std::nullopt);
    ScopedEnv given(std::string(c.name).c_str(), c.given);
    gtk::use_webkit_rendering_settings();
    EXPECT_EQ(value_of(c.name), c.expected) << c.name << " given " << c.given.value_or("(none)");
    for (const std::string_view other :
         {gtk::kSkiaCpuRenderingVariable, gtk::kSkiaCpuPaintingThreadsVariable, gtk::kSkiaGpuPaintingThreadsVariable}) {
      if (other == c.name) continue;
      EXPECT_EQ(value_of(other), "1") << other << " beside " << c.name;
    }
  }
}

// The settings are for WebKit's own processes: a program the program starts (a
// browser through xdg-open, an external player, tar) gets the environment the
// user started it with, so none of them unless the user had them.
TEST(RenderingSettings, StartedProgramsGetOnlyTheUsersValues) {
  struct Case {
    const char* label;
    std::optional<std::string> users_cpu_rendering;
    std::string expected;  // the child's WEBKIT_SKIA_ variables
  };
  const std::string cpu(gtk::kSkiaCpuRenderingVariable);
  const Case cases[] = {
      {"none given", std::nullopt, ""},
      {"one given", "0", cpu + "=0\n"},
  };
  vantorel::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv cpu_rendering(cpu.c_str(), c.users_cpu_rendering);
    ScopedEnv cpu_threads(std::string(gtk::kSkiaCpuPaintingThreadsVariable).c_str(), std::nullopt);
    ScopedEnv gpu_threads(std::string(gtk::kSkiaGpuPaintingThreadsVariable).c_str(), std::nullopt);
    gtk::use_webkit_rendering_settings();
    ASSERT_EQ(value_of(gtk::kSkiaGpuPaintingThreadsVariable), "1");  // this process, and so WebKit's, has them

    const std::string report = (dir / "env").string();
    auto child = vantorel::core::spawn_group_leader(
        "/bin/sh", {"-c", "env | grep '^WEBKIT_SKIA_' | sort > \"$0\"", report});
    ASSERT_TRUE(child.has_value());
    int status = 0;
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    EXPECT_EQ(vantorel::test::read_file(report), c.expected);
  }
}

}  // namespace

}  // namespace rendering_settings_test
