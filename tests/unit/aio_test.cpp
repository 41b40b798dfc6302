#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/errors.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace vb;
using namespace vb::testing;
using namespace std::chrono_literals;

namespace {

awaitable<void> hold(AsyncMutex& m, std::vector<std::string>& log, std::string name, Clock::duration held) {
  auto g = co_await m.lock();
  log.push_back(name + "+");
  co_await sleep_for(held);
  log.push_back(name + "-");
}

}  // namespace

TEST(AsyncMutex, WaitersAcquireInArrivalOrderEvenWhenHolderRelocks) {
  std::vector<std::string> log;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    AsyncMutex m;
    auto a = spawn(ex, [](AsyncMutex& m, std::vector<std::string>& log) -> awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto g = co_await m.lock();
        log.push_back("a" + std::to_string(i));
        co_await sleep_for(10ms);
      }
    }(m, log));
    auto held = [&m] { return m.locked(); };
    co_await wait_until(held, std::chrono::seconds(5), "a to take the lock");
    auto b = spawn(ex, hold(m, log, "b", 0ms));
    auto c = spawn(ex, hold(m, log, "c", 0ms));
    co_await a.wait();
    co_await b.wait();
    co_await c.wait();
  });
  // "a" asks again right after unlocking but goes behind b and c.
  EXPECT_EQ(log, (std::vector<std::string>{"a0", "b+", "b-", "c+", "c-", "a1"}));
}

TEST(AsyncMutex, WaiterCancelledWhileQueuedNeverHoldsTheLock) {
  std::vector<std::string> log;
  bool b_saw_cancel = false;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    AsyncMutex m;
    auto a = spawn(ex, hold(m, log, "a", 20ms));
    auto held = [&m] { return m.locked(); };
    co_await wait_until(held, std::chrono::seconds(5), "a to take the lock");
    auto b = spawn(ex, [](AsyncMutex& m, std::vector<std::string>& log, bool& seen) -> awaitable<void> {
      try {
        auto g = co_await m.lock();
        log.push_back("b+");
      } catch (const boost::system::system_error& e) {
        seen = e.code() == asio::error::operation_aborted;
      }
    }(m, log, b_saw_cancel));
    auto c = spawn(ex, hold(m, log, "c", 0ms));
    auto both_queued = [&m] { return m.waiting() == 2; };
    co_await wait_until(both_queued, std::chrono::seconds(5), "b and c to queue for the lock");
    b.cancel();
    co_await b.wait();
    EXPECT_EQ(m.waiting(), 1u);
    co_await a.wait();
    co_await c.wait();
    EXPECT_FALSE(m.locked());
  });
  EXPECT_TRUE(b_saw_cancel);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "c+", "c-"}));
}

TEST(RunBlocking, ReturnsValueAndPropagatesFailure) {
  run_loop([](asio::any_io_executor) -> awaitable<void> {
    auto get_id = [] { return std::this_thread::get_id(); };
    auto id = co_await run_blocking(get_id);
    EXPECT_NE(id, std::this_thread::get_id());
    auto fail = [] { throw Error("device gone"); };
    expect_failure<Error>(co_await failure_in(run_blocking(fail)), "device gone");
  });
}

TEST(RunBlocking, CancellationEndsWaitAtOnceAndLateResultIsDropped) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> call_started{false}, call_finished{false};
  std::exception_ptr failure;
  auto took = 0ms;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    auto t = spawn(ex,
                   [](std::shared_future<void> gate, std::atomic<bool>& started,
                      std::atomic<bool>& finished) -> awaitable<void> {
                     auto call = [gate, &started, &finished] {
                       started = true;
                       gate.wait();
                       finished = true;
                       return std::string(1 << 20, 'x');
                     };
                     auto big = co_await run_blocking(std::move(call));
                     ADD_FAILURE() << "late result delivered: " << big.size();
                   }(released, call_started, call_finished));
    auto started = [&] { return call_started.load(); };
    co_await wait_until(started, std::chrono::seconds(5), "the call to start on the pool");
    auto t0 = std::chrono::steady_clock::now();
    t.cancel();
    co_await t.wait();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    failure = t.failure();
    EXPECT_FALSE(call_finished);
    release.set_value();  // the call runs on; its result arrives after the task ended
  });
  // ctx.run() returned only after the late result came back and was dropped.
  EXPECT_TRUE(call_finished);
  EXPECT_TRUE(is_cancellation(failure));
  EXPECT_LT(took, 50ms);
}

TEST(RunBlocking, QueuedCallIsNotRunAfterCancellation) {
  std::atomic<int> runs{0};
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    asio::thread_pool one(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> blocking{false};
    bool asked = false;
    auto block = [gate, &blocking] {
      blocking = true;
      gate.wait();
    };
    auto busy = spawn(ex, run_blocking(block, one.get_executor()));
    auto queued = spawn(ex, [](std::atomic<int>& runs, asio::thread_pool& one, bool& asked) -> awaitable<void> {
      auto count = [&runs] { ++runs; };
      asked = true;  // the call is queued in the same step as this
      co_await run_blocking(count, one.get_executor());
    }(runs, one, asked));
    auto queued_behind = [&] { return blocking.load() && asked; };
    co_await wait_until(queued_behind, std::chrono::seconds(5), "a call on the pool and one queued behind it");
    queued.cancel();
    co_await queued.wait();
    release.set_value();
    co_await busy.wait();
    one.join();
  });
  EXPECT_EQ(runs, 0);
}

