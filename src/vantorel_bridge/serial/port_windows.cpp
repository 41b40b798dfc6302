// The line speed on Windows.
#include "vantorel_bridge/serial/port.hpp"

namespace vb {

// DCB's BaudRate is a plain number and Asio stores any rate in it; the
// driver refuses what it cannot do, with the system's text.
void set_bit_rate(asio::serial_port& port, unsigned baud) { port.set_option(asio::serial_port::baud_rate(baud)); }

}  // namespace vb
