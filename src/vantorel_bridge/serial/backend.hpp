// The raw passthrough session to one serial port.
//
//   auto s = std::make_shared<SerialSession>("/dev/ttyUSB0", 115200, on_data, on_close);
//   co_await s->open();          // opens on the worker pool, starts the reader
//   co_await s->write(bytes);
//   co_await s->close();
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/serial/open.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vb {

// A raw byte passthrough to one port. Reads are event-driven: each piece is
// handed to `on_data` as soon as it arrives, at most READ_SIZE bytes at a
// time, and the next read waits until `on_data` has finished: a consumer that
// cannot keep up leaves the bytes in the device's and the system's buffers,
// in order. Used once: construct, open, write any number of times, close.
class SerialSession : public std::enable_shared_from_this<SerialSession> {
 public:
  static constexpr std::size_t READ_SIZE = 256;

  // The bytes stay valid until the returned operation has finished.
  using DataCallback = std::function<awaitable<void>(std::span<const std::uint8_t>)>;
  using CloseCallback = std::function<void(const std::string& reason)>;

  SerialSession(std::string path, std::int64_t baud, DataCallback on_data, CloseCallback on_close);

  // Opens the port (8N1, no flow control) on the worker pool and starts the
  // reader task. A failure carries the system's text; nothing is held then.
  awaitable<void> open();
  // Returns once every byte has been taken by the port; "port not open"
  // without a port.
  awaitable<void> write(std::span<const std::uint8_t> data);
  // Closes at once, waiting for nothing; later calls do nothing. Never calls
  // on_close, and no on_data follows it.
  awaitable<void> close();

  bool is_open() const { return port != nullptr; }

  // Shared with the blocking open, which may outlast the session: a huge
  // path is held once.
  const std::shared_ptr<const std::string> path;
  const std::int64_t baud;
  const DataCallback on_data;
  const CloseCallback on_close;

 private:
  static awaitable<void> _read_loop(std::shared_ptr<SerialSession> self);
  void _close_now();

  // Shared with the reader and any write in flight, so that closing while
  // they are pending leaves them a valid object to complete on.
  std::shared_ptr<SerialPort> port;
  Task _reader_task;
  bool _closed = false;
};

}  // namespace vb
