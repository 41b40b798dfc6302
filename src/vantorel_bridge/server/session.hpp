// One WebSocket connection's machine state: the backend slots, the Ruida
// job, and the ways to the browser (send, post) that the request handlers and
// the backends' callbacks use. Closing the connection and its deadlines are
// here too; what is read from it is the conversation's (conversation.hpp).
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/server/outbox.hpp"
#include "vantorel_bridge/server/ruida_job.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vb {

class SerialSession;
class RuidaLink;
class JczController;

namespace server {

// A close handshake, ours or the browser's, after which the socket is closed outright.
inline constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);
// A connection that has sent nothing, not even the answer to the ping sent
// after half of this, is dead (a machine asleep, a tab killed without a TCP
// close), whatever its request waits on.
inline constexpr auto PEER_TIMEOUT = std::chrono::seconds(60);

// Per-connection machine state. Backends reach the connection only through
// send/post, ruida_job.ruida_abort and their slot.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(WebSocket accepted);
  ~Session();

  WebSocket ws;
  bool authed = false;
  std::shared_ptr<SerialSession> serial;
  std::shared_ptr<RuidaLink> ruida;
  std::shared_ptr<JczController> jcz;
  RuidaJob ruida_job;

  // Queues one whole message for the connection's writer, first waiting
  // while the browser has not taken what is already queued (Outbox::LIMIT);
  // the wait ends with the calling task's cancellation. Dropped silently once
  // the connection is closed or closing. Messages of one task keep their order.
  awaitable<void> send(std::string text);
  // Sends one message frame by frame, as `next` appends each frame's text
  // (false after the last), so that a huge reply is never held whole. Returns
  // once the last frame is written or the connection has ended: `next` may
  // read what the caller holds. Ignores the caller's cancellation, and so
  // waits at most until the connection is closed outright.
  awaitable<void> send_pieces(std::function<bool(std::string&)> next);
  // Queues one message at once, for callbacks that cannot wait. Messages
  // queued in order, by any of these, are sent in order.
  void post(std::string text);
  // For a report of which only the newest counts (a job's progress): while
  // the browser lags, replaces the previous one that is still queued.
  void post_latest(std::string text);
  // Ends the Ruida job, then closes what the slots hold: serial, Ruida,
  // galvo, in that order. Once begun it runs to its end, as a task of its
  // own that nothing cancels (run_to_end): a connection that ends or a stop
  // signal while it runs waits for it, and each device's close is bounded by
  // that device's own time-outs.
  awaitable<void> cleanup();

  // Starts the writer, once the upgrade is done; from then on a close frame
  // from the browser starts the end of the connection as close() does.
  void start();
  // Ends the connection: the close frame goes out after what is queued, and
  // a connection that has not finished closing `within` that time has its
  // socket closed outright. Later calls can only shorten the time. The task
  // given to end_with_close() is cancelled at the first call.
  void close(websocket::close_reason why, Clock::duration within = CLOSE_TIMEOUT);
  // The task that the start of the close handshake (close() or the browser's
  // close frame) cancels, once, so that the devices go as soon as it starts,
  // not when it ends. An empty task: none any more.
  void end_with_close(Task conversation);
  bool closing() const { return _outbox.closing(); }
  // Waits until the connection has ended (closed, lost or closed outright).
  awaitable<void> closed() { return _outbox.closed(); }
  // Closes the socket at once, without a close frame, and ends the reader's
  // read and the writer's operation even where Beast holds them suspended
  // inside the stream instead of waiting on the socket.
  void abort();
  // For the connection's reader to bind its reads to: abort() cancels them.
  asio::cancellation_slot reads_slot() { return _reads_stop.slot(); }
  // Calls `action` once `delay` has passed, unless the session is gone by
  // then or a later deadline has replaced this one.
  void set_deadline(Clock::duration delay, std::function<void(Session&)> action);
  // Drops the deadline set last, unless the connection is closing: a paired
  // connection has none until it closes.
  void clear_deadline();

  asio::any_io_executor executor() { return ws.get_executor(); }

 private:
  void _closing(Clock::duration within);
  // The steps of cleanup(); the task holds the session.
  static awaitable<void> _close_devices(std::shared_ptr<Session> self);

  Outbox _outbox;
  asio::cancellation_signal _reads_stop;
  Task _conversation;
  asio::steady_timer _deadline;
  std::uint64_t _deadline_id = 0;
};

}  // namespace server
}  // namespace vb
