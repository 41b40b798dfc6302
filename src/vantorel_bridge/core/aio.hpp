// The asynchronous core: one event-loop thread runs every task; blocking
// device calls run on a worker pool and resume their task on the loop.
//
//   co_await run_blocking([&] { return port.read(...); });   // cancellable wait
//   Task t = spawn(ex, job());  t.cancel();  co_await t.wait();
//   co_await run_to_end(cleanup());                          // never cut short
//   auto guard = co_await mutex.lock();                      // fair, FIFO
#pragma once
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>

namespace vb {

namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// The shared pool for blocking calls (serial open, USB transfers, ...).
asio::thread_pool& worker_pool();

// A timer wait on the event loop; cancellable like any other wait.
awaitable<void> sleep_for(Clock::duration delay);

// Throws operation_aborted when the calling task has been cancelled; for
// fast paths that complete without waiting.
awaitable<void> check_cancelled();

namespace detail {

template <class Handler>
struct BlockingOp {
  std::optional<Handler> handler;
  asio::cancellation_slot slot;
  asio::executor_work_guard<asio::any_io_executor> work;
  std::atomic<bool> abandoned{false};

  explicit BlockingOp(asio::any_io_executor ex) : work(ex) {}

  // Runs on the event loop; the first of result and cancellation wins.
  template <class... V>
  void complete(std::exception_ptr e, V&&... v) {
    if (!handler) return;
    if (slot.is_connected()) slot.clear();
    Handler h = std::move(*handler);
    handler.reset();
    std::move(h)(e, std::forward<V>(v)...);
  }
};

template <class R>
struct blocking_signature {
  using type = void(std::exception_ptr, R);
};
template <>
struct blocking_signature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `f` on `pool_ex` (the worker pool by default) and waits for its result
// without blocking the loop. A cancellation ends the wait at once; the call
// runs on and its late result is dropped on the loop. A call still queued
// when the wait is cancelled is not run at all. Calls posted to one strand
// of the pool never overlap. The result type must be default-constructible.
//
// Compiler note (GCC 12): a lambda or aggregate temporary written inside a
// co_await expression may be destroyed twice. Name it first:
//   auto call = [port] { return port->read(); };
//   auto bytes = co_await run_blocking(std::move(call));
template <class F, class PoolExecutor = asio::thread_pool::executor_type>
auto run_blocking(F f, PoolExecutor pool_ex = worker_pool().get_executor()) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>);
  auto init = [](auto handler, F f, PoolExecutor pool_ex) {
    using Op = detail::BlockingOp<decltype(handler)>;
    asio::any_io_executor loop = asio::get_associated_executor(handler);
    auto op = std::make_shared<Op>(loop);
    op->slot = asio::get_associated_cancellation_slot(handler);
    op->handler.emplace(std::move(handler));
    if (op->slot.is_connected()) {
      op->slot.assign([weak = std::weak_ptr<Op>(op), loop](asio::cancellation_type t) {
        if (t == asio::cancellation_type::none) return;
        if (auto o = weak.lock()) o->abandoned = true;
        asio::post(loop, [weak] {
          auto o = weak.lock();
          if (!o) return;
          auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
          if constexpr (std::is_void_v<R>)
            o->complete(aborted);
          else
            o->complete(aborted, R{});
        });
      });
    }
    asio::post(pool_ex, [op, loop, f = std::move(f)]() mutable {
      if (op->abandoned) return;
      std::exception_ptr e;
      if constexpr (std::is_void_v<R>) {
        try {
          f();
        } catch (...) {
          e = std::current_exception();
        }
        // The failure moves to the loop: the last reference must not die here.
        asio::post(loop, [op, e = std::move(e)]() mutable { op->complete(std::move(e)); });
      } else {
        R v{};
        try {
          v = f();
        } catch (...) {
          e = std::current_exception();
        }
        asio::post(loop,
                   [op, e = std::move(e), v = std::move(v)]() mutable { op->complete(std::move(e), std::move(v)); });
      }
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::blocking_signature<R>::type>(
      init, asio::use_awaitable, std::move(f), pool_ex);
}

// A cancellable activity on the event loop. cancel() makes the task's next
// wait point fail with operation_aborted, which the task may catch.
class Task {
 public:
  Task() = default;

  bool valid() const { return _state != nullptr; }
  bool done() const { return _state && _state->finished; }
  // Requests cancellation; harmless after the task has ended.
  void cancel();
  // Waits until the task has ended; the task's own failure is not rethrown.
  // `cancellable` false: the wait ignores the caller's cancellation.
  awaitable<void> wait(bool cancellable = true) const;
  // What ended the task, if it failed (cancellations included).
  std::exception_ptr failure() const { return _state ? _state->failure : nullptr; }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool started = false;
    bool cancel_requested = false;
    bool finished = false;
    std::exception_ptr failure;
    std::list<asio::steady_timer*> waiters;
  };
  friend Task spawn(asio::any_io_executor ex, awaitable<void> body);
  static awaitable<void> _main(std::shared_ptr<State> st, awaitable<void> body);
  std::shared_ptr<State> _state;
};

Task spawn(asio::any_io_executor ex, awaitable<void> body);

// Runs `body` as a task of its own, which no cancellation reaches, and waits
// for its end whatever happens to the caller meanwhile; then rethrows the
// body's failure. For work that must not be cut short once it has begun (a
// session's cleanup, which switches the devices off, while its connection
// ends or the bridge stops). Like any co_await, the call fails at once, and
// runs nothing, when the caller has been cancelled before it.
awaitable<void> run_to_end(awaitable<void> body);

// A fair asynchronous mutex: waiters acquire in arrival order, and unlock
// hands ownership straight to the first waiter, so a task that unlocks and
// locks again goes behind those already queued. A waiter cancelled while
// queued leaves without ever holding the lock.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : _m(m) {}
    Guard(Guard&& o) noexcept : _m(std::exchange(o._m, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        _m = std::exchange(o._m, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (_m) std::exchange(_m, nullptr)->unlock();
    }
    bool owns_lock() const { return _m != nullptr; }

   private:
    AsyncMutex* _m = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // `cancellable` false: the wait ignores the task's cancellation.
  awaitable<Guard> lock(bool cancellable = true);
  void unlock();
  bool locked() const { return _locked; }
  std::size_t waiting() const { return _waiters.size(); }

 private:
  struct Waiter {
    std::uint64_t id;
    asio::any_completion_handler<void(error_code)> handler;
    asio::any_io_executor ex;
    asio::cancellation_slot slot;
  };
  void _enqueue(asio::any_completion_handler<void(error_code)> handler, asio::any_io_executor ex,
                asio::cancellation_slot slot);
  void _cancel_waiter(std::uint64_t id);

  bool _locked = false;
  std::uint64_t _next_id = 0;
  std::list<Waiter> _waiters;
};

}  // namespace vb
