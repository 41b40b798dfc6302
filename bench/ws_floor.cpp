// The floor that bench/server_bench.sh measures the bridge against: the least
// a WebSocket server built on the same Boost.Beast and Asio can do on
// 127.0.0.1:8722. One coroutine per connection reads a whole message into
// a flat buffer and writes one fixed reply; no parsing, no pairing, no
// bounds. It prints a banner shaped like the bridge's, so that the same
// client starts and pairs it (the reply is "hello_ok" to everything).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr char REPLY[] = R"({"type": "hello_ok", "version": "floor"})";

asio::awaitable<void> serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.consume(buffer.size());
    ws.text(true);
    co_await ws.async_write(asio::buffer(REPLY, sizeof REPLY - 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> listen() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8722));
  std::printf("====\n  WebSocket floor\n  Listening on ws://127.0.0.1:8722\n  Pairing token:  000000\n"
              "  Every message is answered with the same reply.\n====\n");
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main() {
  asio::io_context io(1);
  asio::co_spawn(io, listen(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}
