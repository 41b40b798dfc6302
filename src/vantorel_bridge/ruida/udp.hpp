// The Ethernet link to a Ruida controller: one UDP datagram per command run,
// from local port 40200 to the controller's port 50200, each acknowledged by
// one byte.
#pragma once
#include "vantorel_bridge/ruida/link.hpp"
#include "vantorel_bridge/ruida/timed_io.hpp"

#include <string>

namespace vb {

namespace ruida {

inline constexpr std::uint16_t RUIDA_PORT = 50200;
inline constexpr std::uint16_t SOURCE_PORT = 40200;
// Answers, unswizzled. CHECKSUM_ERROR and NAK: the controller did not take
// the datagram. ENQ is an are-you-there probe (meerk40t sends it itself and
// counts one that arrives while it waits): no answer to the datagram.
inline constexpr std::uint8_t ACK = 0xCC;
inline constexpr std::uint8_t CHECKSUM_ERROR = 0xCD;
inline constexpr std::uint8_t ENQ = 0xCE;
inline constexpr std::uint8_t NAK = 0xCF;
inline constexpr int RETRIES = 3;
inline constexpr std::size_t ANSWER_MAX = 4;
inline constexpr std::size_t REPLY_MAX = 2048;
// The largest payload a UDP datagram over IPv4 can carry.
inline constexpr std::size_t DATAGRAM_MAX = 65507;

}  // namespace ruida

class RuidaUdp : public RuidaLink {
 public:
  // The ports are fixed by the controller; tests move them out of the way.
  // An empty `host` fails here as a name that does not resolve.
  explicit RuidaUdp(std::string host, std::uint16_t local_port = ruida::SOURCE_PORT,
                    std::uint16_t remote_port = ruida::RUIDA_PORT);

  // The controller's address or name, resolved (IPv4) at the first exchange.
  const std::string host;

  // Binds the local port exclusively: a second link on it fails here with
  // the system's message instead of silently losing the answers.
  awaitable<void> open() override;
  void close() override;
  std::string device_name() const override;

  bool is_open() const { return sock != nullptr; }

 protected:
  awaitable<void> _send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout,
                                ruida::Resend resend) override;
  // Sends the datagram and waits for its acknowledgement over `retries`
  // attempts of `timeout` each. A time-out ends an attempt without a resend
  // unless `resend` allows one: the controller may only be slow (silent for
  // seconds during a home), and a datagram sent again after a late ACK would
  // be executed twice. NAK and CHECKSUM_ERROR, which say it was not taken,
  // end an attempt with one.
  awaitable<void> _send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout, int retries,
                                ruida::Resend resend);
  awaitable<Bytes> _recv_reply(Clock::duration timeout, std::span<const std::uint8_t> header) override;

 private:
  using Socket = ruida::TimedIo<asio::ip::udp::socket>;

  // Resolves the host once; a name that does not resolve is said on the console.
  awaitable<asio::ip::udp::endpoint> _controller();
  // Says on the console that the controller cannot be reached, once for a
  // run of failed exchanges: a web app polls the position every second or
  // so, and every poll would say it again. The run ends at the controller's
  // next datagram, which is said too.
  void _out_of_reach(std::string_view what, const std::exception_ptr& failure, std::string_view hint);
  // Reads and drops what is already waiting at the socket: late answers and
  // replies that belong to no exchange now.
  void _drop_waiting(Socket& io);
  // The next datagram from the controller's address, read whole and cut to
  // `buf` (the count kept), or nothing by `deadline`; datagrams from
  // elsewhere are dropped.
  awaitable<std::optional<std::size_t>> _receive(std::shared_ptr<Socket> io, std::span<std::uint8_t> buf,
                                                 Clock::time_point deadline);

  const std::uint16_t _local_port;
  const std::uint16_t _remote_port;
  std::shared_ptr<Socket> sock;
  std::optional<asio::ip::udp::endpoint> _peer;
  bool _unreached = false;  // said by _out_of_reach, and not yet answered since
  Bytes _datagram;          // the framed payload, reused from send to send
  Bytes _dropped;           // what _drop_waiting reads
};

}  // namespace vb
