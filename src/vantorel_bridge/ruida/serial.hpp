// The USB link to a Ruida controller: its FTDI serial port at 115200 8N1,
// carrying swizzled bytes without framing or acknowledgement.
#pragma once
#include "vantorel_bridge/ruida/link.hpp"
#include "vantorel_bridge/ruida/timed_io.hpp"
#include "vantorel_bridge/serial/open.hpp"

#include <memory>
#include <string>

namespace vb {

namespace ruida {

inline constexpr std::int64_t SERIAL_BAUD = 115200;
inline constexpr auto SERIAL_REPLY_TIMEOUT = std::chrono::milliseconds(400);
inline constexpr std::size_t SERIAL_READ_SIZE = 64;

}  // namespace ruida

class RuidaSerial : public RuidaLink {
 public:
  explicit RuidaSerial(std::string path, std::int64_t baud = ruida::SERIAL_BAUD);

  // Shared with the blocking open, which may outlast the link: a huge path
  // is held once.
  const std::shared_ptr<const std::string> path;
  const std::int64_t baud;

  // Opens the port on the worker pool.
  awaitable<void> open() override;
  void close() override;
  std::string device_name() const override;

  bool is_open() const { return port != nullptr; }

 protected:
  // Drops what waits to be read, then returns once the port has taken every
  // byte; `timeout` and `resend` are not used: nothing is acknowledged.
  awaitable<void> _send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout,
                                ruida::Resend resend) override;
  // Gathers at least MEM_READ_REPLY_LEN bytes or what came by the time-out;
  // with a `header`, counted from it, and what came before it is dropped.
  // Reads are event-driven: a reply already waiting returns at once.
  awaitable<Bytes> _recv_reply(Clock::duration timeout, std::span<const std::uint8_t> header) override;

 private:
  using Port = ruida::TimedIo<SerialPort>;

  // Reads and drops what is already waiting on the line: the rest of a reply
  // that came after its question's time-out would otherwise be read as the
  // reply to the next question, and each one after it as the one before's.
  awaitable<void> _drop_waiting(Port& io);

  std::shared_ptr<Port> port;
  Bytes _out;  // the swizzled payload, reused from write to write
};

}  // namespace vb
