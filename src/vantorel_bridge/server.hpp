// The bridge server: the listener, one Session per WebSocket connection,
// pairing, and the routing of requests to the backends' handlers.
#pragma once
#include "vantorel_bridge/aio.hpp"
#include "vantorel_bridge/protocol.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vb {

class SerialSession;
class RuidaLink;
class JczController;

namespace server {

namespace beast = boost::beast;

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 8722;
inline constexpr const char* VERSION = VB_VERSION;

// Largest message before pairing, and after it (a whole job travels in one).
inline constexpr std::size_t UNPAIRED_MESSAGE_MAX = 64 * 1024;
inline constexpr std::size_t PAIRED_MESSAGE_MAX = std::size_t{512} << 20;

using WebSocket = beast::websocket::stream<asio::ip::tcp::socket>;

// Per-connection machine state. Backends reach the connection only through
// send/post, ruida_abort and their slot.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(WebSocket ws_);
  ~Session();

  WebSocket ws;
  bool authed = false;
  std::shared_ptr<SerialSession> serial;
  std::shared_ptr<RuidaLink> ruida;
  std::shared_ptr<JczController> jcz;
  bool ruida_abort = false;
  Task job_task;

  // Sends one whole message; dropped silently once the connection is closed
  // or closing. Messages of one task keep their order; sends never see the
  // calling task's cancellation.
  awaitable<void> send(std::string text);
  // Queues a send task and returns at once; the send starts once the caller
  // has gone on. Messages posted in order are sent in order.
  void post(std::string text);
  // Closes what the slots hold: job runner, serial, Ruida, galvo, in that order.
  awaitable<void> cleanup();

  asio::any_io_executor executor() { return ws.get_executor(); }
  // Marks the connection as closing: later sends are dropped.
  void set_closing() { _closing = true; }
  // Held by every write and by the close, which Beast allows one at a time.
  AsyncMutex& write_lock() { return _write_lock; }
  // True while the handler waits for a request rather than for a message.
  bool in_dispatch() const { return _in_dispatch; }
  void set_in_dispatch(bool v) { _in_dispatch = v; }

 private:
  AsyncMutex _write_lock;
  bool _closing = false;
  bool _in_dispatch = false;
};

// Counts failed pairings per Origin header value (connections without one
// count together) and refuses an origin for a while after too many.
class PairingThrottle {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_FAILURES = 5;
  static constexpr int BLOCK_MINUTES = 5;
  static constexpr auto WINDOW = std::chrono::minutes(5);
  static constexpr auto BLOCK = std::chrono::minutes(BLOCK_MINUTES);

  bool blocked(const std::optional<std::string>& origin, clock::time_point now);
  // Counts one failure; true when it starts a block.
  bool record_failure(const std::optional<std::string>& origin, clock::time_point now);

 private:
  struct Entry {
    std::deque<clock::time_point> failures;
    clock::time_point blocked_until{};
  };
  void _prune(clock::time_point now);
  std::map<std::optional<std::string>, Entry> _entries;
};

// What one listener shares with all its connections.
struct Listener {
  std::string token;
  PairingThrottle throttle;
  bool stopping = false;
};

// A request handler: reads the request object, uses the slots, replies with
// send(), fails by throwing.
using Handler = awaitable<void> (*)(Session& session, Object msg);
struct Route {
  // A request "type", or "open:<backend>" for the open request of a backend.
  std::string_view type;
  Handler handler;
};

// Each backend's request handlers, defined in its own file.
std::span<const Route> serial_routes();
std::span<const Route> ruida_routes();
std::span<const Route> jcz_routes();

// Routes one paired request; replies itself, fails by throwing.
awaitable<void> dispatch(Session& session, std::optional<Value> mtype, Object msg);

// Serves one accepted connection until its conversation is over, then runs
// the session's cleanup. `origin` is the upgrade request's Origin header.
awaitable<void> handle(std::shared_ptr<Session> session, Listener& listener,
                       std::optional<std::string> origin);

// Draws the token, prints the banner, serves until cancelled.
awaitable<void> run_server();

// Six digits from the operating system's secure random source.
std::string draw_token();
// Constant-time equality of two byte strings.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace server
}  // namespace vb
