#include "vantorel_bridge/jcz/controller.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"

namespace vb {

namespace {
constexpr std::uint16_t LIGHT_MASK = 1u << jcz::LIGHT_BIT;
}

JczController::JczController(std::shared_ptr<JczTransport> transport)
    : usb(transport ? std::move(transport) : std::make_shared<JczUsb>()), _strand(asio::make_strand(worker_pool())) {}

awaitable<void> JczController::open() {
  auto call = [usb = usb] { usb->open(); };
  co_await run_blocking(std::move(call), _strand);
  _opened = true;
  log::JCZ.info("galvo board {:04x}:{:04x} opened", jcz::USB_VID, jcz::USB_PID);
}

awaitable<void> JczController::close() { co_await run_to_end(_close()); }

awaitable<void> JczController::_close() {
  co_await _stop_frame();
  auto call = [usb = usb] { usb->close(); };
  co_await run_blocking(std::move(call), _strand);
  if (std::exchange(_opened, false)) log::JCZ.info("galvo board {:04x}:{:04x} closed", jcz::USB_VID, jcz::USB_PID);
}

awaitable<jcz::ReplyWords> JczController::command(std::int64_t opcode, std::vector<std::int64_t> params) {
  // Encoded here, so that a bad word fails before the lock is taken.
  auto packet = jcz::encode_short_command(opcode, params);
  Build build = [packet = std::move(packet)](Head&) { return packet; };
  co_return co_await _exchange(std::move(build));
}

awaitable<jcz::ReplyWords> JczController::_exchange(Build build) {
  Bytes reply;
  {
    auto guard = co_await _lock.lock();
    // The write and the read of its reply are one call on the strand: when
    // the waiter is cancelled the call still reads the reply it is owed, so
    // the next command neither overlaps it nor takes that reply.
    auto exchange = [usb = usb, head = _head, build = std::move(build)] {
      auto packet = build(*head);
      try {
        usb->write(packet);
      } catch (...) {
        head->reset();
        throw;
      }
      return usb->read(jcz::REPLY_LEN);
    };
    reply = co_await run_blocking(std::move(exchange), _strand);
  }
  co_return jcz::decode_reply(reply);
}

awaitable<void> JczController::_move_to(jcz::Ticks to) {
  Build build = [to](Head& head) {
    auto from = head.value_or(jcz::Ticks{jcz::GALVO_CENTER, jcz::GALVO_CENTER});
    head = to;
    return jcz::encode_goto_xy(to, jcz::move_distance(from, to));
  };
  co_await _exchange(std::move(build));
}

awaitable<JczPing> JczController::ping() {
  auto serial = co_await command(jcz::GET_SERIAL_NO);
  auto version = co_await command(jcz::GET_VERSION);
  JczPing result{serial[1], version[1]};
  co_return result;
}

awaitable<jcz::Ticks> JczController::read_position() {
  auto words = co_await command(jcz::GET_POSITION_XY);
  jcz::Ticks position{words[1], words[2]};
  co_return position;
}

awaitable<void> JczController::_set_light(bool on) {
  // The other bits of the port are always written as 0.
  std::uint16_t bits = on ? LIGHT_MASK : 0;
  if (_port_bits == bits) co_return;
  // Parameters are named first: GCC 12 rejects a braced list inside co_await.
  std::vector<std::int64_t> params{bits};
  try {
    co_await command(jcz::WRITE_PORT, std::move(params));
  } catch (...) {
    // The write may have gone out with its reply lost, or run on after its
    // wait was cancelled: whatever the board holds now, the next request for
    // either state sends its word. A transport that is not open reached no
    // board, and what the light was stays known.
    if (_opened) _port_bits.reset();
    throw;
  }
  _port_bits = bits;
}

awaitable<void> JczController::start_frame(jcz::Bounds bounds, double field_mm) {
  co_await stop_frame();
  auto corners = jcz::frame_corners_ticks(bounds, field_mm);
  co_await _set_light(true);
  auto ex = co_await asio::this_coro::executor;
  _frame_task = spawn(ex, loop_corners(shared_from_this(), corners));
  log::JCZ.info("galvo frame started: x {} to {} mm, y {} to {} mm", bounds.min_x, bounds.max_x, bounds.min_y,
                bounds.max_y);
}

awaitable<void> JczController::loop_corners(std::shared_ptr<JczController> self, std::array<jcz::Ticks, 4> corners) {
  try {
    for (;;) {
      for (auto corner : corners) {
        co_await self->_move_to(corner);
        co_await sleep_for(jcz::FRAME_CORNER_DWELL_S);
      }
    }
  } catch (...) {
    auto failure = std::current_exception();
    // The browser is not told; the pointer stays on until the next stop.
    if (!is_cancellation(failure))
      log::JCZ.warning("galvo board {:04x}:{:04x}: framing ended: {}; the pointer stays on until the frame is stopped",
                       jcz::USB_VID, jcz::USB_PID, failure_text(failure));
    throw;
  }
}

awaitable<void> JczController::stop_frame() { co_await run_to_end(_stop_frame()); }

awaitable<void> JczController::_stop_frame() {
  if (_frame_task.valid() && !_frame_task.done()) {
    _frame_task.cancel();
    co_await _frame_task.wait();
    log::JCZ.info("galvo frame stopped");
  }
  _frame_task = Task();
  try {
    co_await _set_light(false);
  } catch (...) {
    // Said on the console, not to the caller: a stop and a close end
    // normally. The light's state stays unknown, so the next of them sends
    // the light-off again.
    log::JCZ.warning("galvo board {:04x}:{:04x}: switching the pointer off failed: {}; the pointer may still be on",
                     jcz::USB_VID, jcz::USB_PID, failure_text(std::current_exception()));
  }
}

}  // namespace vb
