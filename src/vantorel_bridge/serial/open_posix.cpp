// The line speed and the port's one owner on Linux and macOS.
#include "vantorel_bridge/serial/open.hpp"

#include "vantorel_bridge/core/errors.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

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

// Two locks, as other serial programs take them. The flock stops every
// program that asks for it, root included; TIOCEXCL makes the kernel refuse
// any later open(2) of the tty, except root's, with EBUSY.
error_code hold_exclusively(asio::serial_port& port) {
  int fd = port.native_handle();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return error_code(errno == EWOULDBLOCK ? EBUSY : errno, boost::system::system_category());
  if (::ioctl(fd, TIOCEXCL) != 0) return error_code(errno, boost::system::system_category());
  return {};
}

// The flock ends with the close, but TIOCEXCL stays on the tty while anyone
// else has it open (a pseudo-terminal's master does), so it is cleared first.
void close_serial_port(asio::serial_port& port) {
  if (port.is_open()) ::ioctl(port.native_handle(), TIOCNXCL);
  error_code ignored;
  port.close(ignored);
}

}  // namespace vb
