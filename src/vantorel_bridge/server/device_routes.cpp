// "list_devices": the serial ports and the galvo boards on this computer, in
// one reply.
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/jcz/usb.hpp"
#include "vantorel_bridge/serial/listing.hpp"
#include "vantorel_bridge/server/dispatch.hpp"
#include "vantorel_bridge/server/session.hpp"

namespace vb::server {
namespace {

struct Found {
  std::vector<PortEntry> ports;
  std::vector<BoardEntry> boards;
};

// Both listings block (libserialport reads the system's port list, libusb
// enumerates the bus: slow on Windows and with many USB devices), so they run
// on the worker pool, as every blocking call does, and no other connection
// waits for them. A failing port listing fails the request.
awaitable<void> list_devices(Session& session, Object) {
  auto enumerate = [] { return Found{list_serial_ports(), detect_boards()}; };
  auto found = co_await run_blocking(std::move(enumerate));
  std::vector<std::string> ports;
  for (const auto& p : found.ports)
    ports.push_back(OutgoingObject().text("path", p.path).text("description", p.description).str());
  std::vector<std::string> boards;
  for (const auto& b : found.boards)
    boards.push_back(OutgoingObject().text("id", b.id).text("description", b.description).str());
  auto reply = outgoing("devices").raw("serial", json_array(ports)).raw("usb", json_array(boards)).str();
  co_await session.send(std::move(reply));
}

constexpr Route DEVICE_ROUTES[] = {
    {"list_devices", list_devices},
};

}  // namespace

std::span<const Route> device_routes() { return DEVICE_ROUTES; }

}  // namespace vb::server
