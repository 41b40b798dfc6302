#include "vantorel_bridge/server/http_answers.hpp"

#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/server/conversation.hpp"
#include "vantorel_bridge/server/page_files.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <charconv>

namespace vb::server {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view ALLOWED_METHODS = "GET, HEAD, OPTIONS";

// The page's own files may load one another and talk to the bridge's
// WebSocket, and nothing else: no inline script or style, nothing from
// another site, and no other site may frame them, take them in as a script
// or a style of its own, or reach into the tab that shows them.
constexpr std::string_view PAGE_POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; "
                                         "connect-src ws://127.0.0.1:8722 ws://localhost:8722; "
                                         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const PageFile* page_file(std::string_view path) {
  for (const auto& f : page_files())
    if (f.path == path) return &f;
  return nullptr;
}

void guard_page(HttpAnswer& a) {
  auto& res = a.response;
  res.set("Content-Security-Policy", PAGE_POLICY);
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  // A tab that another site opened keeps no handle on the page.
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Referrer-Policy", "no-referrer");
}

HttpAnswer plain(http::status status, unsigned version, std::string_view text) {
  HttpAnswer a;
  auto& res = a.response;
  res.result(status);
  res.version(version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  return a;
}

HttpAnswer with_body(unsigned version, std::string_view type, std::string body) {
  HttpAnswer a;
  a.response.result(http::status::ok);
  a.response.version(version);
  a.response.set(http::field::content_type, type);
  a.response.body() = std::move(body);
  return a;
}

// Every answer ends its connection; a fresh status fetch must reach the
// bridge, so nothing is cached either.
HttpAnswer finish(HttpAnswer a) {
  auto& res = a.response;
  res.set(http::field::server, "vantorel-bridge/" VB_VERSION);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.prepare_payload();
  if (a.head_only) res.body().clear();  // Content-Length stays that of GET
  return a;
}

// Any origin may read the status: it says only that the bridge runs.
void allow_any_origin(HttpAnswer& a) { a.response.set(http::field::access_control_allow_origin, "*"); }

std::optional<std::uint64_t> declared_body(const HttpRequest& req) {
  if (req.chunked()) return std::nullopt;  // of unknown size
  auto it = req.find(http::field::content_length);
  if (it == req.end()) return 0;
  std::uint64_t n = 0;
  auto v = it->value();
  std::from_chars(v.data(), v.data() + v.size(), n);  // the parser has checked its digits
  return n;
}

std::unique_ptr<HttpAnswer> boxed(std::optional<HttpAnswer> a) {
  return a ? std::make_unique<HttpAnswer>(std::move(*a)) : nullptr;
}

HttpAnswer header_too_large() {
  return finish(plain(http::status::request_header_fields_too_large, 11, "request header too large"));
}

// Writes `answer`, then closes the connection gracefully: the client's
// unread bytes are drained for a short while first, because closing a socket
// with unread data sends a reset that can destroy the answer in flight.
awaitable<void> write_answer(tcp::socket& socket, std::unique_ptr<HttpAnswer> answer) {
  error_code ec;
  http::response_serializer<http::string_body> sr(answer->response);
  if (answer->head_only)
    co_await http::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await http::async_write(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Up to one second or 1 MiB of what the client still sends (a body we did
  // not read), until it closes its side.
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(1));
  auto drain = [](tcp::socket& s) -> awaitable<void> {
    char sink[4096];
    error_code e;
    for (std::size_t total = 0; total < (std::size_t{1} << 20) && !e;)
      total += co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, e));
  };
  co_await (drain(socket) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

}  // namespace

bool host_allowed(std::string_view host) {
  constexpr std::string_view PORT_SUFFIX = ":8722";
  if (!host.ends_with(PORT_SUFFIX)) return false;
  auto name = host.substr(0, host.size() - PORT_SUFFIX.size());
  return beast::iequals(name, "127.0.0.1") || beast::iequals(name, "localhost");
}

std::optional<HttpAnswer> answer_http(const HttpRequest& req) {
  const unsigned v = req.version();
  // Before anything else: a page on a rebound name reaches nothing, not
  // even the upgrade. Two Host fields are malformed and refused alike.
  if (req.count(http::field::host) != 1 || !host_allowed(req[http::field::host]))
    return finish(plain(http::status::misdirected_request, v, "misdirected request"));
  auto body = declared_body(req);
  if (body && *body > UNPAIRED_MESSAGE_MAX)
    return finish(plain(http::status::payload_too_large, v, "request too large"));
  if (beast::websocket::is_upgrade(req)) return std::nullopt;

  auto target = req.target();
  auto path = target.substr(0, target.find('?'));
  bool status = path == "/status";
  const PageFile* file = status ? nullptr : page_file(path);
  if (!status && !file) return finish(plain(http::status::not_found, v, "not found"));

  HttpAnswer a;
  switch (req.method()) {
    case http::verb::get:
    case http::verb::head:
      a = status ? with_body(v, "application/json",
                             OutgoingObject().text("name", "Vantorel Bridge").text("version", VERSION).str())
                 : with_body(v, file->type, std::string(file->body));
      a.head_only = req.method() == http::verb::head;
      if (status)
        allow_any_origin(a);
      else
        guard_page(a);
      break;
    case http::verb::options:
      // The CORS preflight, for a status fetch that adds its own headers.
      a.response.result(http::status::no_content);
      a.response.version(v);
      a.response.set(http::field::allow, ALLOWED_METHODS);
      if (!status) break;
      allow_any_origin(a);
      a.response.set(http::field::access_control_allow_methods, ALLOWED_METHODS);
      a.response.set(http::field::access_control_allow_headers, "*");
      a.response.set(http::field::access_control_max_age, "600");
      // Chromium builds that still run the older Private Network Access
      // preflight ask for this opt-in; today's permission prompt does not.
      if (beast::iequals(req["Access-Control-Request-Private-Network"], "true"))
        a.response.set("Access-Control-Allow-Private-Network", "true");
      break;
    default:
      a = plain(http::status::method_not_allowed, v, "method not allowed");
      a.response.set(http::field::allow, ALLOWED_METHODS);
  }
  return finish(std::move(a));
}

// Coroutine frames are recycled by Asio for later, smaller frames of the
// same connection (Boost 1.81's thread-local cache reuses any block large
// enough): this one stays small, with the parser and the answer on the heap,
// so that an idle WebSocket connection does not keep a large block.
awaitable<std::optional<HttpRequest>> read_upgrade_request(tcp::socket& socket, beast::flat_buffer& buffer) {
  auto parser = std::make_unique<http::request_parser<http::empty_body>>();
  parser->header_limit(UNPAIRED_MESSAGE_MAX);
  error_code ec;
  co_await http::async_read_header(socket, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::header_limit) co_await write_answer(socket, boxed(header_too_large()));
  if (ec) co_return std::nullopt;
  if (auto answer = boxed(answer_http(parser->get()))) {
    co_await write_answer(socket, std::move(answer));
    co_return std::nullopt;
  }
  co_return parser->release();
}

}  // namespace vb::server
