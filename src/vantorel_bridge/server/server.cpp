#include "vantorel_bridge/server/server.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/printed_form.hpp"
#include "vantorel_bridge/core/readings.hpp"
#include "vantorel_bridge/server/http_answers.hpp"
#include "vantorel_bridge/jcz/controller.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/core/platform.hpp"
#include "vantorel_bridge/ruida/link.hpp"
#include "vantorel_bridge/serial/backend.hpp"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

namespace vb::server {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using log::SERVER;

// A JSON value that is not an object ends the conversation.
struct NotAnObject : Error {
  NotAnObject() : Error("message is not a JSON object") {}
};

awaitable<void> send_error(Session& s, std::string_view text) {
  auto reply = message("error").text("message", text).str();
  co_await s.send(std::move(reply));
}

// An error answered frame by frame, 64 KiB of its text escaped at a time:
// the text may be as large as a message, or larger (a value's printed form,
// a failure that shows a value). The text is `start`, then what `more`
// appends piece by piece (about `until` bytes, ending after a whole
// character), false after the last piece.
constexpr std::size_t ERROR_FRAME = 64 * 1024;
using TextPieces = std::function<bool(std::string& piece, std::size_t until)>;
awaitable<void> send_error_in_frames(Session& s, std::string_view start, TextPieces more) {
  auto head = message("error").text("message", start).str();
  head.resize(head.size() - 2);  // the message's text goes on: no closing "}
  std::string piece;
  // Named first: GCC 12 may destroy a temporary inside a co_await twice.
  std::function<bool(std::string&)> next = [&, first = true](std::string& frame) mutable {
    if (std::exchange(first, false)) frame = std::move(head);
    piece.clear();
    bool rest = more(piece, ERROR_FRAME);
    append_json_escaped(frame, piece);
    if (!rest) frame += "\"}";
    return rest;
  };
  co_await s.send_pieces(std::move(next));
}

// The two "unknown" answers: a text, then a value's printed form, made from
// the message, which is still held.
awaitable<void> send_error_showing(Session& s, std::string_view text, const std::optional<Value>& v) {
  TextPieces form = [form = PrintedForm(v)](std::string& piece, std::size_t until) mutable {
    return form.next(piece, until);
  };
  co_await send_error_in_frames(s, text, std::move(form));
}

// A failure's text, as it is shared with the failure: in one message when
// it fits in a frame, else frame by frame.
awaitable<void> send_error_text(Session& s, std::shared_ptr<const std::string> text) {
  if (text->size() <= ERROR_FRAME) {
    co_await send_error(s, *text);
    co_return;
  }
  TextPieces rest = [text, at = std::size_t{0}](std::string& piece, std::size_t until) mutable {
    std::string_view left = std::string_view(*text).substr(at);
    auto n = whole_characters(left, until);
    piece.append(left.substr(0, n));
    at += n;
    return at < text->size();
  };
  co_await send_error_in_frames(s, {}, std::move(rest));
}

awaitable<void> read_whole_message(std::shared_ptr<Session> s, std::shared_ptr<Message> buffer,
                                   std::shared_ptr<error_code> ec) {
  buffer->reset();
  do {
    // The wait for a new message holds only 1 KiB, so an idle connection costs
    // little; then reads of up to 64 KiB, into a buffer that grows
    // geometrically. (Room as large as the message so far raised a job's peak.)
    auto room = buffer->prepare(buffer->text().empty() ? 1024 : 64 * 1024);
    std::size_t n = co_await s->ws.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, *ec));
    buffer->commit(n);
  } while (!*ec && !s->ws.is_message_done());
}

// Reads one whole message; its kind (text or binary) does not matter. The
// read runs in a task of its own that only the end of the connection ends: a
// cancelled read fails the whole WebSocket stream (Beast 1.81), and the close
// frame could not go out after it. A cancellation of the caller (shutdown)
// ends only its wait, so the session's cleanup need not wait for the browser.
awaitable<void> read_message(Session& s, std::shared_ptr<Message> buffer, error_code& ec) {
  auto result = std::make_shared<error_code>();
  Task reader = spawn(s.executor(), read_whole_message(s.shared_from_this(), std::move(buffer), result));
  co_await reader.wait();
  ec = *result;
}

