// The bridge server: the listener, one Session per WebSocket connection,
// pairing, and the routing of requests to the backends' handlers.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/json.hpp"
#include "vantorel_bridge/server/outbox.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vb {

class SerialSession;
class RuidaLink;
class JczController;

namespace server {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 8722;
inline constexpr const char* VERSION = VB_VERSION;

// Largest message before pairing, and after it (a whole job travels in one).
inline constexpr std::size_t UNPAIRED_MESSAGE_MAX = 64 * 1024;
inline constexpr std::size_t PAIRED_MESSAGE_MAX = std::size_t{512} << 20;

using Clock = std::chrono::steady_clock;

// The upgrade request, and the response to it, within this time of the accept.
inline constexpr auto UPGRADE_TIMEOUT = std::chrono::seconds(10);
// An upgraded connection that has not paired by then is closed; and at most
// MAX_UNPAIRED of them are held at once, the oldest being closed for a new one,
// so that idle connections never keep the web app out.
inline constexpr auto UNPAIRED_TIMEOUT = std::chrono::minutes(5);
inline constexpr std::size_t MAX_UNPAIRED = 32;
// A close handshake, ours or the browser's, after which the socket is closed outright.
inline constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);
// At shutdown, the time every connection gets to finish closing.
inline constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(1);
// A connection that has sent nothing, not even the answer to the ping sent
// after half of this, is dead (a machine asleep, a tab killed without a TCP close).
inline constexpr auto PEER_TIMEOUT = std::chrono::seconds(60);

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
  // Closes what the slots hold: job runner, serial, Ruida, galvo, in that order.
  awaitable<void> cleanup();

  // Starts the writer, once the upgrade is done.
  void start();
  // Ends the connection: the close frame goes out after what is queued, and
  // a connection that has not finished closing `within` that time has its
  // socket closed outright. Later calls can only shorten the time.
  void close(websocket::close_reason why, Clock::duration within = CLOSE_TIMEOUT);
  bool closing() const { return _outbox.closing(); }
  // Waits until the connection has ended (closed, lost or closed outright).
  awaitable<void> closed() { return _outbox.closed(); }
  // Closes the socket at once, without a close frame.
  void abort();
  // Calls `action` once `delay` has passed, unless the session is gone by
  // then or a later deadline has replaced this one.
  void set_deadline(Clock::duration delay, std::function<void(Session&)> action);

  asio::any_io_executor executor() { return ws.get_executor(); }
  // Set while the handler waits for a request rather than for a message.
  // Meanwhile the connection is not read, so the browser's answers to pings
  // cannot be seen: silence does not count then.
  void set_in_dispatch(bool v);

 private:
  Outbox _outbox;
  asio::steady_timer _deadline;
  std::uint64_t _deadline_id = 0;
};

// Decides which pairing attempts are looked at. Two bounds:
//  - per origin (the upgrade's Origin header; connections without one count
//    together): 5 failures within 5 minutes block that origin for 5 minutes;
//  - across all origins, since any site can use as many subdomains as it
//    likes: a budget of GLOBAL_BURST failures that grows back by one every
//    GLOBAL_REFILL. While it is spent every attempt is refused unlooked-at,
//    the right token too: an attempt that could still pair would tell a
//    guesser whether its guess was right.
// The numbers: over any stretch of time t at most GLOBAL_BURST + t / 8 s
// guesses are looked at, whatever the rate and the number of origins. A token
// is one of 10^6, so a guesser needs 5 * 10^5 guesses on average:
// (5 * 10^5 - 20) * 8 s = 4.0 * 10^6 s, about 46 days. Once the guessing
// stops, the budget has room again within 8 s, so the user's next attempt
// pairs; 8 s is also the least such a wait can be at this bound, as an
// attempt looked at sooner would be one more guess for a guesser.
// Memory: only failures that were looked at make entries, so the table holds
// at most about GLOBAL_BURST + 5 min / 8 s of them, and never more than
// MAX_ORIGINS; an origin is kept whole only up to ORIGIN_KEY_MAX bytes.
// Every call costs O(1) amortised: entries leave in the order they expire.
class PairingThrottle {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_FAILURES = 5;
  static constexpr int BLOCK_MINUTES = 5;
  static constexpr auto WINDOW = std::chrono::minutes(5);
  static constexpr auto BLOCK = std::chrono::minutes(BLOCK_MINUTES);
  static constexpr std::size_t GLOBAL_BURST = 20;
  static constexpr auto GLOBAL_REFILL = std::chrono::seconds(8);
  // How far the budget may be spent ahead and still take one more failure.
  static constexpr auto GLOBAL_ROOM = static_cast<int>(GLOBAL_BURST - 1) * GLOBAL_REFILL;
  static constexpr std::size_t MAX_ORIGINS = 1024;
  static constexpr std::size_t ORIGIN_KEY_MAX = 128;
  // Distinct origins named in the warning about refusing every origin.
  static constexpr std::size_t ORIGINS_SHOWN = 5;

  using Origin = std::optional<std::string>;

  // Whether an attempt from `origin` may be looked at now.
  bool admit(const Origin& origin, clock::time_point now);
  // Counts one failure of an admitted attempt.
  void record_failure(const Origin& origin, clock::time_point now);
  // The warning a refusal or a failure has made due, once per block: when an
  // origin's block starts, and when refusing every origin starts. Never the
  // token; origins shortened and escaped.
  std::optional<std::string> take_warning();

  std::size_t size() const { return _entries.size(); }

 private:
  struct Entry {
    // The latest failures, oldest first once MAX_FAILURES have come.
    std::array<clock::time_point, MAX_FAILURES> failures{};
    std::size_t count = 0;
    clock::time_point blocked_until{};
    clock::time_point expires() const;
  };
  static std::string _key(const Origin& origin);
  void _expire(clock::time_point now);
  bool _global_spent(clock::time_point now) const;

  std::unordered_map<std::string, Entry> _entries;
  // (expiry at the time, key) in order of time: an entry whose expiry has
  // moved on since is met again further back.
  std::deque<std::pair<clock::time_point, std::string>> _expiry;
  // The budget as the time at which it is whole again (nothing spent: past).
  clock::time_point _global_full_at{};
  bool _global_warned = false;
  // Origins (shown form) of the latest failures and refusals, newest last.
  std::deque<std::string> _recent;
  std::optional<std::string> _warning;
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

// The device path a request names in `member`; one holding a NUL byte is
// refused, as the system would take that byte as its end
// ("/dev/pts/0\0/../../etc/passwd" would open /dev/pts/0).
std::string device_path(std::string path, std::string_view member);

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
