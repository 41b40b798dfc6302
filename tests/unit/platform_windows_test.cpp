// The console's events on Windows, delivered as the system does: on a thread
// of its own, which the process ends as soon as the handler returns.
#include "vantorel_bridge/core/platform_windows.hpp"
#include "vantorel_bridge/core/platform.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace vb;
using namespace std::chrono_literals;

TEST(Console, CloseBreakLogoffAndShutdownStopOnTheLoopAndHoldTheSystemUntilMainIsDone) {
  const struct {
    const char* name;
    DWORD event;
  } cases[] = {{"close", CTRL_CLOSE_EVENT},
               {"break", CTRL_BREAK_EVENT},
               {"logoff", CTRL_LOGOFF_EVENT},
               {"shutdown", CTRL_SHUTDOWN_EVENT}};
  for (const auto& c : cases) {
    asio::io_context loop(1);
    std::atomic<bool> stopped{false};
    std::thread::id stopped_on;
    auto console = std::make_unique<Console>(loop.get_executor(), [&] {
      stopped_on = std::this_thread::get_id();
      stopped = true;
    });
    auto handled = std::async(std::launch::async, [&] { return detail::on_console_event(c.event); });
    auto work = asio::make_work_guard(loop);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stopped && std::chrono::steady_clock::now() < deadline) loop.run_for(10ms);
    EXPECT_TRUE(stopped) << c.name;
    EXPECT_EQ(stopped_on, std::this_thread::get_id()) << c.name;
    // Still held while main prints "Bridge stopped.", let go once it is done.
    EXPECT_EQ(handled.wait_for(200ms), std::future_status::timeout) << c.name;
    console.reset();
    ASSERT_EQ(handled.wait_for(1s), std::future_status::ready) << c.name;
    EXPECT_TRUE(handled.get()) << c.name;
  }
}

TEST(Console, CtrlCIsLeftToTheSignalAndAnEventAfterMainIsDoneWaitsForNothing) {
  asio::io_context loop(1);
  bool stopped = false;
  auto console = std::make_unique<Console>(loop.get_executor(), [&] { stopped = true; });
  EXPECT_FALSE(detail::on_console_event(CTRL_C_EVENT));
  console.reset();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(detail::on_console_event(CTRL_CLOSE_EVENT));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  loop.run();
  EXPECT_FALSE(stopped);
}

// The console's input modes need a console. Under Wine a pseudo-terminal as
// standard input gives the program one; tests/e2e/test_server_lifecycle.py
// runs these so. Without a console (ctest's own runs) they skip.
class ConsoleModes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GetConsoleMode(input, &user)) GTEST_SKIP() << "standard input is no console";
    // As a user's console usually is: QuickEdit on.
    ASSERT_TRUE(SetConsoleMode(input, user | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS));
    user = mode();
    ASSERT_TRUE(user & ENABLE_QUICK_EDIT_MODE) << user;
  }
  DWORD mode() const {
    DWORD now = 0;
    GetConsoleMode(input, &now);
    return now;
  }
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD user = 0;
  asio::io_context loop{1};
};

TEST_F(ConsoleModes, QuickEditIsOffWhileTheBridgeRunsAndTheUsersModeComesBack) {
  {
    Console console(loop.get_executor(), [] {});
    EXPECT_EQ(mode(), user & ~ENABLE_QUICK_EDIT_MODE);
  }
  EXPECT_EQ(mode(), user);
}

TEST_F(ConsoleModes, ACloseThatOutlastsTheGraceTimeGivesTheModeBackBeforeTheSystemEndsTheProcess) {
  Console console(loop.get_executor(), [] {});
  // Main never finishes: nothing runs the loop.
  EXPECT_TRUE(detail::on_console_event(CTRL_CLOSE_EVENT));
  EXPECT_EQ(mode(), user);
}