// A printed form cut short for the log, which the user reads: only known
// names reach a handler, but an unknown one of any size may fail its answer.
std::string shortened(const std::optional<Value>& v) {
  constexpr std::size_t SHOWN_MAX = 64;
  std::string text;
  if (PrintedForm(v).next(text, SHOWN_MAX)) text += "...";
  return text;
}

// The request as a log line names it: its "type", and an open's "backend".
std::string request_named(const std::optional<Value>& mtype, const Object& msg) {
  auto text = "request " + shortened(mtype);
  if (name_matches(mtype, "open")) text += " backend " + shortened(member(msg, "backend"));
  return text;
}

// The token as the pairing compares it: a string, or an integer's digits.
std::optional<std::string> presented_token(const Object& msg) {
  auto v = member(msg, "token");
  if (!v) return std::string();
  if (v->is_string() || v->is_integer()) return text_reading(v);
  return std::nullopt;
}

struct Connection {
  std::shared_ptr<Session> session;
  Task task;
};

struct Server : Listener {
  explicit Server(asio::any_io_executor ex) : vacancy(ex, asio::steady_timer::time_point::max()) {}
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 0;
  // Cancelled whenever a connection has ended.
  asio::steady_timer vacancy;
};

// Connections may take every descriptor but a reserve for the devices, the
// event loop and the libraries. (Without a free descriptor, even
// UndefinedBehaviorSanitizer's own checks fail, and report valid objects as
// having an invalid vptr.)
std::size_t connection_capacity(std::size_t descriptor_limit) {
  return descriptor_limit - std::min<std::size_t>(64, descriptor_limit / 4);
}

// The request handlers by "type", and the open handlers by "backend": apart,
// so that no "type" reaches an open handler ("open:serial" is unknown).
struct RouteTables {
  std::unordered_map<std::string_view, Handler> requests, opens;
};

const RouteTables& routes() {
  static const auto tables = [] {
    constexpr std::string_view OPEN = "open:";
    RouteTables t;
    for (auto list : {serial_routes(), ruida_routes(), jcz_routes()})
      for (const auto& r : list) {
        if (r.type.starts_with(OPEN))
          t.opens.emplace(r.type.substr(OPEN.size()), r.handler);
        else
          t.requests.emplace(r.type, r.handler);
      }
    return t;
  }();
  return tables;
}

// The conversation on one connection, up to the end of its read loop.
awaitable<void> converse(Session& s, Listener& server, const std::optional<std::string>& origin) {
  // Shared with the read, which may outlive this frame (see read_message).
  auto buffer = std::make_shared<Message>();
  s.ws.read_message_max(UNPAIRED_MESSAGE_MAX);
  for (;;) {
    if (server.stopping) co_return;
    error_code ec;
    co_await read_message(s, buffer, ec);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // closed by the browser, lost, or refused by the WebSocket layer

    // The request is read where it lies: the buffer lives until the next read.
    auto doc = buffer->parse();
    if (!doc) {
      co_await send_error(s, "invalid JSON");
      continue;
    }
    if (!doc->is_object()) throw NotAnObject();
    Object msg = *doc;
    auto mtype = member(msg, "type");

    if (!s.authed) {
      auto now = PairingThrottle::clock::now();
      bool paired = false;
      if (server.throttle.admit(origin, now)) {
        auto presented = presented_token(msg);
        paired = name_matches(mtype, "hello") && presented && tokens_equal(*presented, server.token);
        if (!paired) server.throttle.record_failure(origin, now);
      }
      if (auto warning = server.throttle.take_warning()) SERVER.warning("{}", *warning);
      if (paired) {
        s.authed = true;
        s.ws.read_message_max(PAIRED_MESSAGE_MAX);
        auto reply = message("hello_ok").text("version", VERSION).str();
        co_await s.send(std::move(reply));
        continue;
      }
      co_await send_error(s, "bad token");
      s.close(websocket::close_reason(static_cast<websocket::close_code>(4401), "unauthorized"));
      co_await s.closed();
      co_return;
    }

    // Named now: a handler may take the message's buffer (a job's Base64 is
    // decoded in place), and the log of its failure comes after.
    auto request = request_named(mtype, msg);
    std::exception_ptr failure;
    s.set_in_dispatch(true);
    try {
      co_await dispatch(s, mtype, msg);
    } catch (...) {
      failure = std::current_exception();
    }
    s.set_in_dispatch(false);
    if (!failure) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    SERVER.exception("dispatch failed", failure, request);
    // The request is done with: its memory goes before the reply, which may
    // be as large when the failure shows one of its values.
    buffer->reset();
    co_await send_error_text(s, shared_failure_text(failure));
  }
}

