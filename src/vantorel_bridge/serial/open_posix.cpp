// The port's one owner and its line on Linux and macOS.
#include "vantorel_bridge/serial/open.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#ifdef __linux__
#include "vantorel_bridge/serial/termios2.hpp"
#endif

namespace vb {
namespace {

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// A descriptor being opened: closed again unless handed on, and, once it has
// set TIOCEXCL, not before clearing it (the flag stays on the tty while
// anyone else has it open, as a pseudo-terminal's master does).
struct Opening {
  int fd = -1;
  bool exclusive = false;
  ~Opening() {
    if (fd < 0) return;
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
  }
};

// The line as Asio 1.81 sets it on open (raw, receiver on, modem lines
// ignored), then 8N1 without flow control.
template <class Termios>
void make_raw_8n1(Termios& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_iflag |= IGNPAR;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
}

#ifdef __linux__
// The classic table of rates. A rate of the table keeps its B* code, which
// programs that read the classic termios (Wine among them) understand; any
// other is set as a plain number (BOTHER), as Asio 1.81 cannot.
struct TableRate {
  unsigned rate;
  tcflag_t code;
};
constexpr TableRate TABLE[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t speed_code(unsigned baud) {
  for (auto [rate, code] : TABLE)
    if (rate == baud) return code;
  return BOTHER;
}

// CIBAUD left zero makes the input speed follow the output speed.
void set_line(int fd, unsigned baud) {
  termios2 t{};
  if (!get_termios2(fd, t)) throw SystemError(last_error());
  make_raw_8n1(t);
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= speed_code(baud);
  t.c_ispeed = t.c_ospeed = baud;
  if (!set_termios2(fd, t)) throw SystemError(last_error());
}
#else
// macOS keeps the rate as a plain number in speed_t.
void set_line(int fd, unsigned baud) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw SystemError(last_error());
  make_raw_8n1(t);
  if (::cfsetspeed(&t, static_cast<speed_t>(baud)) != 0) throw SystemError(last_error());
  if (::tcsetattr(fd, TCSANOW, &t) != 0) throw SystemError(last_error());
}
#endif

}  // namespace

error_code port_in_use() { return make_error_code(boost::system::errc::device_or_resource_busy); }

// Two names of one device (a symlink such as /dev/serial/by-id/..., or
// /dev/./ttyUSB0) are one port. A name that resolves to nothing cannot be
// opened either.
std::optional<std::string> port_device(const std::string& name) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(name.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The locks come before any setting, so that a port another program holds
// keeps its line as it set it. The flock stops every program that asks for
// it, root included; TIOCEXCL makes the kernel refuse any later open(2) of
// the tty, except root's, with EBUSY, so a tty that has it already when root
// gets through is held too.
void open_line(asio::serial_port& port, const std::string& path, unsigned baud) {
  Opening opening;
  opening.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (opening.fd < 0) throw SystemError(last_error());
  if (::flock(opening.fd, LOCK_EX | LOCK_NB) != 0)
    throw SystemError(errno == EWOULDBLOCK ? port_in_use() : last_error());
#ifdef TIOCGEXCL
  int held_by_another = 0;
  if (::ioctl(opening.fd, TIOCGEXCL, &held_by_another) == 0 && held_by_another) throw SystemError(port_in_use());
#endif
  if (::ioctl(opening.fd, TIOCEXCL) != 0) throw SystemError(last_error());
  opening.exclusive = true;
  set_line(opening.fd, baud);
  error_code ec;
  port.assign(opening.fd, ec);
  if (ec) throw SystemError(ec);
  opening.fd = -1;
}

void close_line(asio::serial_port& port) {
  if (port.is_open()) ::ioctl(port.native_handle(), TIOCNXCL);
  error_code ignored;
  port.close(ignored);
}

}  // namespace vb
