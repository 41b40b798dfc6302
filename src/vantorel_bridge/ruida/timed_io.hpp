// An I/O object (socket or serial port) with a read deadline, kept as Asio's
// timeout examples keep one: a timer per object and a deadline actor whose
// expiry cancels the pending read once the deadline has passed. A read only
// moves the deadline; the timer moves only when it would fire too late, and
// otherwise moves itself on when it fires early, so a stream of exchanges
// costs no timer operation each. (A timer raced against each read in a
// parallel group, as `read || timer.async_wait()` does, cost each job chunk
// about 5 µs more of the bridge's CPU, 45 against 39 µs, and streamed about
// a tenth fewer chunks per second on the same machine.)
// Shared: a link's close() drops its reference while an exchange that is
// still suspended keeps its own, so nothing it touches is freed under it.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/errors.hpp"

#include <memory>
#include <optional>

namespace vb::ruida {

template <class Stream>
class TimedIo : public std::enable_shared_from_this<TimedIo<Stream>> {
 public:
  explicit TimedIo(asio::any_io_executor ex) : stream(ex), _timer(ex, NONE) {}

  Stream stream;

  // Runs one read, started by `start(token)` on `stream`, until it completes
  // or `deadline` passes. Gives the byte count, or nothing on time-out; a
  // failure, the close of the stream and the task's cancellation throw.
  template <class Start>
  awaitable<std::optional<std::size_t>> read_until(Clock::time_point deadline, Start start) {
    if (!_watching) _check_deadline();
    _deadline = deadline;
    _expired = false;
    if (_timer.expiry() > deadline) _timer.expires_at(deadline);
    error_code ec;
    std::size_t n = co_await start(asio::redirect_error(asio::use_awaitable, ec));
    // No read pending: a deadline passing now must not cancel a write.
    _deadline = NONE;
    if (!ec) co_return n;  // data wins over a deadline that passed meanwhile
    if (_expired && ec == asio::error::operation_aborted) co_return std::nullopt;
    // Ended by our own close(): an abort, whatever the system reports for it
    // (Wine 8 completes a socket's pending receive with error 676).
    if (!stream.is_open()) throw boost::system::system_error(asio::error::operation_aborted);
    throw SystemError(ec);
  }

  // Ends any pending read at once (it sees operation_aborted), and the actor.
  void close() {
    error_code ignored;
    stream.close(ignored);
    _timer.cancel();
  }

 private:
  static constexpr Clock::time_point NONE = Clock::time_point::max();

  // Runs on every expiry, early or not, and on every move of the timer.
  void _check_deadline() {
    _watching = true;
    _timer.async_wait([weak = this->weak_from_this()](error_code) {
      auto self = weak.lock();
      if (!self || !self->stream.is_open()) return;
      if (self->_deadline <= Clock::now()) {
        self->_expired = true;
        self->_deadline = NONE;
        error_code ignored;
        self->stream.cancel(ignored);
      }
      self->_timer.expires_at(self->_deadline);
      self->_check_deadline();
    });
  }

  asio::steady_timer _timer;
  Clock::time_point _deadline = NONE;
  bool _watching = false;
  bool _expired = false;
};

}  // namespace vb::ruida