// The WebSocket layer's own limits: its close handshakes get CLOSE_TIMEOUT;
// while a message is awaited, a silent browser is pinged and, still silent,
// dropped after PEER_TIMEOUT. While a request is handled nothing is read, so
// silence cannot be told from a lost answer then, and it does not count.
websocket::stream_base::timeout timeouts(bool handling_request) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = CLOSE_TIMEOUT;
  t.idle_timeout = handling_request ? websocket::stream_base::none() : Clock::duration(PEER_TIMEOUT);
  t.keep_alive_pings = true;
  return t;
}

// Keeps at most MAX_UNPAIRED upgraded connections that have not paired: the
// oldest are closed (ids grow in the order of the accepts).
void evict_unpaired(Server& server) {
  auto waiting = [](const Connection& c) { return c.session && !c.session->authed && !c.session->closing(); };
  auto count = static_cast<std::size_t>(std::count_if(server.connections.begin(), server.connections.end(),
                                                      [&](const auto& kv) { return waiting(kv.second); }));
  for (auto it = server.connections.begin(); count > MAX_UNPAIRED; ++it) {
    if (!waiting(it->second)) continue;
    it->second.session->close(websocket::close_reason(websocket::close_code::try_again_later,
                                                      "too many unpaired connections"));
    --count;
  }
}

// One accepted socket: a plain HTTP answer, or the upgrade (its Origin counts
// for the throttle), the conversation, then the end of the connection.
awaitable<void> serve(tcp::socket accepted, Server& server, std::uint64_t id) {
  auto session = std::make_shared<Session>(WebSocket(std::move(accepted)));
  session->set_deadline(UPGRADE_TIMEOUT, [](Session& s) { s.abort(); });
  auto& socket = beast::get_lowest_layer(session->ws);
  // Into the buffer that the WebSocket reads first: whatever came after the
  // request is the start of its first message. Plain HTTP, and every request
  // under a name that is not ours, ends here.
  auto upgrade = co_await read_upgrade_request(socket, session->ws.next_layer().buffer());
  if (!upgrade) co_return;
  auto& req = *upgrade;
  error_code ec;
  std::optional<std::string> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());

  // Replies and device data are small and latency-bound: never hold them back.
  socket.set_option(tcp::no_delay(true), ec);
  session->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "vantorel-bridge/" VB_VERSION);
  }));
  session->ws.set_option(timeouts(false));
  co_await session->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  session->set_deadline(UNPAIRED_TIMEOUT, [](Session& s) {
    if (!s.authed) s.close(websocket::close_reason(websocket::close_code::policy_error, "pairing timed out"));
  });
  session->start();
  server.connections[id].session = session;
  evict_unpaired(server);
  co_await handle(session, server, origin);
  session->close(websocket::close_code::normal);
  co_await session->closed();
}

}  // namespace

// ---- Session ----

Session::Session(WebSocket ws_) : ws(std::move(ws_)), _outbox(ws), _deadline(ws.get_executor()) {}
Session::~Session() = default;

awaitable<void> Session::send(std::string text) { co_await _outbox.push(std::move(text)); }

awaitable<void> Session::send_pieces(std::function<bool(std::string&)> next) {
  co_await _outbox.push_pieces(std::move(next));
}

void Session::post(std::string text) { _outbox.post(std::move(text)); }

void Session::post_latest(std::string text) { _outbox.post_latest(std::move(text)); }

void Session::start() { _outbox.start(shared_from_this()); }

void Session::close(websocket::close_reason why, Clock::duration within) {
  bool was_closing = closing();
  _outbox.close(std::move(why));
  if (!was_closing || Clock::now() + within < _deadline.expiry())
    set_deadline(within, [](Session& s) { s.abort(); });
}

