#include "vantorel_bridge/core/aio.hpp"

namespace vb {

asio::thread_pool& worker_pool() {
  // Enough threads for a serial read, a serial write and a USB transfer of a
  // few sessions at once; every call returns within its device time-out.
  static asio::thread_pool pool(8);
  return pool;
}

awaitable<void> sleep_for(Clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> check_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// ---- Task ----

awaitable<void> Task::_main(std::shared_ptr<State> st, awaitable<void> body) {
  // Widen what reaches the body's waits from terminal to total cancellation.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  st->started = true;
  // A cancel() that came before the first step would be lost with the old state.
  if (st->cancel_requested) st->signal.emit(asio::cancellation_type::all);
  try {
    co_await std::move(body);
  } catch (...) {
    st->failure = std::current_exception();
  }
  st->finished = true;
  for (auto* t : st->waiters) t->cancel();
  st->waiters.clear();
  // Works around Boost 1.81 terminating when a coroutine that never suspended
  // finishes while its state still says cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
}

Task spawn(asio::any_io_executor ex, awaitable<void> body) {
  Task t;
  t._state = std::make_shared<Task::State>();
  auto st = t._state;
  // The completion handler keeps the signal alive until the task has ended.
  asio::co_spawn(ex, Task::_main(st, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  return t;
}

void Task::cancel() {
  if (!_state || _state->finished) return;
  if (!_state->started) {
    _state->cancel_requested = true;
    return;
  }
  _state->signal.emit(asio::cancellation_type::all);
}

awaitable<void> Task::wait(bool cancellable) const {
  if (!_state || _state->finished) co_return;
  auto st = _state;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  st->waiters.push_back(&timer);
  auto it = std::prev(st->waiters.end());
  error_code ec;
  auto until_ended = asio::redirect_error(asio::use_awaitable, ec);
  if (cancellable)
    co_await timer.async_wait(until_ended);
  else
    co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), until_ended));
  if (!st->finished) {
    st->waiters.erase(it);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

awaitable<void> run_to_end(awaitable<void> body) {
  auto task = spawn(co_await asio::this_coro::executor, std::move(body));
  co_await task.wait(false);
  if (auto failure = task.failure()) std::rethrow_exception(failure);
}

// ---- AsyncMutex ----

awaitable<AsyncMutex::Guard> AsyncMutex::lock(bool cancellable) {
  if (cancellable) co_await check_cancelled();
  if (!_locked && _waiters.empty()) {
    _locked = true;
    co_return Guard(this);
  }
  auto ex = co_await asio::this_coro::executor;
  auto init = [this](auto handler, asio::any_io_executor ex) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    _enqueue(std::move(handler), std::move(ex), slot);
  };
  if (cancellable) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(init, asio::use_awaitable, ex);
  } else {
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(error_code)>(init, token, ex);
  }
  // Ownership was handed over by unlock(): _locked stayed true.
  co_return Guard(this);
}

void AsyncMutex::_enqueue(asio::any_completion_handler<void(error_code)> handler, asio::any_io_executor ex,
                          asio::cancellation_slot slot) {
  auto id = _next_id++;
  _waiters.emplace_back(Waiter{id, std::move(handler), std::move(ex), slot});
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type t) {
      if (t != asio::cancellation_type::none) _cancel_waiter(id);
    });
  }
}

void AsyncMutex::_cancel_waiter(std::uint64_t id) {
  for (auto it = _waiters.begin(); it != _waiters.end(); ++it) {
    if (it->id != id) continue;
    auto h = std::move(it->handler);
    auto ex = it->ex;
    _waiters.erase(it);
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
    return;
  }
}

void AsyncMutex::unlock() {
  if (_waiters.empty()) {
    _locked = false;
    return;
  }
  auto h = std::move(_waiters.front().handler);
  auto ex = _waiters.front().ex;
  auto slot = _waiters.front().slot;
  _waiters.pop_front();
  if (slot.is_connected()) slot.clear();
  asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
}

}  // namespace vb
