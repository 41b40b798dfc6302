// Plain HTTP on the WebSocket port: a status endpoint that any web page may
// read (it lets the web app tell "not running" from "not allowed by the
// browser"), the check-up page for a person (page_files.hpp), and the Host
// check that keeps pages on rebound names away from the bridge.
//
//   auto upgrade = co_await read_upgrade_request(socket, buffer);
//   if (!upgrade) co_return;  // answered, refused, or not HTTP
#pragma once
#include "vantorel_bridge/core/aio.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <string_view>

namespace vb::server {

namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequest = http::request<http::empty_body>;

struct HttpAnswer {
  http::response<http::string_body> response;
  // A HEAD request: the header that GET would give, without the body.
  bool head_only = false;
};

// True when a Host header's value names this listener: "127.0.0.1:8722" or
// "localhost:8722", the name in any case. Anything else reached the bridge
// under a name it does not own (DNS rebinding) or for another port.
bool host_allowed(std::string_view host);

// The answer to one request read on the listener's port, or nothing when it
// is a WebSocket upgrade to go on with. The Host check comes first, for
// upgrades too. Requests the bridge does not serve get a plain-text 404, 405
// or 413; every answer closes the connection.
std::optional<HttpAnswer> answer_http(const HttpRequest& req);

// Reads the first request on a new connection, its header up to the bound
// before pairing. A request that answer_http answers, and one whose header is
// over the bound (431), is answered here and its connection closed; what is
// not HTTP closes it at once. Gives the WebSocket upgrade to go on with.
awaitable<std::optional<HttpRequest>> read_upgrade_request(asio::ip::tcp::socket& socket,
                                                           boost::beast::flat_buffer& buffer);

}  // namespace vb::server
