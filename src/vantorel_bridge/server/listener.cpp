#include "vantorel_bridge/server/listener.hpp"

#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/core/platform.hpp"
#include "vantorel_bridge/server/conversation.hpp"
#include "vantorel_bridge/server/http_answers.hpp"
#include "vantorel_bridge/server/pairing.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace vb::server {
namespace {

using tcp = asio::ip::tcp;
using log::SERVER;

struct Connection {
  std::shared_ptr<Session> session;
  Task task;
};

struct Server {
  explicit Server(asio::any_io_executor ex) : admission(ex), vacancy(ex, asio::steady_timer::time_point::max()) {}
  Admission admission;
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

// The upgrade of one accepted socket: a plain HTTP answer, or the WebSocket
// handshake. Gives the upgrade request's Origin (it counts for the throttle),
// or nothing when the connection ends here. The request goes with this frame,
// so that a connection does not hold its header for life.
awaitable<std::optional<std::optional<std::string>>> upgrade(Session& session) {
  auto& socket = beast::get_lowest_layer(session.ws);
  // Into the buffer that the WebSocket reads first: whatever came after the
  // request is the start of its first message. Plain HTTP, and every request
  // under a name that is not ours, ends here.
  auto request = co_await read_upgrade_request(socket, session.ws.next_layer().buffer());
  if (!request) co_return std::nullopt;
  auto& req = *request;
  error_code ec;
  std::optional<std::string> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());

  // Replies and device data are small and latency-bound: never hold them back.
  socket.set_option(tcp::no_delay(true), ec);
  session.ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "vantorel-bridge/" VB_VERSION);
  }));
  co_await session.ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return origin;
}

// Makes room for the next connection once one has ended, however it ended.
struct Vacate {
  Server& server;
  std::uint64_t id;
  ~Vacate() {
    server.connections.erase(id);
    server.vacancy.cancel();
  }
};

// One connection's task: its upgrade, the conversation, then the end of the
// connection, and room for the next one.
awaitable<void> serve(tcp::socket accepted, Server& server, std::uint64_t id) {
  Vacate vacate{server, id};
  auto session = std::make_shared<Session>(WebSocket(std::move(accepted)));
  session->set_deadline(UPGRADE_TIMEOUT, [](Session& s) { s.abort(); });
  auto origin = co_await upgrade(*session);
  if (!origin) co_return;
  session->set_deadline(UNPAIRED_TIMEOUT, [](Session& s) {
    if (!s.authed) s.close(websocket::close_reason(websocket::close_code::policy_error, "pairing timed out"));
  });
  session->start();
  auto& connection = server.connections[id];
  connection.session = session;
  session->end_with_close(connection.task);
  evict_unpaired(server);
  co_await handle(session, server.admission, std::move(*origin));
  session->close(websocket::close_code::normal);
  co_await session->closed();
}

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

}  // namespace

awaitable<void> run_server() {
  auto ex = co_await asio::this_coro::executor;
  Server server(ex);
  const std::size_t capacity = connection_capacity(raise_descriptor_limit());
  server.admission.token = draw_token();
  const std::string rule(52, '=');
  std::printf("%s\n  Vantorel Bridge\n  Listening on ws://%s:%u\n  Pairing token:  %s\n"
              "  Enter this token in Vantorel \u2192 Laser \u2192 Control.\n%s\n",
              rule.c_str(), HOST, PORT, server.admission.token.c_str(), rule.c_str());
  std::fflush(stdout);

  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::make_address(HOST), PORT);
  acceptor.open(endpoint.protocol());
  prepare_fixed_port(acceptor);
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
        co_await sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      report.resumed();
      auto id = server.next_id++;
      server.connections[id].task = spawn(ex, serve(std::move(socket), server, id));
    }
  } catch (...) {
    stop = std::current_exception();
  }

  // Shutdown: no new connections. Every connection gets its close frame and
  // SHUTDOWN_GRACE to finish closing; every handler is cancelled at once, so
  // that its session's cleanup closes the devices without waiting for the
  // browser. Then every task runs to its end; a cleanup already under way
  // (a tab that closed just before) is not cut short, its handler waits for it.
  (co_await asio::this_coro::cancellation_state).clear();
  server.admission.stop();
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
