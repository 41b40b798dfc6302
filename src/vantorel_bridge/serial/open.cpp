#include "vantorel_bridge/serial/open.hpp"

#include "vantorel_bridge/core/errors.hpp"

#include <limits>

namespace vb {
namespace {

using serial_port = asio::serial_port;

// Blocking; runs on the worker pool.
void open_blocking(serial_port& port, const std::string& path, std::int64_t baud) {
  // Checked before the open: opening raises DTR, which resets many boards
  // (an Arduino running GRBL), and a rate that cannot be set is no reason
  // for that. 0 is no rate either: POSIX's B0 means "hang up". Both the
  // kernel's speed field and Windows' DCB hold 32 bits.
  if (baud <= 0 || baud > std::numeric_limits<unsigned>::max()) throw SystemError(asio::error::invalid_argument);
  port.open(path);
  // Taken before any setting: a port that another owner holds keeps its own.
  if (auto held = hold_exclusively(port)) {
    error_code ignored;
    port.close(ignored);
    throw SystemError(held);
  }
  try {
    set_bit_rate(port, static_cast<unsigned>(baud));
    port.set_option(serial_port::character_size(8));
    port.set_option(serial_port::parity(serial_port::parity::none));
    port.set_option(serial_port::stop_bits(serial_port::stop_bits::one));
    port.set_option(serial_port::flow_control(serial_port::flow_control::none));
  } catch (...) {
    close_serial_port(port);
    throw;
  }
}

}  // namespace

awaitable<void> open_serial_port(std::weak_ptr<serial_port> port, std::shared_ptr<const std::string> path,
                                 std::int64_t baud) {
  // The worker holds the port only while it runs: should it be the last
  // holder, the port is then released while the loop, whose service it
  // belongs to, is sure to be alive.
  auto call = [port = std::move(port), path = std::move(path), baud] {
    if (auto held = port.lock()) open_blocking(*held, *path, baud);
  };
  co_await run_blocking(std::move(call));
}

}  // namespace vb
