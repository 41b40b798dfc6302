#include "vantorel_bridge/ruida/serial.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"

#include <algorithm>

namespace vb {

using namespace ruida;

namespace {

// Drops what comes before `header` in `reply`; while the header is not in it,
// all but the bytes that may be its beginning. Gives how many were dropped.
std::size_t drop_before(Bytes& reply, std::span<const std::uint8_t> header) {
  if (header.empty()) return 0;
  auto found = std::search(reply.begin(), reply.end(), header.begin(), header.end());
  auto keep = found != reply.end()
                  ? found
                  : reply.end() - static_cast<std::ptrdiff_t>(std::min(reply.size(), header.size() - 1));
  auto dropped = static_cast<std::size_t>(keep - reply.begin());
  reply.erase(reply.begin(), keep);
  return dropped;
}

}  // namespace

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
  log::RUIDA.info("{} opened", device_name());
}

void RuidaSerial::close() {
  if (!port) return;
  close_serial_port(port->stream);
  port->close();
  port.reset();
  log::RUIDA.info("{} closed", device_name());
}

std::string RuidaSerial::device_name() const { return "Ruida controller on serial port " + log::quoted(*path); }

awaitable<void> RuidaSerial::_drop_waiting(Port& io) {
  std::array<std::uint8_t, SERIAL_READ_SIZE> piece;
  std::size_t dropped = 0;
  for (;;) {
    // A deadline already passed: only what is there already is read.
    auto read = [&](auto token) { return io.stream.async_read_some(asio::buffer(piece), token); };
    std::optional<std::size_t> n;
    try {
      n = co_await io.read_until(Clock::now(), std::move(read));
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      // A line that failed shows at the write, with the write's own text.
    }
    if (!n || *n == 0) break;
    dropped += *n;
  }
  if (dropped > 0) log::RUIDA.debug("Ruida serial: {} bytes that waited before a write dropped", dropped);
}

awaitable<void> RuidaSerial::_send_payload(std::span<const std::uint8_t> payload, Clock::duration, Resend) {
  if (!port) throw Error("not open");
  if (payload.empty()) co_return;
  auto io = port;
  co_await _drop_waiting(*io);
  _out.resize(payload.size());
  swizzle_into(payload, _out.data());
  error_code ec;
  co_await asio::async_write(io->stream, asio::buffer(_out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw SystemError(ec);
}

awaitable<Bytes> RuidaSerial::_recv_reply(Clock::duration timeout, std::span<const std::uint8_t> header) {
  if (!port) throw Error("not open");
  auto io = port;
  Bytes reply;
  if (timeout <= Clock::duration::zero()) co_return reply;
  auto deadline = Clock::now() + timeout;
  std::array<std::uint8_t, SERIAL_READ_SIZE> piece;
  std::size_t dropped = 0;
  while (reply.size() < MEM_READ_REPLY_LEN && Clock::now() < deadline) {
    auto read = [&](auto token) { return io->stream.async_read_some(asio::buffer(piece), token); };
    auto n = co_await io->read_until(deadline, std::move(read));
    if (!n) break;
    const auto at = reply.size();
    reply.insert(reply.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    unswizzle_in_place(std::span(reply).subspan(at));
    dropped += drop_before(reply, header);
  }
  if (dropped > 0) log::RUIDA.debug("Ruida serial: {} bytes before the reply asked for dropped", dropped);
  // What may be the header's beginning, at the deadline: no reply.
  if (reply.size() < header.size()) reply.clear();
  co_return reply;
}

}  // namespace vb
