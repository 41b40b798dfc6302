// The line speed on Linux and macOS.
#include "vantorel_bridge/serial/port.hpp"

#include "vantorel_bridge/core/errors.hpp"

#include <cerrno>

#ifdef __linux__
#include "vantorel_bridge/serial/termios2.hpp"
#endif

namespace vb {
namespace {

#ifdef __linux__
// For rates outside the fixed B* table, the only ones Asio 1.81 sets. CIBAUD
// left zero makes the input speed follow the output speed.
void set_any_rate(int fd, unsigned baud) {
  termios2 t{};
  if (!get_termios2(fd, t)) throw SystemError(error_code(errno, boost::system::system_category()));
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER;
  t.c_ispeed = t.c_ospeed = baud;
  if (!set_termios2(fd, t)) throw SystemError(error_code(errno, boost::system::system_category()));
}
#endif

}  // namespace

void set_bit_rate(asio::serial_port& port, unsigned baud) {
  error_code ec;
  // A rate of the table keeps its B* code, which programs that read the
  // classic termios (Wine among them) understand.
  port.set_option(asio::serial_port::baud_rate(baud), ec);
#ifdef __linux__
  if (ec == asio::error::invalid_argument) return set_any_rate(port.native_handle(), baud);
#endif
  if (ec) throw SystemError(ec);
}

}  // namespace vb
