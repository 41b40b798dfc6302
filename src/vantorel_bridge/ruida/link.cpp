#include "vantorel_bridge/ruida/link.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"

namespace vb {

namespace ruida {

// How far ahead of the chunk being cut a job is unswizzled at a time.
constexpr std::size_t UNSWIZZLE_STEP = 64 * 1024;

namespace {

// Where the chunk that starts at `start` ends: just before the nearest opcode
// byte (bit 7 set) within reach, looking back from the byte past a full
// chunk. None in reach keeps the full size: a command longer than a chunk.
std::size_t chunk_end(std::span<const std::uint8_t> data, std::size_t start, std::size_t max) {
  const std::size_t n = data.size();
  std::size_t end = n - start > max ? start + max : n;
  if (end < n) {
    std::size_t cut = end;
    while (cut > start && data[cut] < 0x80) --cut;
    if (cut > start) end = cut;
  }
  return end;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> chunk_at_command_boundaries(std::span<const std::uint8_t> data,
                                                                       std::int64_t max_chunk) {
  if (max_chunk <= 0) throw Error("max_chunk must be positive");
  const auto max = static_cast<std::size_t>(max_chunk);
  std::vector<std::span<const std::uint8_t>> chunks;
  chunks.reserve(data.size() / max + 1);
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = chunk_end(data, start, max);
    chunks.push_back(data.subspan(start, end - start));
    start = end;
  }
  return chunks;
}

}  // namespace ruida

using namespace ruida;

awaitable<void> RuidaLink::send_command(std::span<const std::uint8_t> payload) {
  return _command(payload, Resend::when_refused);
}

awaitable<void> RuidaLink::send_process_command(std::span<const std::uint8_t> command) {
  return _command(command, Resend::also_when_unanswered);
}

awaitable<void> RuidaLink::_command(std::span<const std::uint8_t> payload, Resend resend) {
  auto guard = co_await _lock.lock();
  co_await _send_payload(payload, DEFAULT_TIMEOUT, resend);
  for (std::size_t reads = count_mem_reads(payload); reads > 0; --reads) {
    auto reply = co_await _recv_reply(reply_timeout, {});
    if (reply.empty()) break;  // none in time: the later ones are not waited for either
    log::RUIDA.debug("Ruida reply to a command dropped ({} bytes)", reply.size());
  }
}

awaitable<void> RuidaLink::press_key(std::uint8_t key) {
  auto down = key_press(key, true);
  co_await send_command(down);
  auto up = key_press(key, false);
  co_await send_command(up);
}

awaitable<Bytes> RuidaLink::query(std::span<const std::uint8_t> payload, Clock::duration timeout) {
  auto guard = co_await _lock.lock();
  co_await _send_payload(payload, timeout, Resend::when_refused);
  const auto header = reply_header_for(payload);
  co_return co_await _recv_reply(timeout,
                                 header ? std::span<const std::uint8_t>(*header) : std::span<const std::uint8_t>());
}

awaitable<void> RuidaLink::send_job(std::span<std::uint8_t> data, ProgressCallback progress_cb,
                                    AbortPredicate should_abort) {
  // Each transport swizzles what it sends: a job passed on in file form would
  // reach the controller swizzled twice, and be dropped without a word. The
  // buffer is unswizzled in place and cut as the stream reaches it, a step
  // ahead of the chunk being cut: the same chunks as cutting the whole
  // stream first, but the first one goes out at once, whatever the size.
  const std::size_t total = data.size();
  std::size_t raw_end = 0;
  auto aborted = [&should_abort] { return should_abort && should_abort(); };
  for (std::size_t start = 0; start < total;) {
    if (std::size_t need = std::min(total, start + chunk_size + 1); need > raw_end) {
      std::size_t upto = std::min(total, std::max(need, raw_end + UNSWIZZLE_STEP));
      unswizzle_into(data.subspan(raw_end, upto - raw_end), data.data() + raw_end);
      raw_end = upto;
    }
    const std::size_t end = chunk_end(data, start, chunk_size);
    while (feed_paused && !aborted()) co_await sleep_for(PAUSE_POLL);
    if (aborted()) throw Cancelled();
    {
      auto guard = co_await _lock.lock();
      co_await _send_payload(data.subspan(start, end - start), CHUNK_TIMEOUT, Resend::when_refused);
    }
    start = end;
    if (progress_cb) progress_cb(end, total);
  }
}

namespace {

awaitable<std::optional<std::int64_t>> register_value(RuidaLink& link, std::uint16_t addr) {
  const std::array<std::uint8_t, 4> question{CMD_MEM_READ[0], CMD_MEM_READ[1], static_cast<std::uint8_t>(addr >> 8),
                                             static_cast<std::uint8_t>(addr)};
  auto reply = co_await link.query(question, link.reply_timeout);
  co_return _extract_mem_value(reply, addr);
}

}  // namespace

awaitable<std::optional<RuidaPosition>> RuidaLink::read_position() {
  std::optional<RuidaPosition> position;
  try {
    // Both registers are asked for even when the first gives nothing.
    auto x = co_await register_value(*this, MEM_X_POS);
    auto y = co_await register_value(*this, MEM_Y_POS);
    if (x && y) position = RuidaPosition{static_cast<double>(*x) / 1000.0, static_cast<double>(*y) / 1000.0};
  } catch (...) {
    auto failure = std::current_exception();
    if (is_cancellation(failure)) throw;
    log::RUIDA.debug("Ruida position poll failed: {}", failure_text(failure));
  }
  co_return position;
}

}  // namespace vb
