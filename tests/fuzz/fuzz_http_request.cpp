// The first request on a connection, as arbitrary bytes: Beast's parser with
// the bridge's header bound, then the bridge's answer. Whatever it is, only a
// well-addressed WebSocket upgrade goes on, every answer ends its connection
// with a body that matches its length, and only an allowed Host gets a 2xx.
#include "vantorel_bridge/server/conversation.hpp"
#include "vantorel_bridge/server/http_answers.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdlib>

using namespace vb::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(UNPAIRED_MESSAGE_MAX);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  bool good_host = req.count(http::field::host) == 1 && host_allowed(req[http::field::host]);
  auto answer = answer_http(req);
  if (!answer) {
    if (!good_host || !boost::beast::websocket::is_upgrade(req)) std::abort();
    return 0;
  }
  const auto& res = answer->response;
  if (res.keep_alive()) std::abort();  // HTTP/1.0 closes without saying so
  if (res.result_int() / 100 == 2 && !good_host) std::abort();
  if (!answer->head_only && res.result() != http::status::no_content &&
      res["Content-Length"] != std::to_string(res.body().size()))
    std::abort();
  if (answer->head_only && !res.body().empty()) std::abort();
  return 0;
}
