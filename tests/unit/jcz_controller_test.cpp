// The galvo controller against a fake board that records every transfer
// with its time and checks the board's strict alternation of command and reply.
#include "vantorel_bridge/jcz/controller.hpp"

#include "vantorel_bridge/core/log.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace vb;
using namespace vb::testing;
using namespace std::chrono_literals;

namespace {

// A board behind the transport contract: each write is answered by one reply
// (word 0 the opcode, word 1 the serial number or version, word 2 the
// command's sequence number), held until read. Calls that overlap, a write
// while a reply is still owed and a read with none owed are violations.
class FakeBoard : public JczTransport {
 public:
  struct Call {
    char kind = 0;  // 'O'pen, 'C'lose, 'W'rite, 'R'ead
    std::uint16_t opcode = 0;
    std::uint16_t p1 = 0;
    std::uint16_t p2 = 0;
    // Since the board was made; no end while running.
    Clock::duration start{};
    std::optional<Clock::duration> end;
    bool failed = false;
    Bytes data;  // what was written or read
  };

  static constexpr std::uint16_t SERIAL = 12345;
  static constexpr std::uint16_t VERSION = 7;

  // Knobs, safe to turn while calls run.
  void slow(char kind, std::uint16_t opcode, Clock::duration delay) {
    std::lock_guard l(_mu);
    _delay[{kind, opcode}] = delay;
  }
  void fail(char kind, std::uint16_t opcode, bool on = true) {
    std::lock_guard l(_mu);
    if (on)
      _failing.insert({kind, opcode});
    else
      _failing.erase({kind, opcode});
  }
  void unplug() {
    std::lock_guard l(_mu);
    _unplugged = true;
  }
  void reply_len(std::size_t n) {
    std::lock_guard l(_mu);
    _reply_len = n;
  }

  std::vector<Call> calls() const {
    std::lock_guard l(_mu);
    return _calls;
  }
  // The commands the board received: opcode, parameter 1, parameter 2.
  std::vector<std::array<std::uint16_t, 3>> commands() const {
    std::vector<std::array<std::uint16_t, 3>> out;
    for (auto& c : calls())
      if (c.kind == 'W' && !c.failed) out.push_back({c.opcode, c.p1, c.p2});
    return out;
  }
  std::size_t count(char kind, std::uint16_t opcode, bool finished = false) const {
    std::size_t n = 0;
    for (auto& c : calls())
      if (c.kind == kind && c.opcode == opcode && (!finished || c.end)) ++n;
    return n;
  }
  int violations() const { return _violations; }
  Clock::duration now() const { return Clock::now() - _t0; }

  void open() override {
    auto i = _begin('O', 0);
    std::lock_guard l(_mu);
    _open = true;
    _end(i, false);
  }
  void close() override {
    auto i = _begin('C', 0);
    std::lock_guard l(_mu);
    _open = false;
    _end(i, false);
  }
  void write(const Bytes& packet) override {
    std::uint16_t op = packet.size() >= 2 ? packet[0] | packet[1] << 8 : 0;
    auto i = _begin('W', op, packet);
    _wait(i, 'W', op);
    std::lock_guard l(_mu);
    _raise_if_failing(i, 'W', op);
    if (!_owed.empty()) ++_violations;
    ++_sequence;
    std::uint16_t w1 = op == jcz::GET_SERIAL_NO ? SERIAL : op == jcz::GET_VERSION ? VERSION : 0;
    _owed.push_back(Bytes{static_cast<std::uint8_t>(op), 0, static_cast<std::uint8_t>(w1),
                          static_cast<std::uint8_t>(w1 >> 8), static_cast<std::uint8_t>(_sequence),
                          static_cast<std::uint8_t>(_sequence >> 8), 0, 0});
    _end(i, false);
  }
  Bytes read(std::size_t size) override {
    std::uint16_t op;
    {
      std::lock_guard l(_mu);
      op = _owed.empty() ? 0 : _owed.front()[0];
    }
    auto i = _begin('R', op);
    _wait(i, 'R', op);
    std::lock_guard l(_mu);
    _raise_if_failing(i, 'R', op);
    if (_owed.empty()) {
      ++_violations;
      _end(i, true);
      throw UsbError("Operation timed out");
    }
    Bytes reply = std::move(_owed.front());
    _owed.pop_front();
    reply.resize(std::min({size, _reply_len, reply.size()}));
    _calls[i].data = reply;
    _end(i, false);
    return reply;
  }

