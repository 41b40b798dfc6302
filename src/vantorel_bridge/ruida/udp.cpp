#include "vantorel_bridge/ruida/udp.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/core/platform.hpp"
#include "vantorel_bridge/ruida/codec.hpp"

#include <algorithm>
#include <memory>

namespace vb {

using namespace ruida;
using udp = asio::ip::udp;
using log::RUIDA;

RuidaUdp::RuidaUdp(std::string host_name, std::uint16_t local_port, std::uint16_t remote_port)
    : RuidaLink(CHUNK, DEFAULT_TIMEOUT),
      host(std::move(host_name)),
      _local_port(local_port),
      _remote_port(remote_port) {
  // The resolver would take an empty name for this machine, and a NUL byte as
  // the name's end: neither names the controller that was asked for.
  if (host.empty() || host.find('\0') != std::string::npos) throw SystemError(asio::error::host_not_found);
}

awaitable<void> RuidaUdp::open() {
  close();
  auto io = std::make_shared<Socket>(co_await asio::this_coro::executor);
  // No address reuse: on Linux it would let a second socket bind the port
  // too, and the controller's answers would then reach only the last one.
  io->stream.open(udp::v4());
  prepare_fixed_port(io->stream);
  io->stream.bind(udp::endpoint(asio::ip::address_v4::any(), _local_port));
  io->stream.non_blocking(true);
  sock = std::move(io);
  RUIDA.info("Ruida controller at {} opened over UDP", log::quoted(host));
}

void RuidaUdp::close() {
  if (!sock) return;
  sock->close();
  sock.reset();
  RUIDA.info("Ruida controller at {} closed", log::quoted(host));
}

awaitable<udp::endpoint> RuidaUdp::_controller() {
  if (_peer) co_return *_peer;
  error_code ec;
  auto address = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    _peer.emplace(address, _remote_port);
  } else {
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto found = co_await resolver.async_resolve(udp::v4(), host, std::to_string(_remote_port), asio::use_awaitable);
    _peer = found.begin()->endpoint();
  }
  co_return *_peer;
}

awaitable<std::optional<std::size_t>> RuidaUdp::_receive(std::shared_ptr<Socket> io, std::span<std::uint8_t> buf,
                                                         Clock::time_point deadline) {
  // Room for the largest datagram, so that none is ever cut by the system:
  // Asio 1.81 on Windows completes a receive into too short a buffer twice
  // (its own completion of WSARecvFrom's WSAEMSGSIZE, then the port's) and
  // crashes in its event loop.
  auto inbox = std::make_unique_for_overwrite<std::uint8_t[]>(DATAGRAM_MAX);
  udp::endpoint sender;
  for (;;) {
    auto read = [&](auto token) {
      return io->stream.async_receive_from(asio::buffer(inbox.get(), DATAGRAM_MAX), sender, token);
    };
    auto n = co_await io->read_until(deadline, std::move(read));
    if (n && sender.address() != _peer->address()) continue;
    if (n) {
      n = std::min(*n, buf.size());
      std::copy_n(inbox.get(), *n, buf.data());
    }
    co_return n;
  }
}

awaitable<void> RuidaUdp::_send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout) {
  return _send_payload(payload, timeout, RETRIES);
}

void RuidaUdp::_drop_waiting(Socket& io) {
  // Room for the largest datagram, as in _receive; read synchronously, so a
  // buffer of the link's own will do.
  _dropped.resize(DATAGRAM_MAX);
  udp::endpoint sender;
  for (;;) {
    error_code ec;
    auto n = io.stream.receive_from(asio::buffer(_dropped), sender, 0, ec);
    if (ec) return;  // would_block: nothing (more) waits; another failure shows at the send or wait next
    RUIDA.debug("Ruida datagram of {} bytes dropped before a send", n);
  }
}

awaitable<void> RuidaUdp::_send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout, int retries) {
  if (!sock) throw Error("not open");
  auto peer = co_await _controller();
  auto io = sock;
  if (!io) throw Error("not open");  // closed while the name was resolved
  frame_into(payload, _datagram);
  std::array<std::uint8_t, ANSWER_MAX> answer;
  bool send = true;
  Clock::time_point attempt_end;
  for (int attempt = 1; attempt <= retries; ++attempt) {
    if (send) {
      _drop_waiting(*io);
      error_code ec;
      io->stream.send_to(asio::buffer(_datagram), peer, 0, ec);
      if (ec == asio::error::would_block)
        co_await io->stream.async_send_to(asio::buffer(_datagram), peer, asio::use_awaitable);
      else if (ec)
        throw SystemError(ec);
      attempt_end = Clock::now() + timeout;
      send = false;
    } else {
      attempt_end += timeout;  // the wait goes on, from where the last attempt's ended
    }
    while (!send) {
      auto n = co_await _receive(io, answer, attempt_end);
      if (!n) {
        RUIDA.warning("Ruida ACK timeout (attempt {})", attempt);
        break;
      }
      if (*n == 0) continue;
      if (*n > 1) {
        RUIDA.debug("Ruida reply datagram dropped while waiting for an acknowledgement");
        continue;
      }
      switch (auto code = unswizzle_byte(answer[0])) {
        case ACK: co_return;
        case ENQ: break;
        case NAK:
          RUIDA.warning("Ruida NAK \u2014 resending");
          send = true;
          break;
        case CHECKSUM_ERROR:
          RUIDA.warning("Ruida checksum error \u2014 resending");
          send = true;
          break;
        default: RUIDA.warning("Ruida unexpected response 0x{:02X}", code);
      }
    }
  }
  throw Error("Ruida controller did not acknowledge");
}

awaitable<Bytes> RuidaUdp::_recv_reply(Clock::duration timeout) {
  if (!sock) throw Error("not open");
  co_await _controller();
  auto io = sock;
  if (!io) throw Error("not open");
  Bytes reply(REPLY_MAX);
  auto n = co_await _receive(io, reply, Clock::now() + timeout);
  reply.resize(n.value_or(0));
  unswizzle_in_place(reply);
  co_return reply;
}

}  // namespace vb
