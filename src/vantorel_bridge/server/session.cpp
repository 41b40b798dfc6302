#include "vantorel_bridge/server/session.hpp"

#include "vantorel_bridge/jcz/controller.hpp"
#include "vantorel_bridge/ruida/link.hpp"
#include "vantorel_bridge/serial/backend.hpp"

namespace vb::server {
namespace {

// The WebSocket layer's own limits: its handshakes get CLOSE_TIMEOUT; a
// silent browser is pinged and, still silent, dropped after PEER_TIMEOUT.
// The conversation's reader keeps a read pending while a request is handled
// (conversation.cpp), so answers to pings are seen in every state.
websocket::stream_base::timeout timeouts() {
  websocket::stream_base::timeout t;
  t.handshake_timeout = CLOSE_TIMEOUT;
  t.idle_timeout = PEER_TIMEOUT;
  t.keep_alive_pings = true;
  return t;
}

}  // namespace

Session::Session(WebSocket accepted) : ws(std::move(accepted)), _outbox(ws), _deadline(ws.get_executor()) {
  ws.set_option(timeouts());
}
Session::~Session() = default;

awaitable<void> Session::send(std::string text) { co_await _outbox.push(std::move(text)); }

awaitable<void> Session::send_pieces(std::function<bool(std::string&)> next) {
  co_await _outbox.push_pieces(std::move(next));
}

void Session::post(std::string text) { _outbox.post(std::move(text)); }

void Session::post_latest(std::string text) { _outbox.post_latest(std::move(text)); }

void Session::start() {
  _outbox.start(shared_from_this());
  // Called inside the reader's read, as the browser's close frame arrives:
  // Beast answers it and tears the connection down from there.
  ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
    auto self = weak.lock();
    if (self && kind == websocket::frame_type::close && !self->closing()) {
      self->_outbox.closed_by_peer();
      self->_closing(CLOSE_TIMEOUT);
    }
  });
}

void Session::close(websocket::close_reason why, Clock::duration within) {
  bool was_closing = closing();
  _outbox.close(std::move(why));
  if (!was_closing || Clock::now() + within < _deadline.expiry()) _closing(within);
}

void Session::_closing(Clock::duration within) {
  set_deadline(within, [](Session& s) { s.abort(); });
  std::exchange(_conversation, Task()).cancel();
}

void Session::end_with_close(Task conversation) {
  _conversation = std::move(conversation);
  if (closing()) std::exchange(_conversation, Task()).cancel();
}

void Session::abort() {
  error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  // Closing the socket ends only the operations that wait on it. Beast 1.81
  // can leave a read and our close each suspended inside the stream, waiting
  // for the lock that the other holds: a read that begins with a close frame
  // already buffered (it came behind other frames) holds the read lock while
  // it defers the frame to the control callback; our close frame goes out
  // meanwhile, and the close then waits for the read lock while holding the
  // write lock that the read needs next. Nothing in the stream wakes either,
  // and both hold this session and the event loop for ever; their
  // cancellation ends them.
  _reads_stop.emit(asio::cancellation_type::terminal);
  _outbox.abort();
}

void Session::set_deadline(Clock::duration delay, std::function<void(Session&)> action) {
  // A deadline that has already expired cannot be cancelled any more; its
  // number tells it from the one that replaced it.
  auto id = ++_deadline_id;
  _deadline.expires_after(delay);
  _deadline.async_wait([weak = weak_from_this(), id, action = std::move(action)](error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->_deadline_id == id) action(*self);
  });
}

void Session::clear_deadline() {
  if (closing()) return;  // the close deadline stays
  ++_deadline_id;
  _deadline.cancel();
}

awaitable<void> Session::cleanup() { co_await run_to_end(_close_devices(shared_from_this())); }

awaitable<void> Session::_close_devices(std::shared_ptr<Session> self) {
  self->ruida_job.end();  // sets ruida_abort and cancels job_task, without waiting
  if (self->serial) {
    co_await self->serial->close();
    self->serial.reset();
  }
  if (self->ruida) {
    self->ruida->close();
    self->ruida.reset();
  }
  if (self->jcz) {
    co_await self->jcz->close();
    self->jcz.reset();
  }
}

}  // namespace vb::server
