// Opening a serial port, the same for the passthrough and for the Ruida USB
// link: 8 data bits, no parity, one stop bit, no flow control, at any bit
// rate the port's driver takes; and the port's one owner.
//
//   auto port = std::make_shared<SerialPort>(loop);
//   co_await open_serial_port(port, std::make_shared<const std::string>("/dev/ttyUSB0"), 250000);
//   close_serial_port(*port);
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/errors.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vb {

// A port in the bridge's table of the ports its connections hold, from the
// open until it is closed or destroyed. Move-only; an empty one holds nothing.
class PortClaim {
 public:
  PortClaim() = default;
  // Enters the device that `name` resolves to; fails with PortHeldHere when
  // a port of this bridge holds it already.
  static PortClaim take(const std::string& name);
  PortClaim(PortClaim&& other) noexcept : _device(std::exchange(other._device, {})) {}
  PortClaim& operator=(PortClaim&& other) noexcept;
  ~PortClaim() { release(); }
  void release();

 private:
  explicit PortClaim(std::string device) : _device(std::move(device)) {}
  std::string _device;  // empty: nothing held
};

// The refusal of a port that another connection of this bridge (or another
// backend of the same one) holds: the system's own failure for a port in
// use, told apart for the console's hint.
struct PortHeldHere : SystemError {
  using SystemError::SystemError;
};

// A serial port as the bridge holds it: Asio's port, and its entry in the
// table while it is open.
class SerialPort : public asio::serial_port {
 public:
  explicit SerialPort(asio::any_io_executor ex) : asio::serial_port(std::move(ex)) {}
  ~SerialPort();
  SerialPort(SerialPort&&) = delete;

 private:
  friend void open_blocking(SerialPort&, const std::string&, std::int64_t);
  friend void close_serial_port(SerialPort&);
  PortClaim _claim;
};

// Opens `port` (bound to the event loop, not yet open) on `path` at `baud`.
// The blocking open runs on the worker pool; the caller keeps the port, and
// a port that nobody holds any more by the time the open starts is not
// opened (the waiting task was cancelled). A rate of 0 or below, or beyond
// 32 bits, fails with invalid_argument before the device is opened; every
// other failure carries the system's text. The path is shared with the
// worker, not copied: a browser may send a path of any size.
awaitable<void> open_serial_port(std::weak_ptr<SerialPort> port, std::shared_ptr<const std::string> path,
                                 std::int64_t baud);

// A port has one owner. This bridge refuses a port that one of its own
// holds, at once, by its table; the system refuses one that another program
// holds (on POSIX by the flock and TIOCEXCL the open takes before it touches
// the line, so that a refused open changes nothing). Both refusals carry the
// system's text for a port in use. Every owner closes its port through
// close_serial_port, which ends the hold, as does the port's end; never
// fails, harmless twice.
void close_serial_port(SerialPort& port);

// What differs per platform (open_posix.cpp, open_windows.cpp).
// The system's own failure for a port in use.
error_code port_in_use();
// The table's key for a port's name: the device it names, however written;
// nothing for a name that cannot name a device.
std::optional<std::string> port_device(const std::string& name);
// Opens the port exclusively and sets its line; a failure leaves the port
// closed and the device as it was.
void open_line(asio::serial_port& port, const std::string& path, unsigned baud);
// Lets go of an open port (it may already be closed).
void close_line(asio::serial_port& port);

}  // namespace vb
