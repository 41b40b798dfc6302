#include "vantorel_bridge/serial/backend.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"

#include <array>
#include <cerrno>
#include <limits>

#ifdef __linux__
#include <sys/ioctl.h>
#include <termios.h>
#endif

namespace vb {
namespace {

using log::SERIAL;
using serial_port = asio::serial_port;

#ifdef __linux__
// The kernel's termios2 (<asm/termbits.h>, which clashes with <termios.h>):
// it carries the line speed as a plain number, so any rate can be set.
struct termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
constexpr tcflag_t BOTHER = 0010000;

// For rates outside the fixed B* table (250000 and the like). CIBAUD left
// zero makes the input speed follow the output speed.
void set_any_speed(serial_port& port, unsigned baud) {
  termios2 t{};
  int fd = port.native_handle();
  if (::ioctl(fd, TCGETS2, &t) < 0) throw SystemError(error_code(errno, boost::system::system_category()));
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER;
  t.c_ispeed = t.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &t) < 0) throw SystemError(error_code(errno, boost::system::system_category()));
}
#endif

void set_speed(serial_port& port, std::int64_t baud) {
  if (baud < 0 || baud > std::numeric_limits<unsigned>::max())
    throw SystemError(asio::error::invalid_argument);
  error_code ec;
  port.set_option(serial_port::baud_rate(static_cast<unsigned>(baud)), ec);
#ifdef __linux__
  if (ec == asio::error::invalid_argument) return set_any_speed(port, static_cast<unsigned>(baud));
#endif
  if (ec) throw SystemError(ec);
}

// Blocking; runs on the worker pool. The port is bound to the event loop,
// where all its reads, writes and its close happen.
std::shared_ptr<serial_port> open_port(asio::any_io_executor loop, const std::string& path, std::int64_t baud) {
  auto port = std::make_shared<serial_port>(loop);
  port->open(path);
  set_speed(*port, baud);
  port->set_option(serial_port::character_size(8));
  port->set_option(serial_port::parity(serial_port::parity::none));
  port->set_option(serial_port::stop_bits(serial_port::stop_bits::one));
  port->set_option(serial_port::flow_control(serial_port::flow_control::none));
  return port;
}

}  // namespace

SerialSession::SerialSession(std::string path_, std::int64_t baud_, DataCallback on_data_,
                             CloseCallback on_close_)
    : path(std::make_shared<const std::string>(std::move(path_))), baud(baud_), on_data(std::move(on_data_)), on_close(std::move(on_close_)) {}

awaitable<void> SerialSession::open() {
  auto loop = co_await asio::this_coro::executor;
  auto call = [loop, path = path, baud = baud] { return open_port(loop, *path, baud); };
  auto opened = co_await run_blocking(std::move(call));
  if (_closed) {
    // Closed while the open was under way: the port must not outlive that.
    error_code ignored;
    opened->close(ignored);
    throw Error("port not open");
  }
  port = std::move(opened);
  _reader_task = spawn(loop, _read_loop(shared_from_this()));
}

awaitable<void> SerialSession::_read_loop(std::shared_ptr<SerialSession> self) {
  auto port = self->port;
  std::array<std::uint8_t, READ_SIZE> buf;
  for (;;) {
    error_code ec;
    std::size_t n =
        co_await port->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Whatever a read brings after close is dropped.
    if (self->_closed) co_return;
    if (ec) {
      SERIAL.warning("serial read failed: {}", ec.message());
      self->on_close("device disconnected");
      self->_close_now();
      co_return;
    }
    // A wait in here is cancelled by close(), which ends the reader.
    co_await self->on_data(std::span<const std::uint8_t>(buf.data(), n));
  }
}

awaitable<void> SerialSession::write(std::span<const std::uint8_t> data) {
  if (!port) throw Error("port not open");
  auto p = port;
  error_code ec;
  co_await asio::async_write(*p, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec && _closed) throw Error("port not open");  // closed under the write
  if (ec) throw SystemError(ec);
}

awaitable<void> SerialSession::close() {
  _close_now();
  co_return;
}

void SerialSession::_close_now() {
  if (_closed) return;
  _closed = true;
  _reader_task.cancel();
  if (port) {
    // Ends a pending read or write at once; they keep their own reference.
    error_code ignored;
    port->close(ignored);
    port.reset();
  }
}

}  // namespace vb