 private:
  using Key = std::pair<char, std::uint16_t>;

  std::size_t _begin(char kind, std::uint16_t op, const Bytes& packet = {}) {
    if (++_active > 1) ++_violations;
    std::lock_guard l(_mu);
    Call c;
    c.kind = kind;
    c.opcode = op;
    if (packet.size() >= 6) {
      c.p1 = packet[2] | packet[3] << 8;
      c.p2 = packet[4] | packet[5] << 8;
    }
    c.data = packet;
    c.start = now();
    _calls.push_back(c);
    return _calls.size() - 1;
  }
  void _end(std::size_t i, bool failed) {
    _calls[i].end = now();
    _calls[i].failed = failed;
    --_active;
  }
  void _wait(std::size_t, char kind, std::uint16_t op) {
    Clock::duration d{};
    {
      std::lock_guard l(_mu);
      if (auto it = _delay.find({kind, op}); it != _delay.end()) d = it->second;
    }
    std::this_thread::sleep_for(d);
  }
  // Called with the mutex held.
  void _raise_if_failing(std::size_t i, char kind, std::uint16_t op) {
    const char* text = !_open                       ? "not open"
                       : _unplugged                 ? "No such device (it may have been disconnected)"
                       : _failing.count({kind, op}) ? "Input/Output Error"
                                                    : nullptr;
    if (!text) return;
    _end(i, true);
    if (!_open) throw Error(text);
    throw UsbError(text);
  }

  const Clock::time_point _t0 = Clock::now();
  mutable std::mutex _mu;
  std::vector<Call> _calls;
  std::deque<Bytes> _owed;
  std::map<Key, Clock::duration> _delay;
  std::set<Key> _failing;
  std::size_t _reply_len = jcz::REPLY_LEN;
  bool _open = false;
  bool _unplugged = false;
  std::uint16_t _sequence = 0;
  std::atomic<int> _active{0};
  std::atomic<int> _violations{0};
};

using Cmd = std::array<std::uint16_t, 3>;
const Cmd LIGHT_ON{jcz::WRITE_PORT, 256, 0};
const Cmd LIGHT_OFF{jcz::WRITE_PORT, 0, 0};
// The corners of minX -10, maxX 10, minY -5, maxY 5 in a 110 mm field.
const jcz::Bounds BOX{-10, -5, 10, 5};
const Cmd BOX_CORNERS[] = {{jcz::GOTO_XY, 26810, 29789},
                           {jcz::GOTO_XY, 38726, 29789},
                           {jcz::GOTO_XY, 38726, 35747},
                           {jcz::GOTO_XY, 26810, 35747}};

struct Fixture {
  std::shared_ptr<FakeBoard> board = std::make_shared<FakeBoard>();
  std::shared_ptr<JczController> ctl = std::make_shared<JczController>(board);

  // Opens and frames BOX until the board has answered `n` corner moves.
  awaitable<void> framing(std::size_t n) {
    co_await ctl->open();
    co_await ctl->start_frame(BOX, 110.0);
    co_await corners(n);
  }

  // Waits until the board has received `n` corner moves (replies read).
  awaitable<void> corners(std::size_t n) {
    auto seen = [this, n] { return board->count('R', jcz::GOTO_XY, true) >= n; };
    if (!co_await wait_until(seen, std::chrono::seconds(5), "corner moves"))
      ADD_FAILURE() << "only " << board->count('R', jcz::GOTO_XY, true) << " of " << n << " corner moves";
  }
};

// Every corner move from `from` on follows BOX_CORNERS in order.
void expect_box_circuit(const std::vector<Cmd>& cmds, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) EXPECT_EQ(cmds[i], BOX_CORNERS[(i - from) % 4]) << "command " << i;
}

}  // namespace

