#include "vantorel_bridge/server.hpp"

#include "vantorel_bridge/errors.hpp"
#include "vantorel_bridge/jcz/controller.hpp"
#include "vantorel_bridge/log.hpp"
#include "vantorel_bridge/platform.hpp"
#include "vantorel_bridge/ruida/link.hpp"
#include "vantorel_bridge/serial_backend.hpp"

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

// One incoming message, contiguous and followed by the padding simdjson reads
// past the end. Grows by realloc, which moves a large block by remapping its
// pages instead of copying a job-sized message at every doubling.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer() { std::free(_data); }

  // Room for at least `n` more bytes, padding not counted.
  asio::mutable_buffer prepare(std::size_t n) {
    if (_capacity - _size < n + simdjson::SIMDJSON_PADDING) {
      std::size_t want = std::max(_capacity * 2, _size + n + simdjson::SIMDJSON_PADDING);
      void* p = std::realloc(_data, want);
      if (!p) throw std::bad_alloc();
      if (want >= HUGE_ALLOCATION) advise_huge_pages(p, want);
      _data = static_cast<char*>(p);
      _capacity = want;
    }
    return {_data + _size, _capacity - _size - simdjson::SIMDJSON_PADDING};
  }
  void commit(std::size_t n) { _size += n; }
  std::string_view view() const { return {_data, _size}; }
  // Empties the buffer and gives its memory back: an idle connection holds none.
  void reset() {
    std::free(std::exchange(_data, nullptr));
    _size = _capacity = 0;
  }

 private:
  char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
};

// Reads one whole message; its kind (text or binary) does not matter.
awaitable<void> read_message(WebSocket& ws, MessageBuffer& buffer, error_code& ec) {
  buffer.reset();
  do {
    // The wait for a new message holds only 1 KiB, so an idle connection costs
    // little; then reads of up to 64 KiB, into a buffer that grows
    // geometrically. (Room as large as the message so far raised a job's peak.)
    auto room = buffer.prepare(buffer.view().empty() ? 1024 - simdjson::SIMDJSON_PADDING : 64 * 1024);
    std::size_t n = co_await ws.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
  } while (!ec && !ws.is_message_done());
}

// The token as the pairing compares it: a string, or an integer's digits.
std::optional<std::string> presented_token(const Object& msg) {
  auto v = member(msg, "token");
  if (!v) return std::string();
  if (v->is_string() || v->is_int64() || v->is_uint64()) return text_reading(v);
  return std::nullopt;
}

struct Connection {
  std::shared_ptr<Session> session;
  Task task;
};

struct Server : Listener {
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 0;
};

const std::unordered_map<std::string_view, Handler>& routes() {
  static const auto table = [] {
    std::unordered_map<std::string_view, Handler> t;
    for (auto list : {serial_routes(), ruida_routes(), jcz_routes()})
      for (const auto& r : list) t.emplace(r.type, r.handler);
    return t;
  }();
  return table;
}

// The conversation on one connection, up to the end of its read loop.
awaitable<void> converse(Session& s, Listener& server, const std::optional<std::string>& origin) {
  MessageBuffer buffer;
  s.ws.read_message_max(UNPAIRED_MESSAGE_MAX);
  for (;;) {
    if (server.stopping) co_return;
    error_code ec;
    co_await read_message(s.ws, buffer, ec);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // closed by the browser, lost, or refused by the WebSocket layer

    simdjson::dom::parser parser;
    Value doc;
    auto text = buffer.view();
    bool valid = !parser.parse(text.data(), text.size(), false).get(doc);
    // The parsed document holds its own copy: release a large message now.
    buffer.reset();
    if (!valid) {
      co_await send_error(s, "invalid JSON");
      continue;
    }
    if (!doc.is_object()) throw NotAnObject();
    Object msg(doc);
    auto mtype = member(msg, "type");

    if (!s.authed) {
      auto now = PairingThrottle::clock::now();
      bool paired = false;
      if (!server.throttle.blocked(origin, now)) {
        auto presented = presented_token(msg);
        paired = name_matches(mtype, "hello") && presented && tokens_equal(*presented, server.token);
        if (!paired && server.throttle.record_failure(origin, now))
          SERVER.warning("pairing from origin {} refused for {} minutes after {} failed attempts",
                         origin ? json_string(*origin) : "(none)", PairingThrottle::BLOCK_MINUTES,
                         PairingThrottle::MAX_FAILURES);
      }
      if (paired) {
        s.authed = true;
        s.ws.read_message_max(PAIRED_MESSAGE_MAX);
        auto reply = message("hello_ok").text("version", VERSION).str();
        co_await s.send(std::move(reply));
        continue;
      }
      co_await send_error(s, "bad token");
      auto guard = co_await s.write_lock().lock(false);
      s.set_closing();
      co_await s.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4401), "unauthorized"),
                                asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }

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
    SERVER.exception("dispatch failed", failure);
    co_await send_error(s, failure_text(failure));
  }
}

awaitable<void> close_for_shutdown(std::shared_ptr<Session> s) {
  auto guard = co_await s->write_lock().lock(false);
  if (!s->ws.is_open()) co_return;
  s->set_closing();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(1);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  s->ws.set_option(t);
  error_code ec;
  co_await s->ws.async_close(websocket::close_code::going_away, asio::redirect_error(asio::use_awaitable, ec));
}

