// The Ruida controller link: the command layer that the UDP and serial links
// share. One exchange with the controller at a time, under a fair lock, so
// that process commands, key presses and other commands go out between two
// job chunks.
//
//   auto link = std::make_shared<RuidaUdp>("192.168.1.100");
//   co_await link->open();
//   co_await link->send_job(rd_file, progress, should_abort);
//   co_await link->send_process_command(ruida::PROCESS_PAUSE);
//   link->close();
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/bytes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vb {

namespace ruida {

inline constexpr std::size_t CHUNK = 1000;
inline constexpr std::size_t SERIAL_CHUNK = 512;
// A single command's acknowledgement, a job chunk's, the poll of a paused job.
inline constexpr auto DEFAULT_TIMEOUT = std::chrono::seconds(3);
inline constexpr auto CHUNK_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto PAUSE_POLL = std::chrono::milliseconds(100);

// When a transport with acknowledgements sends a datagram again. A job chunk
// or a raw command sent again after a late answer would be executed twice,
// so only a refusal (NAK, checksum error) resends it. A process command does
// no harm twice (a second pause or resume changes nothing, a second stop at
// most repeats the controller's reset and home), while a lost one leaves the
// machine cutting: it is also sent again when its answer does not come.
enum class Resend { when_refused, also_when_unanswered };

// Cuts a raw command stream into pieces of at most `max_chunk` bytes, each
// ending just before an opcode byte (bit 7 set) wherever one is in reach.
// The pieces view `data`.
std::vector<std::span<const std::uint8_t>> chunk_at_command_boundaries(std::span<const std::uint8_t> data,
                                                                       std::int64_t max_chunk);

}  // namespace ruida

// The head position in millimetres.
struct RuidaPosition {
  double x;
  double y;
};

class RuidaLink {
 public:
  using ProgressCallback = std::function<void(std::size_t sent, std::size_t total)>;
  using AbortPredicate = std::function<bool()>;

  virtual ~RuidaLink() = default;
  RuidaLink(const RuidaLink&) = delete;
  RuidaLink& operator=(const RuidaLink&) = delete;

  // Largest job chunk in bytes; time-out of the position poll's queries.
  const std::size_t chunk_size;
  const Clock::duration reply_timeout;
  // While true, send_job starts no further chunk. Written by the requests.
  bool feed_paused = false;

  // ---- Transport: every link kind supplies these, and an exchange's steps (below) ----
  virtual awaitable<void> open() = 0;
  // Releases the transport at once, also while an exchange is suspended in
  // it; does nothing when not open.
  virtual void close() = 0;
  // The controller as the console names it: "Ruida controller at '10.0.0.5'".
  virtual std::string device_name() const = 0;

  // ---- Commands: each exchange holds _lock ----
  // One exchange. A memory read among the bytes is answered by a reply after
  // the acknowledgement; each is awaited (up to reply_timeout) and dropped in
  // the same exchange, so that none is left to be taken for the answer of the
  // next one.
  awaitable<void> send_command(std::span<const std::uint8_t> payload);
  // Stop, pause or resume (PROCESS_*): one exchange, sent again when its
  // answer does not come in time (ruida::Resend).
  awaitable<void> send_process_command(std::span<const std::uint8_t> command);
  // Key-down, then key-up: two exchanges, so a waiting chunk goes between them.
  awaitable<void> press_key(std::uint8_t key);
  awaitable<Bytes> query(std::span<const std::uint8_t> payload, Clock::duration timeout = ruida::DEFAULT_TIMEOUT);
  // Streams a ".rd" file (file form) as raw chunks. Per chunk: wait while
  // paused, check for abort (a Cancelled "aborted"), send under the lock,
  // then report progress. The bytes are unswizzled in place; the caller
  // keeps them alive until it returns.
  awaitable<void> send_job(std::span<std::uint8_t> rd_file_bytes, ProgressCallback progress_cb = {},
                           AbortPredicate should_abort = {});
  // Nothing when either register gives no readable reply; only a
  // cancellation fails.
  awaitable<std::optional<RuidaPosition>> read_position();

 protected:
  RuidaLink(std::size_t chunk_size, Clock::duration reply_timeout)
      : chunk_size(chunk_size), reply_timeout(reply_timeout) {}

  // ---- Transport: one exchange's steps, which only the commands take ----
  // Delivers raw command bytes (the transport swizzles and frames them);
  // `timeout` bounds each wait for a link-level acknowledgement, and
  // `resend` says when the datagram may go again.
  virtual awaitable<void> _send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout,
                                        ruida::Resend resend) = 0;
  // The controller's reply within `timeout`, unswizzled; empty when none came.
  // With a `header` (a memory read's, DA 01 and its address), the reply that
  // begins with it: one to an earlier question that came too late is dropped.
  virtual awaitable<Bytes> _recv_reply(Clock::duration timeout, std::span<const std::uint8_t> header) = 0;

  // Held by each exchange, so that a command goes out between two job chunks.
  AsyncMutex _lock;

 private:
  awaitable<void> _command(std::span<const std::uint8_t> payload, ruida::Resend resend);
};

}  // namespace vb