TEST(JczController, PingReadsSerialThenVersionWithBareCommands) {
  Fixture f;
  JczPing id;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.ctl->open();
    id = co_await f.ctl->ping();
  });
  EXPECT_EQ(id.serial, 12345);
  EXPECT_EQ(id.version, 7);
  std::vector<Bytes> sent;
  for (auto& c : f.board->calls())
    if (c.kind == 'W') sent.push_back(c.data);
  Bytes serial(12, 0), version(12, 0);
  serial[0] = 9;
  version[0] = 7;
  EXPECT_EQ(sent, (std::vector<Bytes>{serial, version}));
}

TEST(JczController, FramingTracesTheCornersInOrderWithTheDwellAfterEach) {
  Fixture f;
  // Each corner move takes a while to answer, so that "before any corner
  // move ends" holds however late a loaded machine resumes the test.
  f.board->slow('R', jcz::GOTO_XY, 300ms);
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.ctl->open();
    co_await f.ctl->start_frame(BOX, 110.0);
    // start_frame returns once the light is on, before any corner move ends.
    EXPECT_EQ(f.board->count('R', jcz::GOTO_XY, true), 0u);
    EXPECT_EQ(f.board->commands().front(), LIGHT_ON);
    co_await f.corners(6);
    co_await f.ctl->stop_frame();
  });
  auto cmds = f.board->commands();
  ASSERT_GE(cmds.size(), 8u);
  EXPECT_EQ(cmds.front(), LIGHT_ON);
  EXPECT_EQ(cmds.back(), LIGHT_OFF);
  expect_box_circuit(cmds, 1, cmds.size() - 1);
  std::vector<Clock::duration> goto_starts;
  for (auto& c : f.board->calls())
    if (c.kind == 'W' && c.opcode == jcz::GOTO_XY) goto_starts.push_back(c.start);
  for (std::size_t i = 1; i < goto_starts.size(); ++i)
    EXPECT_GE(goto_starts[i] - goto_starts[i - 1], jcz::FRAME_CORNER_DWELL_S - 2ms);
  EXPECT_EQ(f.board->violations(), 0);
}

TEST(JczController, NewFrameStopsTheOldOneAndSwitchesOffBeforeOn) {
  Fixture f;
  const jcz::Bounds point{};  // the field centre
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.framing(2);
    co_await f.ctl->start_frame(point, 110.0);
    co_await f.corners(5);
    co_await f.ctl->stop_frame();
  });
  auto cmds = f.board->commands();
  std::size_t restart = 0;
  for (std::size_t i = 1; i + 1 < cmds.size(); ++i)
    if (cmds[i] == LIGHT_OFF) restart = i;
  ASSERT_GT(restart, 1u);
  expect_box_circuit(cmds, 1, restart);
  EXPECT_EQ(cmds[restart + 1], LIGHT_ON);
  for (std::size_t i = restart + 2; i + 1 < cmds.size(); ++i) EXPECT_EQ(cmds[i], (Cmd{jcz::GOTO_XY, 32768, 32768}));
  EXPECT_EQ(cmds.back(), LIGHT_OFF);
}

TEST(JczController, StopAndBadFieldSizeSendOnlyWhatTheLightNeeds) {
  Fixture f;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.ctl->open();
    // Idle with the light off: nothing to send, also for a bad field size.
    co_await f.ctl->stop_frame();
    expect_failure<Error>(co_await failure_in(f.ctl->start_frame(BOX, 0.0)), "field_mm must be positive");
    EXPECT_TRUE(f.board->commands().empty());

    co_await f.ctl->start_frame(BOX, 110.0);
    co_await f.corners(1);
    expect_failure<Error>(co_await failure_in(f.ctl->start_frame(BOX, -0.0)), "field_mm must be positive");
    auto after_failure = f.board->commands();
    co_await sleep_for(200ms);  // the test: no corner move follows within a dwell and more
    EXPECT_EQ(f.board->commands(), after_failure) << "framing went on";
    EXPECT_EQ(after_failure.back(), LIGHT_OFF);
    co_await f.ctl->stop_frame();
    co_await f.ctl->stop_frame();
    EXPECT_EQ(f.board->commands(), after_failure);
  });
}

