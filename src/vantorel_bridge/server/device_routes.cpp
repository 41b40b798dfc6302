// "list_devices": the serial ports and the galvo boards on this computer, in
// one reply.
#include "vantorel_bridge/jcz/usb.hpp"
#include "vantorel_bridge/serial/backend.hpp"
#include "vantorel_bridge/server/dispatch.hpp"
#include "vantorel_bridge/server/session.hpp"

namespace vb::server {
namespace {

// Both listings run on the event loop; a failing port listing fails the request.
awaitable<void> list_devices(Session& session, Object) {
  std::vector<std::string> ports;
  for (const auto& p : list_serial_ports())
    ports.push_back(JsonObject().text("path", p.path).text("description", p.description).str());
  std::vector<std::string> boards;
  for (const auto& b : detect_boards())
    boards.push_back(JsonObject().text("id", b.id).text("description", b.description).str());
  auto reply = message("devices").raw("serial", json_array(ports)).raw("usb", json_array(boards)).str();
  co_await session.send(std::move(reply));
}

constexpr Route DEVICE_ROUTES[] = {
    {"list_devices", list_devices},
};

}  // namespace

std::span<const Route> device_routes() { return DEVICE_ROUTES; }

}  // namespace vb::server
