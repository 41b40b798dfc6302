#include "vantorel_bridge/server/outbox.hpp"

namespace vb::server {

Outbox::Outbox(WebSocket& ws)
    : _ws(ws),
      _wake(ws.get_executor(), asio::steady_timer::time_point::max()),
      _room(ws.get_executor(), asio::steady_timer::time_point::max()) {}

void Outbox::start(std::shared_ptr<void> owner) {
  _started = true;
  asio::co_spawn(_ws.get_executor(), _run(std::move(owner)), asio::detached);
}

awaitable<void> Outbox::_run(std::shared_ptr<void>) {
  error_code failed;
  for (;;) {
    if (_queue.empty()) {
      if (_close) break;
      error_code woken;
      co_await _wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      continue;
    }
    // Out of the queue before the write: post_latest() must not replace it now.
    Item item = std::move(_queue.front());
    if (_latest == &_queue.front().text) _latest = nullptr;
    _queue.pop_front();
    failed = co_await _write(item);
    _queued -= item.text.size();
    if (item.written) item.written->cancel();
    if (failed) break;  // the connection is lost or already closed
    if (_queued < LIMIT / 2) _room.cancel();
  }
  if (!failed && !_peer_closed && _ws.is_open()) {
    error_code ignored;
    co_await _ws.async_close(*_close, _until_abort(ignored));
  }
  _ended = true;
  for (auto& item : _queue)
    if (item.written) item.written->cancel();
  _queue.clear();
  _latest = nullptr;
  _queued = 0;
  _room.cancel();
}

awaitable<error_code> Outbox::_write(Item& item) {
  error_code failed;
  _ws.text(true);
  if (!item.pieces) {
    co_await _ws.async_write(asio::buffer(item.text), _until_abort(failed));
    co_return failed;
  }
  std::string frame;
  for (bool more = true; more && !failed;) {
    frame.clear();
    more = item.pieces(frame);
    co_await _ws.async_write_some(!more, asio::buffer(frame), _until_abort(failed));
  }
  co_return failed;
}

awaitable<void> Outbox::_wait_for_room(bool cancellable) {
  while (_queued >= LIMIT && !closing()) {
    error_code woken;
    if (cancellable) {
      co_await _room.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      co_await check_cancelled();
    } else {
      co_await _room.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                             asio::redirect_error(asio::use_awaitable, woken)));
    }
  }
}

awaitable<void> Outbox::push(std::string text) {
  co_await _wait_for_room(true);
  _enqueue({std::move(text), {}, {}});
}

awaitable<void> Outbox::push_pieces(std::function<bool(std::string&)> next) {
  co_await _wait_for_room(false);
  if (closing()) co_return;
  auto written = std::make_shared<asio::steady_timer>(_ws.get_executor(), asio::steady_timer::time_point::max());
  _enqueue({{}, std::move(next), written});
  error_code woken;
  co_await written->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                            asio::redirect_error(asio::use_awaitable, woken)));
}

void Outbox::post(std::string text) { _enqueue({std::move(text), {}, {}}); }

void Outbox::post_latest(std::string text) {
  if (_latest && _queued >= LIMIT) {
    _queued = _queued - _latest->size() + text.size();
    *_latest = std::move(text);
    return;
  }
  _enqueue({std::move(text), {}, {}});
  if (!closing()) _latest = &_queue.back().text;
}

void Outbox::_enqueue(Item item) {
  if (closing()) return;
  _queued += item.text.size();
  _queue.push_back(std::move(item));
  _wake.cancel();
}

void Outbox::close(websocket::close_reason why) {
  if (closing()) return;
  _close = std::move(why);
  _wake.cancel();
  _room.cancel();
}

void Outbox::closed_by_peer() {
  _peer_closed = true;
  close(websocket::close_code::normal);
}

awaitable<void> Outbox::closed() {
  while (_started && !_ended) {
    error_code woken;
    co_await _room.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    co_await check_cancelled();
  }
}

}  // namespace vb::server
