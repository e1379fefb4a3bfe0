// The first-paint gate built with ThreadSanitizer: it is disarmed from two
// threads at once (the quit requests' thread and the main thread, as the exit
// steps do) while the runtime's workers run its fallback, and a disarmed gate
// lets the runtime go of its wait. Any race on the gate (its timer takes no
// two calls at once) is reported by the sanitizer and fails the run.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

#include "app/first_paint_gate.hpp"

int main() {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  int failures = 0;
  for (int round = 0; round < 200; ++round) {
    // Every other gate is due at once: its fallback may open it while it is disarmed.
    const bool due_at_once = round % 2 == 1;
    std::atomic<int> opened{0};
    {
      vantorel::app::FirstPaintGate gate(io.get_executor(), due_at_once ? 0ms : 1h, [&opened] { ++opened; });
      std::latch go(3);
      std::thread quit_requests([&] {
        go.arrive_and_wait();
        gate.disarm();
      });
      std::thread main_thread([&] {
        go.arrive_and_wait();
        gate.disarm();
      });
      go.arrive_and_wait();
      quit_requests.join();
      main_thread.join();
    }
    if (opened > (due_at_once ? 1 : 0)) {
      std::fprintf(stderr, "FAILED: round %d: the gate opened %d times\n", round, opened.load());
      ++failures;
    }
  }
  // The workers end once nothing is left to wait for: the disarmed gates' waits
  // were called off (an hour's wait left standing would hold them here).
  work.reset();
  for (auto& worker : workers) worker.join();
  std::printf("%s\n", failures == 0 ? "passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