TEST(JczController, CloseDuringFramingSwitchesOffOnceAndClosesTheTransport) {
  Fixture f;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.framing(2);
    co_await f.ctl->close();
    co_await f.ctl->close();
  });
  auto cmds = f.board->commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), LIGHT_OFF), 1);
  EXPECT_EQ(cmds.back(), LIGHT_OFF);
  auto calls = f.board->calls();
  EXPECT_EQ(calls.back().kind, 'C');
  EXPECT_EQ(f.board->violations(), 0);
}

TEST(JczController, UnpluggedBoardEndsFramingSilentlyAndStillCloses) {
  Fixture f;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.framing(2);
    f.board->unplug();
    auto failed = [&] {
      for (auto& c : f.board->calls())
        if (c.failed) return true;
      return false;
    };
    co_await wait_until(failed, std::chrono::seconds(5), "a failed transfer");
    co_await sleep_for(200ms);  // the test: no further move within a dwell and more
    auto writes = f.board->count('W', jcz::GOTO_XY);
    EXPECT_EQ(writes, 3u) << "the frame task went on after a failed move";
    // The light still counts as on: the stop tries the light-off and swallows its failure.
    co_await f.ctl->stop_frame();
    EXPECT_EQ(f.board->count('W', jcz::WRITE_PORT), 2u);
    co_await f.ctl->close();
  });
  EXPECT_EQ(f.board->calls().back().kind, 'C');
}

// The light-on may have reached the board although it failed (its reply lost,
// say): the light's state is unknown, and the stop switches it off.
TEST(JczController, FailedLightOnLeavesNoFrameAndTheLightUnknown) {
  Fixture f;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.ctl->open();
    f.board->fail('W', jcz::WRITE_PORT);
    expect_failure<UsbError>(co_await failure_in(f.ctl->start_frame(BOX, 110.0)), "Input/Output Error");
    co_await sleep_for(100ms);  // the test: no corner move follows within a dwell
    EXPECT_EQ(f.board->count('W', jcz::GOTO_XY), 0u);
    f.board->fail('W', jcz::WRITE_PORT, false);
    co_await f.ctl->stop_frame();
    EXPECT_EQ(f.board->commands(), (std::vector<Cmd>{LIGHT_OFF}));
  });
}

// A light-off that fails leaves the light's state unknown: each later stop
// and close sends WRITE_PORT 0 again until one goes through. Each failure is
// a warning on the console; the callers are not failed.
TEST(JczController, FailedLightOffIsSentAgainByEachStopAndCloseUntilOneSucceeds) {
  Fixture f;
  log::flush();  // earlier records go out before the capture
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.framing(1);
    f.board->fail('W', jcz::WRITE_PORT);
    co_await f.ctl->stop_frame();
    co_await f.ctl->stop_frame();
    f.board->fail('W', jcz::WRITE_PORT, false);
    co_await f.ctl->close();
    // Off, and known to be: nothing more to send.
    co_await f.ctl->stop_frame();
  });
  log::flush();  // records are written by a thread of their own
  auto log = ::testing::internal::GetCapturedStderr();
  std::vector<std::pair<std::uint16_t, bool>> port_writes;  // the word, and whether it failed
  for (auto& c : f.board->calls())
    if (c.kind == 'W' && c.opcode == jcz::WRITE_PORT) port_writes.emplace_back(c.p1, c.failed);
  EXPECT_EQ(port_writes, (std::vector<std::pair<std::uint16_t, bool>>{{256, false}, {0, true}, {0, true}, {0, false}}));
  EXPECT_EQ(f.board->calls().back().kind, 'C');
  const std::string warning =
      "WARNING vantorel_bridge.jcz: galvo board 9588:9899: switching the pointer off failed: Input/Output Error; "
      "the pointer may still be on\n";
  auto first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  auto second = log.find(warning, first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, second + 1), std::string::npos) << log;
}

