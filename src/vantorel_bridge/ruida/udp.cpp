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
  RUIDA.info("{} opened over UDP", device_name());
}

void RuidaUdp::close() {
  if (!sock) return;
  sock->close();
  sock.reset();
  RUIDA.info("{} closed", device_name());
}

std::string RuidaUdp::device_name() const {
  return host.empty() ? "Ruida controller (no host given)" : "Ruida controller at " + log::quoted(host);
}

void RuidaUdp::_out_of_reach(std::string_view what, const std::exception_ptr& failure, std::string_view hint) {
  if (std::exchange(_unreached, true)) return;
  log::write(log::Level::warning, RUIDA.name(), fmt::format("{}{}", device_name(), what), failure, {{}, hint});
}

awaitable<udp::endpoint> RuidaUdp::_controller() {
  if (_peer) co_return *_peer;
  error_code ec;
  auto address = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    _peer.emplace(address, _remote_port);
    co_return *_peer;
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  try {
    auto found = co_await resolver.async_resolve(udp::v4(), host, std::to_string(_remote_port), asio::use_awaitable);
    _peer = found.begin()->endpoint();
  } catch (...) {
    auto failure = std::current_exception();
    if (!is_cancellation(failure))
      _out_of_reach(": its name does not resolve", failure,
                    "check the controller's address in the web app; the IP address its panel shows needs no name "
                    "lookup");
    throw;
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
    if (n && std::exchange(_unreached, false)) RUIDA.info("{} answers again", device_name());
    if (n) {
      n = std::min(*n, buf.size());
      std::copy_n(inbox.get(), *n, buf.data());
    }
    co_return n;
  }
}

awaitable<void> RuidaUdp::_send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout, Resend resend) {
  return _send_payload(payload, timeout, RETRIES, resend);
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

awaitable<void> RuidaUdp::_send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout, int retries,
                                        Resend resend) {
  if (!sock) throw Error("not open");
  auto peer = co_await _controller();
  auto io = sock;
  if (!io) throw Error("not open");  // closed while the name was resolved
  frame_into(payload, _datagram);
  std::array<std::uint8_t, ANSWER_MAX> answer;
  bool send = true;
  bool heard = false;  // anything at all from the controller
  Clock::time_point attempt_end;
  // The controller's refusal: resent while an attempt is left.
  auto refused = [&](std::string_view what, int attempt) {
    RUIDA.warning("Ruida {} \u2014 {}", what, attempt < retries ? "resending" : "no attempts left");
    send = true;
  };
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
        // Once the console knows that the controller does not answer, the
        // attempts of the exchanges that follow are not news.
        if (_unreached)
          RUIDA.debug("Ruida ACK timeout (attempt {})", attempt);
        else
          RUIDA.warning("Ruida ACK timeout (attempt {})", attempt);
        send = resend == Resend::also_when_unanswered;
        break;
      }
      heard = true;
      if (*n == 0) continue;
      if (*n > 1) {
        RUIDA.debug("Ruida reply datagram dropped while waiting for an acknowledgement");
        continue;
      }
      switch (auto code = unswizzle_byte(answer[0])) {
        case ACK: co_return;
        case ENQ: break;
        case NAK: refused("NAK", attempt); break;
        case CHECKSUM_ERROR: refused("checksum error", attempt); break;
        default: RUIDA.warning("Ruida unexpected response 0x{:02X}", code);
      }
    }
  }
  if (retries > 0 && !heard)
    _out_of_reach(" does not answer", nullptr,
                  fmt::format("check that the controller is switched on, that its cable or network reaches this "
                              "computer, and that its panel shows the address {}",
                              peer.address().to_string()));
  throw Error("Ruida controller did not acknowledge");
}

awaitable<Bytes> RuidaUdp::_recv_reply(Clock::duration timeout, std::span<const std::uint8_t> header) {
  if (!sock) throw Error("not open");
  co_await _controller();
  auto io = sock;
  if (!io) throw Error("not open");
  const auto deadline = Clock::now() + timeout;
  Bytes reply;
  for (;;) {
    reply.resize(REPLY_MAX);
    auto n = co_await _receive(io, reply, deadline);
    reply.resize(n.value_or(0));
    unswizzle_in_place(reply);
    if (!n || (reply.size() >= header.size() && std::equal(header.begin(), header.end(), reply.begin())))
      co_return reply;
    RUIDA.debug("Ruida reply of {} bytes dropped: not the one asked for", reply.size());
  }
}

}  // namespace vb
