// An I/O object (socket or serial port) with one timer that ends its pending
// read at a deadline. Shared: a link's close() drops its reference while an
// exchange that is still suspended keeps its own, so nothing it touches is
// freed under it.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/errors.hpp"

#include <memory>
#include <optional>

namespace vb::ruida {

using Clock = std::chrono::steady_clock;

inline Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

template <class Stream>
class TimedIo : public std::enable_shared_from_this<TimedIo<Stream>> {
 public:
  explicit TimedIo(asio::any_io_executor ex) : stream(ex), _timer(ex) {}

  Stream stream;

  // Runs one read, started by `start(token)` on `stream`, until it completes
  // or `deadline` passes. Gives the byte count, or nothing on time-out; a
  // failure, the close of the stream and the task's cancellation throw.
  template <class Start>
  awaitable<std::optional<std::size_t>> read_until(Clock::time_point deadline, Start start) {
    _deadline = deadline;
    _waiting = true;
    _expired = false;
    _arm();
    error_code ec;
    std::size_t n = co_await start(asio::redirect_error(asio::use_awaitable, ec));
    _waiting = false;
    if (!ec) co_return n;  // data wins over a deadline that passed meanwhile
    if (_expired && ec == asio::error::operation_aborted) co_return std::nullopt;
    // Ended by our own close(): an abort, whatever the system reports for it
    // (Wine 8 completes a socket's pending receive with error 676).
    if (!stream.is_open()) throw boost::system::system_error(asio::error::operation_aborted);
    throw SystemError(ec);
  }

  // Ends any pending read at once; it sees operation_aborted.
  void close() {
    error_code ignored;
    stream.close(ignored);
    _timer.cancel();
  }

 private:
  // The timer is re-armed only when it would fire too late: one set for an
  // earlier wait fires early and then moves on to the current deadline. A
  // stream of short exchanges so costs no timer change per exchange.
  void _arm() {
    if (_armed && _timer.expiry() <= _deadline) return;
    _timer.expires_at(_deadline);
    _armed = true;
    auto id = ++_arming;
    _timer.async_wait([weak = this->weak_from_this(), id](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || id != self->_arming) return;
      self->_armed = false;
      self->_on_expiry();
    });
  }

  void _on_expiry() {
    if (!_waiting) return;
    if (Clock::now() < _deadline) return _arm();
    _expired = true;
    error_code ignored;
    stream.cancel(ignored);
  }

  asio::steady_timer _timer;
  Clock::time_point _deadline{};
  std::uint64_t _arming = 0;
  bool _armed = false;
  bool _waiting = false;
  bool _expired = false;
};

}  // namespace vb::ruida