TEST(Task, CancelBeforeFirstStepIsNotLost) {
  bool reached_sleep_end = false;
  std::exception_ptr failure;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    auto t = spawn(ex, [](bool& flag) -> awaitable<void> {
      co_await sleep_for(5s);
      flag = true;
    }(reached_sleep_end));
    t.cancel();  // before the task has run at all
    co_await t.wait();
    failure = t.failure();
  });
  EXPECT_FALSE(reached_sleep_end);
  EXPECT_TRUE(is_cancellation(failure));
}

TEST(Task, CancellationCanBeCaughtAndTheTaskGoesOn) {
  std::vector<std::string> log;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    bool waiting = false;
    auto t = spawn(ex, [](std::vector<std::string>& log, bool& waiting) -> awaitable<void> {
      bool cancelled = false;
      try {
        waiting = true;
        co_await sleep_for(5s);
      } catch (const boost::system::system_error&) {
        cancelled = true;
      }
      if (cancelled) {
        (co_await asio::this_coro::cancellation_state).clear();
        co_await sleep_for(1ms);  // waits again after clearing the state
        log.push_back("cleaned up");
      }
    }(log, waiting));
    auto in_wait = [&waiting] { return waiting; };
    co_await wait_until(in_wait, std::chrono::seconds(5), "the task to wait");
    t.cancel();
    co_await t.wait();
    EXPECT_EQ(t.failure(), nullptr);
  });
  EXPECT_EQ(log, (std::vector<std::string>{"cleaned up"}));
}

// What runs to its end is reached by no cancellation of the task awaiting it:
// cancelled while the work waits for a lock and again while its call is
// queued on the pool, the work takes the lock and its call runs, and the
// cancellation shows at the task's next wait point after it.
TEST(RunToEnd, CancellingTheAwaitingTaskCutsNothingShortAndShowsAtItsNextWait) {
  std::vector<std::string> log;
  std::atomic<bool> ran{false};
  std::exception_ptr failure;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    asio::thread_pool one(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto block = [gate] { gate.wait(); };
    auto busy = spawn(ex, run_blocking(block, one.get_executor()));
    AsyncMutex m;
    auto holder = co_await m.lock();
    auto work = [](AsyncMutex& m, asio::thread_pool& one, std::vector<std::string>& log,
                   std::atomic<bool>& ran) -> awaitable<void> {
      auto g = co_await m.lock();
      log.push_back("locked");
      auto call = [&ran] { ran = true; };
      co_await run_blocking(call, one.get_executor());  // queued behind `block`
      log.push_back("called");
    };
    auto t = spawn(ex, [](awaitable<void> work, std::vector<std::string>& log) -> awaitable<void> {
      log.push_back("begun");
      co_await run_to_end(std::move(work));
      log.push_back("returned");
      co_await sleep_for(5s);
      log.push_back("slept");
    }(work(m, one, log, ran), log));
    auto waits_for_lock = [&m] { return m.waiting() == 1; };
    co_await wait_until(waits_for_lock, std::chrono::seconds(5), "the work to wait for the lock");
    t.cancel();
    holder.unlock();
    auto locked = [&log] { return log.size() == 2; };
    co_await wait_until(locked, std::chrono::seconds(5), "the work to take the lock");
    t.cancel();
    release.set_value();
    co_await t.wait();
    failure = t.failure();
    co_await busy.wait();
    one.join();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(log, (std::vector<std::string>{"begun", "locked", "called", "returned"}));
  EXPECT_TRUE(is_cancellation(failure));
}

TEST(RunToEnd, TheCallersCancellationNeitherCutsTheWorkShortNorEndsTheWait) {
  std::vector<std::string> log;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    bool begun = false;
    auto caller = spawn(ex, [](std::vector<std::string>& log, bool& begun) -> awaitable<void> {
      auto work = [](std::vector<std::string>& log, bool& begun) -> awaitable<void> {
        begun = true;
        co_await sleep_for(30ms);
        log.push_back("work waited");
        co_await sleep_for(1ms);  // after the caller's cancellation, too
        log.push_back("work done");
      };
      co_await run_to_end(work(log, begun));
      log.push_back("caller resumed");
      co_await sleep_for(1ms);  // the caller's own next wait meets its cancellation
      log.push_back("caller went on");
    }(log, begun));
    auto in_work = [&begun] { return begun; };
    co_await wait_until(in_work, std::chrono::seconds(5), "the work to begin");
    caller.cancel();
    co_await caller.wait();
    EXPECT_TRUE(is_cancellation(caller.failure()));
  });
  EXPECT_EQ(log, (std::vector<std::string>{"work waited", "work done", "caller resumed"}));
}

TEST(RunToEnd, RethrowsTheWorksFailure) {
  std::string text;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    auto work = []() -> awaitable<void> {
      co_await sleep_for(1ms);
      throw Error("board gone");
    };
    try {
      co_await run_to_end(work());
    } catch (...) {
      text = failure_text(std::current_exception());
    }
  });
  EXPECT_EQ(text, "board gone");
}
