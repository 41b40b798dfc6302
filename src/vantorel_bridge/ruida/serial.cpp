#include "vantorel_bridge/ruida/serial.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"

namespace vb {

using namespace ruida;

RuidaSerial::RuidaSerial(std::string path, std::int64_t baud)
    : RuidaLink(SERIAL_CHUNK, SERIAL_REPLY_TIMEOUT),
      path(std::make_shared<const std::string>(std::move(path))),
      baud(baud) {}

awaitable<void> RuidaSerial::open() {
  close();
  auto loop = co_await asio::this_coro::executor;
  // The port's reads and writes then run on the loop.
  auto opened = std::make_shared<Port>(loop);
  std::shared_ptr<SerialPort> stream(opened, &opened->stream);  // shares the ownership of `opened`
  co_await open_serial_port(stream, path, baud);
  port = std::move(opened);
  log::RUIDA.info("Ruida controller on serial port {} opened", log::quoted(*path));
}

void RuidaSerial::close() {
  if (!port) return;
  close_serial_port(port->stream);
  port->close();
  port.reset();
  log::RUIDA.info("Ruida controller on serial port {} closed", log::quoted(*path));
}

awaitable<void> RuidaSerial::_send_payload(std::span<const std::uint8_t> payload, Clock::duration) {
  if (!port) throw Error("not open");
  if (payload.empty()) co_return;
  auto io = port;
  _out.resize(payload.size());
  swizzle_into(payload, _out.data());
  error_code ec;
  co_await asio::async_write(io->stream, asio::buffer(_out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw SystemError(ec);
}

awaitable<Bytes> RuidaSerial::_recv_reply(Clock::duration timeout) {
  if (!port) throw Error("not open");
  auto io = port;
  Bytes reply;
  if (timeout <= Clock::duration::zero()) co_return reply;
  auto deadline = Clock::now() + timeout;
  std::array<std::uint8_t, SERIAL_READ_SIZE> piece;
  while (reply.size() < MEM_READ_REPLY_LEN && Clock::now() < deadline) {
    auto read = [&](auto token) { return io->stream.async_read_some(asio::buffer(piece), token); };
    auto n = co_await io->read_until(deadline, std::move(read));
    if (!n) break;
    reply.insert(reply.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  unswizzle_in_place(reply);
  co_return reply;
}

}  // namespace vb
