#include "app/page_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/chat/chat_service.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace page_process_test {

using namespace vantorel::app;
using vantorel::core::FakeClock;
using vantorel::core::log::Level;
using vantorel::platform::PageProcessEnd;
using vantorel::platform::PageRecovery;
using vantorel::services::mpv_player::MpvPlayerManager;
using vantorel::test::CapturingSink;
using vantorel::test::RecordingEventSink;

namespace {

constexpr const char* kReloaded =
    "Sayfa i\xC5\x9Flemi \xC3\xA7\xC3\xB6kt\xC3\xBC; oynat\xC4\xB1""c\xC4\xB1lar durduruldu, sayfa yeniden y\xC3\xBCkleniyor.";
constexpr const char* kGaveUp =
    "Sayfa i\xC5\x9Flemi \xC3\xA7\xC3\xB6kt\xC3\xBC (120 saniye i\xC3\xA7inde 3. kez); sayfa yeniden y\xC3\xBCklenmiyor.";

struct Case {
  const char* name;
  std::vector<int> ends_at;  // seconds after the start, in order
  std::vector<PageRecovery> answers;
};

class PageProcessTest : public ::testing::Test {
 protected:
  PageProcessTest() {
    handles_.mpv = std::make_shared<MpvPlayerManager>(std::this_thread::get_id(), &events_);
    handles_.state = std::make_shared<AppState>();
    handles_.state->chat = std::make_shared<vantorel::services::chat::ChatService>();
    handles_.state->chat->app_handle = &events_;
  }

  PageRecovery end(PageProcessEnds& ends, PageProcessEnd why = PageProcessEnd::Crashed) {
    const auto answer = on_page_process_ended(handles_, ends, why, io_.get_executor());
    io_.restart();
    io_.run();
    return answer;
  }

  FakeClock clock_;
  RecordingEventSink events_;
  AppHandles handles_;
  boost::asio::io_context io_;
};

}  // namespace

// The page loads again until its process has ended three times within two
// minutes of the earliest end still counted; each end is one log line.
TEST_F(PageProcessTest, ThePageLoadsAgainUntilItsProcessKeepsEnding) {
  using enum PageRecovery;
  const std::vector<Case> cases = {
      {"three ends in ten seconds", {0, 5, 10}, {Reload, Reload, GiveUp}},
      {"ends two minutes apart", {0, 120, 240, 360}, {Reload, Reload, Reload, Reload}},
      {"the earliest end leaves the window", {0, 60, 130, 140}, {Reload, Reload, Reload, GiveUp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturingSink lines;
    PageProcessEnds ends(clock_);
    auto at = clock_.steady_now();
    std::vector<PageRecovery> answers;
    for (const int second : c.ends_at) {
      const auto due = at + std::chrono::seconds(second) - clock_.steady_now();
      clock_.advance(due);
      answers.push_back(end(ends));
    }
    EXPECT_EQ(answers, c.answers);
    const auto logged = lines.lines();
    ASSERT_EQ(logged.size(), c.answers.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i].target, "vantorel_lib");
      if (c.answers[i] == Reload) {
        EXPECT_EQ(logged[i].level, Level::Warn);
        EXPECT_EQ(logged[i].message, kReloaded);
      } else {
        EXPECT_EQ(logged[i].level, Level::Error);
        EXPECT_EQ(logged[i].message, kGaveUp);
      }
    }
  }
}

// Whatever comes next, nothing the old page started goes on: a stream load it
// sent before it died is dropped when it reaches its slot, and its chat
// connection ends (the new page hears that it is closed).
TEST_F(PageProcessTest, WhatTheOldPagePlayedStops) {
  for (const std::size_t limit : {std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(limit);
    PageProcessEnds ends(clock_, limit);
    events_.clear();
    const auto main_ticket = handles_.mpv->stop_ticket("main");
    const auto squad_ticket = handles_.mpv->stop_ticket("squad-2");
    const auto answer = end(ends, PageProcessEnd::MemoryLimit);
    EXPECT_EQ(answer, limit == 1 ? PageRecovery::GiveUp : PageRecovery::Reload);
    EXPECT_NE(handles_.mpv->stop_ticket("main"), main_ticket);
    EXPECT_NE(handles_.mpv->stop_ticket("squad-2"), squad_ticket);
    const auto closed = events_.events_named("chat-connection-state");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].payload, false);
  }
}

// Once the exit steps have begun (here a system request to end), a loss
// loads no page and shows no message, however many come, and is not counted.
TEST_F(PageProcessTest, ALossDuringTheExitStepsLoadsNothing) {
  const CapturingSink lines;
  PageProcessEnds ends(clock_);
  handle_quit_request(handles_, "SIGTERM");
  for (int n = 0; n < 4; ++n) EXPECT_EQ(end(ends), PageRecovery::Ending);
  EXPECT_EQ(ends.recent(), 0u);
  for (const auto& line : lines.lines()) {
    EXPECT_NE(line.level, Level::Error) << line.message;
    EXPECT_EQ(line.message.find("yeniden y\xC3\xBCkleniyor"), std::string::npos) << line.message;
  }
}

// Before setup has built the records there is nothing to stop; the answer is the same.
TEST_F(PageProcessTest, AnEndBeforeSetupOnlyDecides) {
  handles_.mpv.reset();
  handles_.state.reset();
  const CapturingSink lines;
  PageProcessEnds ends(clock_);
  EXPECT_EQ(end(ends, PageProcessEnd::Other), PageRecovery::Reload);
  const auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].message.find("beklenmedik"), std::string::npos);
}

}  // namespace page_process_test
