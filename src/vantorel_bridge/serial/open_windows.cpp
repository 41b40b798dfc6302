// The line speed and the port's one owner on Windows.
#include "vantorel_bridge/serial/open.hpp"

namespace vb {

// DCB's BaudRate is a plain number and Asio stores any rate in it; the
// driver refuses what it cannot do, with the system's text.
void set_bit_rate(asio::serial_port& port, unsigned baud) { port.set_option(asio::serial_port::baud_rate(baud)); }

// Asio opens the port without sharing it: a second open fails by itself,
// with the system's text.
error_code hold_exclusively(asio::serial_port&) { return {}; }

void close_serial_port(asio::serial_port& port) {
  error_code ignored;
  port.close(ignored);
}

}  // namespace vb
