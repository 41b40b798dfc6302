// The galvo controller: one command at a time under a fair lock, the board's
// identity, and red-pointer framing. Nothing here fires the laser source.
//
//   auto ctl = std::make_shared<JczController>();   // over the first USB board
//   co_await ctl->open();
//   auto id = co_await ctl->ping();                  // {serial, version}
//   co_await ctl->start_frame(bounds, 110.0);        // returns once the pointer is on
//   co_await ctl->close();                           // pointer off, board released
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/jcz/codec.hpp"
#include "vantorel_bridge/jcz/usb.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vb {

namespace jcz {

// The red guide pointer is this bit of the board's output port.
inline constexpr int LIGHT_BIT = 8;
inline constexpr auto FRAME_CORNER_DWELL_S = std::chrono::milliseconds(60);

}  // namespace jcz

struct JczPing {
  std::uint16_t serial = 0;
  std::uint16_t version = 0;
};

// Must be owned by a shared_ptr: a running frame task keeps its controller.
// close() and stop_frame() run to their end once begun: cancelling their
// caller does not cut the light-off short (each transfer is bounded by the
// board's time-out).
class JczController : public std::enable_shared_from_this<JczController> {
 public:
  // Without a transport, the controller makes its own JczUsb.
  explicit JczController(std::shared_ptr<JczTransport> usb = nullptr);

  awaitable<void> open();
  // Stops framing, tries to switch the pointer off, always closes the transport.
  awaitable<void> close();
  // One short command and its reply; commands never overlap on the board.
  awaitable<jcz::ReplyWords> command(std::int64_t opcode, std::vector<std::int64_t> params = {});
  awaitable<JczPing> ping();
  awaitable<jcz::Ticks> read_position();
  // Stops any framing, switches the pointer on and starts tracing the four
  // corners; returns without waiting for a corner move.
  awaitable<void> start_frame(jcz::Bounds bounds, double field_mm);
  // Ends the frame task and switches the pointer off. A failed light-off is
  // a warning on the console, not a failure of the call, and the next stop or
  // close sends it again.
  awaitable<void> stop_frame();

  const std::shared_ptr<JczTransport> usb;

 private:
  // Where the last move that went out left the head; absent while nothing is
  // known (no move yet, or a write failed and the board may not have moved).
  using Head = std::optional<jcz::Ticks>;
  // Makes a command's packet on the strand, just before its write, from (and
  // updating) the head.
  using Build = std::function<Bytes(Head&)>;

  awaitable<jcz::ReplyWords> _exchange(Build build);
  // GOTO_XY with the distance from where the head is known to be, or from
  // the field centre.
  awaitable<void> _move_to(jcz::Ticks to);
  awaitable<void> _set_light(bool on);
  // The bodies of stop_frame() and close(), which run them to their end.
  awaitable<void> _stop_frame();
  awaitable<void> _close();
  static awaitable<void> loop_corners(std::shared_ptr<JczController> self, std::array<jcz::Ticks, 4> corners);

  AsyncMutex _lock;
  // The port word the board last took (0 or the light bit); absent while
  // unknown: after a port write that failed or was cut short on an open
  // board, which may or may not have taken it.
  std::optional<std::uint16_t> _port_bits = 0;
  Task _frame_task;
  // Touched only by calls on the strand: a cancelled move that still goes
  // out updates it in order with the moves before and after it.
  std::shared_ptr<Head> _head = std::make_shared<Head>();
  bool _opened = false;  // since open() succeeded, until close()
  // Every transport call runs here, so a call that outlives its cancelled
  // waiter still finishes before the next one starts.
  asio::strand<asio::thread_pool::executor_type> _strand;
};

}  // namespace vb