TEST(JczController, ShortReplyFailsAfterTheLockIsFree) {
  Fixture f;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.ctl->open();
    f.board->reply_len(4);
    expect_failure<Error>(co_await failure_in(f.ctl->ping()), "short reply: 4 bytes");
    f.board->reply_len(8);
    auto id = co_await f.ctl->ping();
    EXPECT_EQ(id.serial, 12345);
  });
}

TEST(JczController, UnopenedTransportFailsAtTheLightOn) {
  Fixture f;
  log::flush();  // earlier records go out before the capture
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    expect_failure<Error>(co_await failure_in(f.ctl->start_frame(BOX, 110.0)), "not open");
    // No board took the light-on, so the light is known to be off: a stop
    // sends nothing and warns of nothing.
    co_await f.ctl->stop_frame();
    co_await f.ctl->close();
    EXPECT_EQ(f.board->count('W', jcz::WRITE_PORT), 1u);
  });
  log::flush();  // records are written by a thread of their own
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(JczController, PingDuringFramingGoesBetweenCornerMoves) {
  Fixture f;
  JczPing id;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.framing(2);
    id = co_await f.ctl->ping();
    co_await f.corners(4);
    co_await f.ctl->stop_frame();
  });
  EXPECT_EQ(id.serial, 12345);
  EXPECT_EQ(id.version, 7);
  auto cmds = f.board->commands();
  auto serial = std::find(cmds.begin(), cmds.end(), Cmd{jcz::GET_SERIAL_NO, 0, 0});
  ASSERT_NE(serial, cmds.end());
  EXPECT_EQ((*std::prev(serial))[0], jcz::GOTO_XY);
  // The corner moves go on where they were.
  std::vector<Cmd> moves;
  for (auto& c : cmds)
    if (c[0] == jcz::GOTO_XY) moves.push_back(c);
  expect_box_circuit(moves, 0, moves.size());
  EXPECT_EQ(f.board->violations(), 0);
}

// A stop that lands while a corner move's transfer is on the worker pool: the
// frame task ends, the transfer runs to its end with its reply read, and the
// light-off only goes out after it, taking its own reply.
class JczControllerCancelledInTransfer : public ::testing::TestWithParam<char> {};

TEST_P(JczControllerCancelledInTransfer, NextCommandWaitsForTheInterruptedOne) {
  const char phase = GetParam();
  Fixture f;
  f.board->slow(phase, jcz::GOTO_XY, 150ms);
  JczPing id;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.ctl->open();
    co_await f.ctl->start_frame(BOX, 110.0);
    auto in_transfer = [&] {
      auto calls = f.board->calls();
      return !calls.empty() && calls.back().kind == phase && calls.back().opcode == jcz::GOTO_XY && !calls.back().end;
    };
    co_await wait_until(in_transfer, std::chrono::seconds(5), "a corner move in its transfer");
    co_await f.ctl->stop_frame();
    id = co_await f.ctl->ping();
  });
  auto calls = f.board->calls();
  std::vector<char> kinds;
  for (auto& c : calls) kinds.push_back(c.kind);
  EXPECT_EQ(std::string(kinds.begin(), kinds.end()), "OWRWRWRWRWR");
  EXPECT_EQ(
      f.board->commands(),
      (std::vector<Cmd>{LIGHT_ON, BOX_CORNERS[0], LIGHT_OFF, {jcz::GET_SERIAL_NO, 0, 0}, {jcz::GET_VERSION, 0, 0}}));
  // The light-off starts only once the interrupted move's reply has been read.
  ASSERT_TRUE(calls[4].end);
  EXPECT_GE(calls[5].start, *calls[4].end);
  EXPECT_EQ(f.board->violations(), 0);
  EXPECT_EQ(id.serial, 12345);
  EXPECT_EQ(id.version, 7);
}

INSTANTIATE_TEST_SUITE_P(WritePhaseAndReadPhase, JczControllerCancelledInTransfer, ::testing::Values('W', 'R'),
                         [](const auto& info) { return info.param == 'W' ? "Write" : "Read"; });

