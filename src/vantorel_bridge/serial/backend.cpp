#include "vantorel_bridge/serial/backend.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"

#include <array>

namespace vb {
namespace {

using log::SERIAL;

}  // namespace

SerialSession::SerialSession(std::string path, std::int64_t baud, DataCallback on_data, CloseCallback on_close)
    : path(std::make_shared<const std::string>(std::move(path))),
      baud(baud),
      on_data(std::move(on_data)),
      on_close(std::move(on_close)) {}

awaitable<void> SerialSession::open() {
  auto loop = co_await asio::this_coro::executor;
  // Bound to the loop, where all its reads, writes and its close happen.
  auto opened = std::make_shared<SerialPort>(loop);
  co_await open_serial_port(opened, path, baud);
  if (_closed) {
    // Closed while the open was under way: the port must not outlive that.
    close_serial_port(*opened);
    throw Error("port not open");
  }
  port = std::move(opened);
  SERIAL.info("serial port {} opened at {} baud", log::quoted(*path), baud);
  _reader_task = spawn(loop, _read_loop(shared_from_this()));
}

awaitable<void> SerialSession::_read_loop(std::shared_ptr<SerialSession> self) {
  auto port = self->port;
  std::array<std::uint8_t, READ_SIZE> buf;
  for (;;) {
    error_code ec;
    std::size_t n = co_await port->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Whatever a read brings after close is dropped.
    if (self->_closed) co_return;
    if (ec) {
      SERIAL.warning("serial read failed: {}: {}", log::quoted(*self->path), ec.message());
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
  co_await asio::async_write(*p, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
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
    close_serial_port(*port);
    port.reset();
    SERIAL.info("serial port {} closed", log::quoted(*path));
  }
}

}  // namespace vb
