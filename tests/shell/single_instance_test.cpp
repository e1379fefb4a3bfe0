#include "platform/gtk/single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/test_support.hpp"

using vantorel::platform::gtk::SingleInstance;

TEST(SingleInstance, SecondStartReachesThePrimary) {
  vantorel::test::TempDir dir;
  auto primary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  int shown = 0;
  primary->listen([&] { ++shown; });

  auto secondary = SingleInstance::acquire(dir.path());
  ASSERT_EQ(secondary->role(), SingleInstance::Role::Secondary);
  auto reached = std::async(std::launch::async, [&] { return secondary->notify_primary(); });
  // The primary answers on the GLib loop of this thread.
  while (shown == 0) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(reached.get());
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(vantorel::test::file_mode(dir / "vantorel.sock") & 0777, 0600u);

  // Once the primary has ended, the next start becomes the primary.
  secondary.reset();
  primary.reset();
  auto next = SingleInstance::acquire(dir.path());
  EXPECT_EQ(next->role(), SingleInstance::Role::Primary);
}
