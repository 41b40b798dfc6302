// One message of a paired connection as arbitrary bytes, through the real
// WebSocket server in process: never a crash or a hang, and every reply is a
// well-formed bridge message.
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/server/conversation.hpp"
#include "vantorel_bridge/server/pairing.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <simdjson.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace vb;

namespace {

constexpr const char* TOKEN = "024680";
const std::string SENTINEL = R"({"type": "fuzz_sentinel"})";
const std::string SENTINEL_REPLY = R"({"type": "error", "message": "unknown message 'fuzz_sentinel'"})";

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bad reply: %s\n", what.c_str());
    std::abort();
  }
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, server::Admission& admission) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto session = std::make_shared<server::Session>(server::WebSocket(std::move(socket)));
    co_await session->ws.async_accept(asio::use_awaitable);
    session->start();  // its writer
    auto conversation = server::handle(session, admission, std::nullopt);
    asio::co_spawn(acceptor.get_executor(), std::move(conversation), asio::detached);
  }
}

struct Harness {
  asio::io_context server_loop{1};
  server::Admission admission{server_loop.get_executor()};
  tcp::acceptor acceptor{server_loop, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread server_thread;
  asio::io_context client_loop;
  std::optional<websocket::stream<tcp::socket>> ws;

  Harness() {
    admission.token = TOKEN;
    asio::co_spawn(server_loop, accept_loop(acceptor, admission), asio::detached);
    server_thread = std::thread([this] { server_loop.run(); });
    connect();
  }

  // The client's steps run one at a time on its own loop, not as blocking
  // calls: libFuzzer checks -timeout with a SIGALRM every few seconds, and a
  // blocking call it lands in fails with EINTR, which asio passes on as a
  // failure (Boost 1.81); its reactor retries such a wait itself.
  template <class Start>
  void step(Start start) {
    boost::system::error_code result;
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    client_loop.restart();
    client_loop.run();
    if (result) throw boost::system::system_error(result);
  }

  void connect() {
    ws.emplace(client_loop);
    step([&](auto done) { ws->next_layer().async_connect(acceptor.local_endpoint(), done); });
    step([&](auto done) { ws->async_handshake("127.0.0.1", "/", done); });
    write(std::string(R"({"type": "hello", "token": ")") + TOKEN + "\"}");
    check(read() == R"({"type": "hello_ok", "version": ")" VB_VERSION R"("})", "pairing");
  }

  void write(std::string_view text) {
    step([&](auto done) { ws->async_write(asio::buffer(text), done); });
  }

  std::string read() {
    beast::flat_buffer buf;
    step([&](auto done) { ws->async_read(buf, done); });
    return beast::buffers_to_string(buf.data());
  }
};

// Requests that would open real devices of the machine are not fuzzed here.
bool opens_a_device(std::string_view input) {
  IncomingMessage m(input);
  auto doc = m.parse();
  return doc && doc->is_object() && name_matches(member(doc->object(), "type"), "open");
}

// Every reply is an object that simdjson reads too, with "type" first.
void check_reply(const std::string& reply) {
  static const std::set<std::string_view> TYPES = {"error", "closed", "devices", "opened", "hello_ok"};
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  check(!parser.parse(reply).get(doc) && doc.is_object(), reply);
  auto obj = simdjson::dom::object(doc);
  check(obj.begin() != obj.end() && (*obj.begin()).key == "type", reply);
  std::string_view type;
  check(!obj["type"].get(type) && TYPES.count(type), reply);
  std::string_view text;
  if (type == "error") check(!obj["message"].get(text), reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness& h = *new Harness;  // lives until exit; its server thread never stops
  std::string input(reinterpret_cast<const char*>(data), size);
  if (opens_a_device(input)) return -1;
  try {
    h.ws->binary(true);
    h.write(input);
    h.ws->text(true);
    h.write(SENTINEL);
    for (;;) {
      auto reply = h.read();
      if (reply == SENTINEL_REPLY) break;
      check_reply(reply);
    }
  } catch (const boost::system::system_error&) {
    // A JSON value that is not an object ends the connection; start a new one.
    h.connect();
  }
  return 0;
}
