#include "vantorel_bridge/serial/open.hpp"

#include <limits>
#include <mutex>
#include <set>

namespace vb {
namespace {

// The devices that the bridge's ports hold, for all connections. Claims are
// taken and released on the worker pool and on the event loop.
struct HeldPorts {
  std::mutex lock;
  std::set<std::string> devices;
};

HeldPorts& held_ports() {
  static HeldPorts held;
  return held;
}

}  // namespace

PortClaim PortClaim::take(const std::string& name) {
  // A name that names no device holds nothing: its open fails by itself.
  auto device = port_device(name);
  if (!device || device->empty()) return {};
  auto& held = held_ports();
  std::lock_guard guard(held.lock);
  if (!held.devices.insert(*device).second) throw PortHeldHere(port_in_use());
  return PortClaim(std::move(*device));
}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    release();
    _device = std::exchange(other._device, {});
  }
  return *this;
}

void PortClaim::release() {
  if (_device.empty()) return;
  auto& held = held_ports();
  std::lock_guard guard(held.lock);
  held.devices.erase(std::exchange(_device, {}));
}

// Blocking; runs on the worker pool.
void open_blocking(SerialPort& port, const std::string& path, std::int64_t baud) {
  // Checked before the open: opening raises DTR, which resets many boards
  // (an Arduino running GRBL), and a rate that cannot be set is no reason
  // for that. 0 is no rate either: POSIX's B0 means "hang up". Both the
  // kernel's speed field and Windows' DCB hold 32 bits.
  if (baud <= 0 || baud > std::numeric_limits<unsigned>::max()) throw SystemError(asio::error::invalid_argument);
  // Before the device is touched: a port of ours is refused at once, and
  // two connections opening one port at the same moment cannot both get it.
  auto claim = PortClaim::take(path);
  open_line(port, path, static_cast<unsigned>(baud));
  port._claim = std::move(claim);
}

SerialPort::~SerialPort() { close_serial_port(*this); }

void close_serial_port(SerialPort& port) {
  close_line(port);
  port._claim.release();
}

awaitable<void> open_serial_port(std::weak_ptr<SerialPort> port, std::shared_ptr<const std::string> path,
                                 std::int64_t baud) {
  // The worker holds the port only while it runs: should it be the last
  // holder, the port is then released while the loop, whose service it
  // belongs to, is sure to be alive.
  auto call = [port = std::move(port), path = std::move(path), baud] {
    if (auto held = port.lock()) open_blocking(*held, *path, baud);
  };
  co_await run_blocking(std::move(call));
}

}  // namespace vb