TEST(JczController, StopInTheDwellEndsTheFrameAtOnce) {
  Fixture f;
  Clock::duration stopped_after = 1s;
  run_loop([&](asio::any_io_executor) -> awaitable<void> {
    co_await f.framing(1);
    auto t0 = f.board->now();
    co_await f.ctl->stop_frame();
    stopped_after = f.board->now() - t0;
  });
  EXPECT_EQ(f.board->commands(), (std::vector<Cmd>{LIGHT_ON, BOX_CORNERS[0], LIGHT_OFF}));
  // Generous: the dwell would otherwise have run to its end first.
  EXPECT_LT(stopped_after, jcz::FRAME_CORNER_DWELL_S);
}

TEST(JczController, StopWhileQueuedForTheLockSendsNothingOfThatMove) {
  Fixture f;
  f.board->slow('R', jcz::GET_SERIAL_NO, 200ms);
  JczPing id;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    co_await f.framing(1);
    auto pinger = [](std::shared_ptr<JczController> ctl, JczPing& out) -> awaitable<void> {
      out = co_await ctl->ping();
    };
    auto ping = spawn(ex, pinger(f.ctl, id));
    // The ping holds the lock for 0.2 s; after its dwell the frame task queues
    // behind it. That queue is the controller's own and not to be seen from
    // here, so the wait is the dwell's length and a margin.
    co_await sleep_for(jcz::FRAME_CORNER_DWELL_S + 50ms);
    co_await f.ctl->stop_frame();
    co_await ping.wait();
  });
  EXPECT_EQ(f.board->count('W', jcz::GOTO_XY), 1u);
  auto cmds = f.board->commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), LIGHT_OFF), 1);
  EXPECT_EQ(id.serial, 12345);
  EXPECT_EQ(id.version, 7);
  EXPECT_EQ(f.board->violations(), 0);
}

// A stop or a close whose caller is cancelled once it has begun still runs to
// its end: the pointer goes off after the frame's last move (here one whose
// reply is slow to come), and a close still releases the board. The caller is
// cancelled at several points of the stop's way, counted in turns of the loop
// from its start: while it waits for the frame task to end, and while its
// light-off waits behind the move.
TEST(JczController, CancelledStopOrCloseStillSwitchesThePointerOff) {
  const struct {
    const char* name;
    bool close;
    int turns;  // of the loop, from the stop's start to the cancellation
  } cases[] = {
      {"stop, cancelled at once", false, 0},         {"stop, cancelled after 1 turn", false, 1},
      {"stop, cancelled after 3 turns", false, 3},   {"stop, cancelled after 10 turns", false, 10},
      {"close, cancelled at once", true, 0},         {"close, cancelled after 3 turns", true, 3},
      {"close, cancelled after 10 turns", true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.board->slow('R', jcz::GOTO_XY, 300ms);
    run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
      co_await f.ctl->open();
      co_await f.ctl->start_frame(BOX, 110.0);
      auto in_read = [&] {
        auto calls = f.board->calls();
        return !calls.empty() && calls.back().kind == 'R' && calls.back().opcode == jcz::GOTO_XY && !calls.back().end;
      };
      co_await wait_until(in_read, std::chrono::seconds(5), "a corner move waiting for its reply");
      bool started = false;
      auto stopper = [](std::shared_ptr<JczController> ctl, bool close, bool& started) -> awaitable<void> {
        started = true;
        if (close)
          co_await ctl->close();
        else
          co_await ctl->stop_frame();
      };
      auto stop = spawn(ex, stopper(f.ctl, c.close, started));
      while (!started) co_await asio::post(ex, asio::use_awaitable);
      for (int i = 0; i < c.turns; ++i) co_await asio::post(ex, asio::use_awaitable);
      stop.cancel();
      co_await stop.wait();
      auto off = [&] {
        auto cmds = f.board->commands();
        return !cmds.empty() && cmds.back() == LIGHT_OFF;
      };
      co_await wait_until(off, std::chrono::seconds(3), "the pointer switched off");
      if (c.close) {
        auto released = [&] { return f.board->calls().back().kind == 'C'; };
        co_await wait_until(released, std::chrono::seconds(3), "the board released");
      }
    });
    auto cmds = f.board->commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), LIGHT_OFF), 1);
    EXPECT_EQ(f.board->violations(), 0);
  }
}
