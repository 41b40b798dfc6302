// Opening a serial port, the same for the passthrough and for the Ruida USB
// link: 8 data bits, no parity, one stop bit, no flow control, at any bit
// rate the port's driver takes.
//
//   auto port = std::make_shared<asio::serial_port>(loop);
//   co_await open_serial_port(port, std::make_shared<const std::string>("/dev/ttyUSB0"), 250000);
#pragma once
#include "vantorel_bridge/core/aio.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace vb {

// Opens `port` (bound to the event loop, not yet open) on `path` at `baud`.
// The blocking open runs on the worker pool; the caller keeps the port, and
// a port that nobody holds any more by the time the open starts is not
// opened (the waiting task was cancelled). A rate of 0 or below, or beyond
// 32 bits, fails with invalid_argument before the device is opened; every
// other failure carries the system's text. The path is shared with the
// worker, not copied: a browser may send a path of any size.
awaitable<void> open_serial_port(std::weak_ptr<asio::serial_port> port, std::shared_ptr<const std::string> path,
                                 std::int64_t baud);

// A port has one owner: the open takes it exclusively, and a second open,
// from this bridge or another program, fails with "Device or resource busy"
// (on Windows the system refuses the second open by itself). Every owner
// closes its port through close_serial_port, which ends the hold; never
// fails.
void close_serial_port(asio::serial_port& port);

// What differs per platform (open_posix.cpp, open_windows.cpp): the line
// speed of an open port, and taking the port for this owner alone, which
// fails with EBUSY when another holds it.
void set_bit_rate(asio::serial_port& port, unsigned baud);
error_code hold_exclusively(asio::serial_port& port);

}  // namespace vb
