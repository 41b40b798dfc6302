// The serial passthrough: "open" of backend "serial", whose port's bytes go
// to the browser as "data", and "data", whose bytes go to the port.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/serial/backend.hpp"
#include "vantorel_bridge/server/dispatch.hpp"
#include "vantorel_bridge/server/session.hpp"

namespace vb::server {
namespace {

constexpr std::int64_t DEFAULT_BAUD = 115200;

awaitable<void> forward(std::weak_ptr<Session> owner, std::string text) {
  if (auto s = owner.lock()) co_await s->send(std::move(text));
}

// The callbacks hold the connection weakly: the connection owns the serial
// session, and a port's bytes for a connection that has gone are dropped.
// The reader reads on once its piece is queued: a browser that lags holds
// the device's bytes back in the system's buffers.
awaitable<void> open_serial(Session& session, Object msg) {
  auto path_value = msg.member("path");
  auto baud = integer_reading(msg.member("baud"), DEFAULT_BAUD);
  refuse_overlong_name(path_value, make_error_code(boost::system::errc::filename_too_long));
  auto path = device_path(text_reading(path_value), "path");
  std::weak_ptr<Session> owner = session.shared_from_this();
  auto on_data = [owner](std::span<const std::uint8_t> bytes) {
    return forward(owner, outgoing("data").text("b64", base64_encode(bytes.data(), bytes.size())).str());
  };
  auto on_close = [owner](const std::string& reason) {
    if (auto s = owner.lock()) s->post(outgoing("closed").text("reason", reason).str());
  };
  // The slot holds only the newest session; an older port would stay open
  // with nobody left to close it.
  if (session.serial) co_await session.serial->close();
  auto serial = std::make_shared<SerialSession>(std::move(path), baud, std::move(on_data), std::move(on_close));
  session.serial = serial;
  co_await serial->open();
  auto reply = outgoing("opened").str();
  co_await session.send(std::move(reply));
}

awaitable<void> write_data(Session& session, Object msg) {
  auto serial = session.serial;
  if (!serial) throw Error("serial not open");
  auto bytes = base64_reading(msg.member("b64"));
  co_await serial->write(bytes);
}

constexpr Route SERIAL_ROUTES[] = {
    {"open:serial", open_serial},
    {"data", write_data},
};

}  // namespace

std::span<const Route> serial_routes() { return SERIAL_ROUTES; }

}  // namespace vb::server
