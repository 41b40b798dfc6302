// The outgoing side of one WebSocket connection: a bounded queue of text
// messages that one writer task drains, one write at a time as Beast
// requires, and at the end the close frame, after what was queued before it.
// Producers that can wait do so while the browser has not taken LIMIT bytes;
// a slow browser thereby holds back its producers instead of growing a queue.
//
//   Outbox out(ws);
//   out.start(owner);              // after the upgrade; `owner` keeps `ws` alive
//   co_await out.push(text);       // waits while LIMIT bytes are queued
//   out.post(text);                // never waits
//   co_await out.push_pieces(next); // one message, written as `next` makes it
//   out.close(reason);
//   co_await out.closed();
#pragma once
#include "vantorel_bridge/core/aio.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace vb::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The stream beneath the WebSocket keeps what the read of the upgrade request
// took past the request's end (a first message sent in the same packet), and
// the WebSocket reads that first.
using Transport = beast::buffered_read_stream<asio::ip::tcp::socket, beast::flat_buffer>;
using WebSocket = websocket::stream<Transport>;

class Outbox {
 public:
  // Bytes queued (the write under way included) at which push() waits; it
  // goes on once the browser has taken half of them.
  static constexpr std::size_t LIMIT = 256 * 1024;

  explicit Outbox(WebSocket& ws);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the writer task; it holds `owner`, which must keep the stream alive.
  void start(std::shared_ptr<void> owner);

  // Queues one message, first waiting while LIMIT bytes are queued. The wait
  // ends with the calling task's cancellation (the message is then not sent).
  // Once the connection is closing, the message is dropped.
  awaitable<void> push(std::string text);
  // Queues one message that the writer asks `next` for frame by frame (it
  // appends a frame's text, false after the last), first waiting as push()
  // does, then until the last frame is written or the connection has ended,
  // so that `next` may read what its caller holds. Neither wait ends with the
  // caller's cancellation: a connection ends within its close deadline.
  awaitable<void> push_pieces(std::function<bool(std::string&)> next);
  // Queues one message at once, beyond the limit: for callers that cannot wait.
  void post(std::string text);
  // Like post(), but while LIMIT bytes are queued it replaces the message of
  // the previous post_latest() that is still waiting: for reports of which
  // only the newest counts.
  void post_latest(std::string text);

  // Queues the close frame behind what is queued; messages after it are dropped.
  void close(websocket::close_reason why);
  // The browser's close frame has come: Beast answers it, and nothing more is sent.
  void closed_by_peer();
  bool closing() const { return _close.has_value() || _ended; }
  // Cancels the writer's write or close, once the socket has been closed:
  // the writer then ends (see Session::abort for why closing is not enough).
  void abort() { _abort.emit(asio::cancellation_type::terminal); }
  // Waits until the writer has ended: the close handshake is over or the
  // connection failed. At once when the writer never started.
  awaitable<void> closed();

  std::size_t queued_bytes() const { return _queued; }

 private:
  // A whole message, or one made piece by piece; `written` wakes its pusher.
  struct Item {
    std::string text;
    std::function<bool(std::string&)> pieces;
    std::shared_ptr<asio::steady_timer> written;
  };
  awaitable<void> _run(std::shared_ptr<void> owner);
  awaitable<void> _wait_for_room(bool cancellable);
  awaitable<error_code> _write(Item& item);
  void _enqueue(Item item);
  // The completion token of the writer's operations on the stream: abort() cancels them.
  auto _until_abort(error_code& ec) {
    return asio::bind_cancellation_slot(_abort.slot(), asio::redirect_error(asio::use_awaitable, ec));
  }

  WebSocket& _ws;
  // A list, not a deque: an empty one holds no memory (libstdc++'s deque
  // keeps a 512-byte block), and most connections are idle most of the time.
  std::list<Item> _queue;
  std::string* _latest = nullptr;  // in _queue: list elements stay put
  std::size_t _queued = 0;
  std::optional<websocket::close_reason> _close;
  bool _peer_closed = false;
  bool _started = false;
  bool _ended = false;
  // Each waits "for ever"; cancel() wakes whoever waits on it.
  asio::steady_timer _wake;  // the writer, for work
  // Producers, for room in the queue, and closed(), for the writer's end:
  // each wait checks its own condition again when woken.
  asio::steady_timer _room;
  // The writer has at most one operation on the stream at a time.
  asio::cancellation_signal _abort;
};

}  // namespace vb::server

namespace boost::beast {

// Beast 1.81 has no WebSocket teardown for its buffered_read_stream; the
// socket beneath is torn down as usual. Found by argument-dependent lookup.
inline void teardown(role_type role, vb::server::Transport& stream, error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(role_type role, vb::server::Transport& stream, TeardownHandler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace boost::beast