// One accepted socket: the upgrade (its Origin counts for the throttle), the
// conversation, then the end of the connection.
awaitable<void> serve(tcp::socket socket, Server& server, std::uint64_t id) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  error_code ec;
  co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::optional<std::string> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());

  // Replies and device data are small and latency-bound: never hold them back.
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Session>(WebSocket(std::move(socket)));
  session->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "vantorel-bridge/" VB_VERSION);
  }));
  co_await session->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  server.connections[id].session = session;
  co_await handle(session, server, origin);
}

}  // namespace

// ---- Session ----

Session::Session(WebSocket ws_) : ws(std::move(ws_)) {}
Session::~Session() = default;

awaitable<void> Session::send(std::string text) {
  auto guard = co_await _write_lock.lock(false);
  if (_closing || !ws.is_open()) co_return;
  error_code ec;
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                            asio::redirect_error(asio::use_awaitable, ec));
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), token);
  if (ec && ws.is_open() && ec != asio::error::operation_aborted && ec != websocket::error::closed)
    throw boost::system::system_error(ec);
}

void Session::post(std::string text) {
  // Deferred: a new send task would otherwise run at once up to its socket
  // write, before the caller (a job between two chunks) goes on.
  asio::post(executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    auto task = [](std::shared_ptr<Session> s, std::string t) -> awaitable<void> {
      co_await s->send(std::move(t));
    }(self, std::move(text));
    asio::co_spawn(self->executor(), std::move(task), asio::detached);
  });
}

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

bool PairingThrottle::blocked(const std::optional<std::string>& origin, clock::time_point now) {
  _prune(now);
  auto it = _entries.find(origin);
  return it != _entries.end() && now < it->second.blocked_until;
}

bool PairingThrottle::record_failure(const std::optional<std::string>& origin, clock::time_point now) {
  auto& e = _entries[origin];
  e.failures.push_back(now);
  while (!e.failures.empty() && now - e.failures.front() >= WINDOW) e.failures.pop_front();
  if (e.failures.size() < MAX_FAILURES) return false;
  e.failures.clear();
  e.blocked_until = now + BLOCK;
  return true;
}

void PairingThrottle::_prune(clock::time_point now) {
  for (auto it = _entries.begin(); it != _entries.end();) {
    auto& e = it->second;
    while (!e.failures.empty() && now - e.failures.front() >= WINDOW) e.failures.pop_front();
    if (e.failures.empty() && now >= e.blocked_until)
      it = _entries.erase(it);
    else
      ++it;
  }
}

// ---- Routing and the connection handler ----

awaitable<void> dispatch(Session& session, std::optional<Value> mtype, Object msg) {
  if (name_matches(mtype, "close")) {
    co_await session.cleanup();
    auto reply = message("closed").text("reason", "closed by request").str();
    co_await session.send(std::move(reply));
    co_return;
  }
  std::string key;
  bool open = name_matches(mtype, "open");
  std::optional<Value> backend;
  if (open) {
    backend = member(msg, "backend");
    if (backend && backend->is_string()) key = "open:" + std::string(std::string_view(*backend));
  } else if (mtype && mtype->is_string()) {
    key = std::string(std::string_view(*mtype));
  }
  if (auto it = routes().find(key); !key.empty() && it != routes().end()) {
    co_await it->second(session, msg);
    co_return;
  }
  co_await send_error(session, (open ? "unknown backend " : "unknown message ") +
                                   printed_form(open ? backend : mtype));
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
  if (failure && !is_cancellation(failure)) {
    // A message that is not an object ends the connection here.
    auto guard = co_await session->write_lock().lock(false);
    session->set_closing();
    error_code ec;
    if (session->ws.is_open())
      co_await session->ws.async_close(websocket::close_code::policy_error,
                                       asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> run_server() {
  Server server;
  server.token = draw_token();
  const std::string rule(52, '=');
  std::printf("%s\n  Vantorel Bridge\n  Listening on ws://%s:%u\n  Pairing token:  %s\n"
              "  Enter this token in Vantorel \u2192 Laser \u2192 Control.\n%s\n",
              rule.c_str(), HOST, PORT, server.token.c_str(), rule.c_str());
  std::fflush(stdout);

  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::make_address(HOST), PORT);
  acceptor.open(endpoint.protocol());
  own_port_exclusively(acceptor);
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  std::exception_ptr stop;
  try {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        // Out of descriptors or the like: keep serving the connections we have.
        SERVER.warning("accept failed: {}", ec.message());
        co_await sleep_for(0.1);
        continue;
      }
      auto id = server.next_id++;
      auto body = [](tcp::socket sock, Server& srv, std::uint64_t id) -> awaitable<void> {
        co_await serve(std::move(sock), srv, id);
        srv.connections.erase(id);
      }(std::move(socket), server, id);
      server.connections[id].task = spawn(ex, std::move(body));
    }
  } catch (...) {
    stop = std::current_exception();
  }

  // Shutdown: no new connections; close every open one and cancel what its
  // handler waits for, then let every handler run its cleanup to the end.
  (co_await asio::this_coro::cancellation_state).clear();
  server.stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  std::vector<Task> tasks;
  for (auto& [id, c] : server.connections) {
    tasks.push_back(c.task);
    if (!c.session) {
      c.task.cancel();  // still in the upgrade
      continue;
    }
    auto closer = close_for_shutdown(c.session);
    asio::co_spawn(ex, std::move(closer), asio::detached);
    if (c.session->in_dispatch()) c.task.cancel();
  }
  for (auto& t : tasks) co_await t.wait();
  std::rethrow_exception(stop);
}

}  // namespace vb::server