void Session::abort() {
  error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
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

void Session::set_in_dispatch(bool v) { ws.set_option(timeouts(v)); }

awaitable<void> Session::cleanup() {
  if (job_task.valid() && !job_task.done()) {
    ruida_abort = true;
    job_task.cancel();
  }
  if (serial) {
    co_await serial->close();
    serial.reset();
  }
  if (ruida) {
    ruida->close();
    ruida.reset();
  }
  if (jcz) {
    co_await jcz->close();
    jcz.reset();
  }
}

// ---- Pairing ----

std::string draw_token() {
  std::string token;
  while (token.size() < 6) {
    unsigned char buf[16];
    secure_random(buf, sizeof buf);
    // 250 is the largest multiple of ten below 256: no digit is favoured.
    for (unsigned char b : buf)
      if (b < 250 && token.size() < 6) token += static_cast<char>('0' + b % 10);
  }
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

namespace {

constexpr std::size_t ORIGIN_SHOWN_MAX = 64;

// An origin for the log: escaped, and cut short, as a page may send kilobytes.
std::string shown(const PairingThrottle::Origin& origin) {
  if (!origin) return "(none)";
  if (origin->size() <= ORIGIN_SHOWN_MAX) return json_string(*origin);
  return json_string(std::string_view(*origin).substr(0, ORIGIN_SHOWN_MAX)) + "...";
}

}  // namespace

PairingThrottle::clock::time_point PairingThrottle::Entry::expires() const {
  auto last_failure = count ? failures[(count - 1) % MAX_FAILURES] : clock::time_point{};
  return std::max(last_failure + WINDOW, blocked_until);
}

// A tag keeps the three kinds apart: no Origin, one kept whole, and a long
// one kept as its beginning and a hash of the whole. Two long ones that
// collide only share a count, which blocks them sooner.
std::string PairingThrottle::_key(const Origin& origin) {
  if (!origin) return "n";
  if (origin->size() <= ORIGIN_KEY_MAX) return "=" + *origin;
  return fmt::format("#{:016x}{}", std::hash<std::string_view>{}(*origin),
                     std::string_view(*origin).substr(0, ORIGIN_KEY_MAX - 17));
}

// Entries leave in the order they expire; a full table also gives up its
// oldest. An item whose entry was touched after it is stale: the entry is met
// again further back.
void PairingThrottle::_expire(clock::time_point now) {
  while (!_expiry.empty()) {
    const auto& [when, key] = _expiry.front();
    if (when > now && _entries.size() <= MAX_ORIGINS) break;
    if (auto it = _entries.find(key); it != _entries.end() && it->second.expires() == when) _entries.erase(it);
    _expiry.pop_front();
  }
  if (now >= _global_full_at) _global_warned = false;
}

bool PairingThrottle::_global_spent(clock::time_point now) const {
  return _global_full_at - now > GLOBAL_ROOM;
}

bool PairingThrottle::admit(const Origin& origin, clock::time_point now) {
  _expire(now);
  if (_global_spent(now)) return false;
  auto it = _entries.find(_key(origin));
  return it == _entries.end() || now >= it->second.blocked_until;
}

void PairingThrottle::record_failure(const Origin& origin, clock::time_point now) {
  _expire(now);
  auto key = _key(origin);
  auto& e = _entries[key];
  e.failures[e.count++ % MAX_FAILURES] = now;
  // The oldest of the latest MAX_FAILURES, still within the window.
  if (e.count >= MAX_FAILURES && now - e.failures[e.count % MAX_FAILURES] < WINDOW) {
    e.count = 0;
    e.blocked_until = now + BLOCK;
    _warning = fmt::format("pairing from origin {} refused for {} minutes after {} failed attempts", shown(origin),
                           BLOCK_MINUTES, MAX_FAILURES);
  }
  _expiry.emplace_back(e.expires(), std::move(key));
  _expire(now);  // a new entry may have overfilled the table

  _global_full_at = std::max(_global_full_at, now) + GLOBAL_REFILL;
  _recent.push_back(shown(origin));
  if (_recent.size() > GLOBAL_BURST) _recent.pop_front();
  if (_global_spent(now) && !_global_warned) {
    _global_warned = true;
    std::vector<std::string> names;
    for (auto r = _recent.rbegin(); r != _recent.rend(); ++r)
      if (std::find(names.begin(), names.end(), *r) == names.end()) names.push_back(*r);
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < ORIGINS_SHOWN; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > ORIGINS_SHOWN) list += fmt::format(" and {} more", names.size() - ORIGINS_SHOWN);
    _warning = fmt::format(
        "pairing refused for every origin for now after too many failed attempts, the latest from {}; "
        "close the page that makes them",
        list);
  }
}

std::optional<std::string> PairingThrottle::take_warning() { return std::exchange(_warning, std::nullopt); }

// ---- Routing and the connection handler ----

awaitable<void> dispatch(Session& session, std::optional<Value> mtype, Object msg) {
  if (name_matches(mtype, "close")) {
    co_await session.cleanup();
    auto reply = message("closed").text("reason", "closed by request").str();
    co_await session.send(std::move(reply));
    co_return;
  }
  bool open = name_matches(mtype, "open");
  auto name = open ? member(msg, "backend") : mtype;
  const auto& table = open ? routes().opens : routes().requests;
  // Compared where it lies: a huge unknown name is not copied.
  auto known = std::find_if(table.begin(), table.end(), [&](const auto& r) { return name_matches(name, r.first); });
  if (known != table.end()) {
    co_await known->second(session, msg);
    co_return;
  }
  co_await send_error_showing(session, open ? "unknown backend " : "unknown message ", name);
}

awaitable<void> handle(std::shared_ptr<Session> session, Listener& server,
                       std::optional<std::string> origin) {
  std::exception_ptr failure;
  try {
    co_await converse(*session, server, origin);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleanup must run to its end even when the handler was cancelled.
  (co_await asio::this_coro::cancellation_state).clear();
  co_await session->cleanup();
  // A message that is not an object ends the connection here.
  if (failure && !is_cancellation(failure)) session->close(websocket::close_code::policy_error);
}

namespace {

// Tells the user once that new connections cannot be taken, and once that
// they can again; a stall that comes back within a minute goes unreported,
// so that a bridge at its limit does not flood the console.
class StallReport {
 public:
  template <class... A>
  void stalled(fmt::format_string<A...> f, A&&... a) {
    if (_reported || Clock::now() < _quiet_until) return;
    SERVER.warning(f, std::forward<A>(a)...);
    _reported = true;
    _quiet_until = Clock::now() + std::chrono::minutes(1);
  }
  void resumed() {
    if (_reported) SERVER.info("accepting connections again");
    _reported = false;
  }

 private:
  bool _reported = false;
  Clock::time_point _quiet_until{};
};

// One connection's task: serve it, then make room for the next one.
awaitable<void> connection_task(tcp::socket socket, Server& server, std::uint64_t id) {
  std::exception_ptr failure;
  try {
    co_await serve(std::move(socket), server, id);
  } catch (...) {
    failure = std::current_exception();
  }
  server.connections.erase(id);
  server.vacancy.cancel();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

awaitable<void> run_server() {
  auto ex = co_await asio::this_coro::executor;
  Server server(ex);
  const std::size_t capacity = connection_capacity(raise_descriptor_limit());
  server.token = draw_token();
  const std::string rule(52, '=');
  std::printf("%s\n  Vantorel Bridge\n  Listening on ws://%s:%u\n  Pairing token:  %s\n"
              "  Enter this token in Vantorel \u2192 Laser \u2192 Control.\n%s\n",
              rule.c_str(), HOST, PORT, server.token.c_str(), rule.c_str());
  std::fflush(stdout);

  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::make_address(HOST), PORT);
  acceptor.open(endpoint.protocol());
  own_port_exclusively(acceptor);
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  // While connections cannot be taken, new ones wait in the listen queue.
  StallReport report;
  std::exception_ptr stop;
  try {
    for (;;) {
      error_code ec;
      if (server.connections.size() >= capacity) {
        report.stalled("{} connections open, the most the descriptor limit allows: new ones wait", capacity);
        co_await server.vacancy.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await check_cancelled();
        continue;
      }
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        // Out of descriptors (other than the connections') or the like: keep
        // serving the connections we have and try again.
        report.stalled("accept failed: {}", ec.message());
        co_await sleep_for(0.1);
        continue;
      }
      report.resumed();
      auto id = server.next_id++;
      server.connections[id].task = spawn(ex, connection_task(std::move(socket), server, id));
    }
  } catch (...) {
    stop = std::current_exception();
  }

  // Shutdown: no new connections. Every connection gets its close frame and
  // SHUTDOWN_GRACE to finish closing; every handler is cancelled at once, so
  // that its session's cleanup closes the devices without waiting for the
  // browser. Then every task runs to its end.
  (co_await asio::this_coro::cancellation_state).clear();
  server.stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  std::vector<Task> tasks;
  for (auto& [id, c] : server.connections) {
    tasks.push_back(c.task);
    if (c.session) c.session->close(websocket::close_code::going_away, SHUTDOWN_GRACE);
    c.task.cancel();
  }
  for (auto& t : tasks) co_await t.wait();
  std::rethrow_exception(stop);
}

}  // namespace vb::server
