#include "vantorel_bridge/outbox.hpp"

namespace vb::server {

Outbox::Outbox(WebSocket& ws)
    : _ws(ws),
      _wake(ws.get_executor(), asio::steady_timer::time_point::max()),
      _room(ws.get_executor(), asio::steady_timer::time_point::max()),
      _done(ws.get_executor(), asio::steady_timer::time_point::max()) {}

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
    std::string text = std::move(_queue.front());
    if (_latest == &_queue.front()) _latest = nullptr;
    _queue.pop_front();
    _ws.text(true);
    co_await _ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, failed));
    _queued -= text.size();
    if (failed) break;  // the connection is lost or already closed
    if (_queued < LIMIT / 2) _room.cancel();
  }
  if (!failed && _ws.is_open()) {
    error_code ignored;
    co_await _ws.async_close(*_close, asio::redirect_error(asio::use_awaitable, ignored));
  }
  _ended = true;
  _queue.clear();
  _latest = nullptr;
  _queued = 0;
  _room.cancel();
  _done.cancel();
}

awaitable<void> Outbox::push(std::string text) {
  while (_queued >= LIMIT && !closing()) {
    error_code woken;
    co_await _room.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    co_await check_cancelled();
  }
  _enqueue(std::move(text));
}

void Outbox::post(std::string text) { _enqueue(std::move(text)); }

void Outbox::post_latest(std::string text) {
  if (_latest && _queued >= LIMIT) {
    _queued = _queued - _latest->size() + text.size();
    *_latest = std::move(text);
    return;
  }
  _enqueue(std::move(text));
  if (!closing()) _latest = &_queue.back();
}

void Outbox::_enqueue(std::string text) {
  if (closing()) return;
  _queued += text.size();
  _queue.push_back(std::move(text));
  _wake.cancel();
}

void Outbox::close(websocket::close_reason why) {
  if (closing()) return;
  _close = std::move(why);
  _wake.cancel();
  _room.cancel();
}

awaitable<void> Outbox::closed() {
  while (_started && !_ended) {
    error_code woken;
    co_await _done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    co_await check_cancelled();
  }
}

}  // namespace vb::server
